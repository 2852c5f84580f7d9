// The process platform settings (installer rows 4 to 6) against the
// stand-in's DPI, timer and process-information functions, with system
// libraries loaded, loadable or absent and exports present or not.
#include "freshcoat/core/installer.h"
#include "freshcoat/platform/platform_switches.h"
#include "freshcoat/platform/process_settings.h"

#include "testbed/win/libraries_control.h"
#include "testbed/win/process_settings_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using standin::DpiFunction;
using standin::ModulePresence;
using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;

// Called before each case and in TearDown. It also zeroes requestedTimerPeriodMs, so a period from
// the earlier case cannot satisfy a later check.
void StartOver(bool log)
{
    standin::Reset();
    platformLogEnabled.store(log);
    requestedTimerPeriodMs.store(0);
}

// A line composed only with LogPlatformModernization, or whatever it says.
struct Line {
    const char* text;
    // True when the line is expected only with LogPlatformModernization on. False lines are
    // composed either way.
    bool gated;
};

// With log on every line is kept; with log off gated lines are dropped. For example, "user32
// absent" expects its LoadLibraryW line only in the LogOn instance.
Lines Expected(const std::vector<Line>& lines, bool log)
{
    Lines expected;
    for (const Line& line : lines)
        if (log || !line.gated)
            expected.push_back(line.text);
    return expected;
}

// The parameter is the LogPlatformModernization flag. TearDown resets with logging off so the next
// test starts from the same state.
class ProcessSettingsTest : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { StartOver(false); }
};

// Runs every TEST_P twice, named LogOn and LogOff after the flag.
INSTANTIATE_TEST_SUITE_P(LogPlatformModernization, ProcessSettingsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LogOn" : "LogOff"; });

// The table shows the order. SetProcessDpiAwarenessContext is tried first, and SetProcessDPIAware
// runs only when the context export is hidden or the context call fails with an error other than
// ERROR_ACCESS_DENIED. Access denied from either call counts as success and is not logged. The
// result is false when no call succeeds, no export exists, or user32 cannot be loaded.
TEST_P(ProcessSettingsTest, DpiAwarenessTakesTheContextThenTheOlderCall)
{
    const bool log = GetParam();
    struct Case {
        const char* name;
        ModulePresence user32;
        bool contextExported;
        bool dpiAwareExported;
        bool manifest;
        DWORD contextFailure;   // 0: the stand-in's own answer
        DWORD dpiAwareFailure;
        bool result;
        std::vector<DpiFunction> calls;
        std::vector<Line> lines;
        Names loads;
    };
    // Short names that keep the table's expected call sequences readable.
    const auto Context = DpiFunction::SetProcessDpiAwarenessContext;
    const auto Aware = DpiFunction::SetProcessDPIAware;
    const Case cases[] = {
        {"context", ModulePresence::Loaded, true, true, false, 0, 0, true, {Context}, {}, {}},
        {"set by the manifest", ModulePresence::Loaded, true, true, true, 0, 0, true, {Context}, {}, {}},
        {"context access denied", ModulePresence::Loaded, true, true, false, ERROR_ACCESS_DENIED, 0, true,
         {Context}, {}, {}},
        {"no context export", ModulePresence::Loaded, false, true, false, 0, 0, true, {Aware}, {}, {}},
        {"context fails", ModulePresence::Loaded, true, true, false, 1234, 0, true, {Context, Aware},
         {{"SetProcessDpiAwarenessContext failed, gle=1234", false}}, {}},
        {"both fail", ModulePresence::Loaded, true, true, false, 1234, ERROR_INVALID_PARAMETER, false,
         {Context, Aware},
         {{"SetProcessDpiAwarenessContext failed, gle=1234", false},
          {"SetProcessDPIAware failed, gle=87", false}},
         {}},
        {"older call access denied", ModulePresence::Loaded, false, true, false, 0, ERROR_ACCESS_DENIED, true,
         {Aware}, {}, {}},
        {"context fails, no older call", ModulePresence::Loaded, true, false, false, 1234, 0, false, {Context},
         {{"SetProcessDpiAwarenessContext failed, gle=1234", false}}, {}},
        {"neither export", ModulePresence::Loaded, false, false, false, 0, 0, false, {}, {}, {}},
        {"user32 loadable", ModulePresence::Loadable, true, true, false, 0, 0, true, {Context}, {}, {"user32.dll"}},
        {"user32 absent", ModulePresence::Absent, true, true, false, 0, 0, false, {},
         {{"LoadLibraryW(user32.dll) failed, gle=126", true}}, {"user32.dll"}},
    };
    // Every case starts over, so the recorded calls, message lines and library loads are only this
    // case's.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver(log);
        // Loaded, loadable or absent decides whether ApplyDpiAwareness needs LoadLibraryW at all.
        standin::SetSystemModulePresence("user32.dll", c.user32);
        // The flags are negated: a case that says an export exists leaves it visible.
        standin::HideExport("user32.dll", "SetProcessDpiAwarenessContext", !c.contextExported);
        standin::HideExport("user32.dll", "SetProcessDPIAware", !c.dpiAwareExported);
        if (c.manifest)
            standin::DeclareManifestDpiAwareness(-2);
        // Failures are injected only for the next call. A zero field leaves the function answering
        // normally.
        if (c.contextFailure != 0)
            standin::FailNextSetProcessDpiAwarenessContext(c.contextFailure);
        if (c.dpiAwareFailure != 0)
            standin::FailNextSetProcessDPIAware(c.dpiAwareFailure);

        EXPECT_EQ(ApplyDpiAwareness(), c.result);

        // Records the order of the calls actually made, checking the context argument on each
        // context call.
        std::vector<DpiFunction> calls;
        for (const standin::DpiAwarenessCall& call : standin::DpiAwarenessCalls()) {
            calls.push_back(call.function);
            if (call.function == Context) {
                EXPECT_EQ(call.context, -4) << "per-monitor aware v2";
            }
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(standin::MessageLines(), Expected(c.lines, log));
        // Only "user32 loadable" and "user32 absent" expect a load of user32.dll. When the module
        // is already loaded, no LoadLibrary call is made.
        EXPECT_EQ(standin::LoadLibraryCalls(), c.loads);
    }
}

// The setting is clamped into 1..16: 0 becomes 1, 17 and 50 become 16, and 4294967295 also becomes
// 16 without wrapping. Each case makes one begin call with the clamped period and records it in
// requestedTimerPeriodMs.
TEST_P(ProcessSettingsTest, TimerResolutionIsOneToSixteenMilliseconds)
{
    const bool log = GetParam();
    struct Case {
        std::uint32_t setting;
        UINT period;
    };
    const Case cases[] = {{0, 1}, {1, 1}, {15, 15}, {16, 16}, {17, 16}, {50, 16}, {4294967295u, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        StartOver(log);
        EXPECT_TRUE(RequestTimerResolution(c.setting));
        const auto calls = standin::TimerPeriodCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0].begin);
        EXPECT_EQ(calls[0].period, c.period);
        EXPECT_EQ(requestedTimerPeriodMs.load(), c.period);
        // The success line is expected with logging on and off, so it is never gated.
        EXPECT_EQ(standin::MessageLines(),
                  Lines{"Requested " + std::to_string(c.period) + " ms timer resolution"});
    }
}

// On every failure requestedTimerPeriodMs stays 0. A refused call is logged with its mmresult. A
// hidden export makes no call and no line. An absent winmm gives only the gated LoadLibraryW line.
TEST_P(ProcessSettingsTest, AFailedOrImpossibleTimerRequestLeavesNoPeriod)
{
    const bool log = GetParam();
    struct Case {
        const char* name;
        ModulePresence winmm;
        bool exported;
        // Zero leaves timeBeginPeriod answering normally. Any other value is returned by the next
        // calls.
        MMRESULT answer;   // 0: the stand-in's own answer
        bool result;
        std::size_t systemCalls;
        std::vector<Line> lines;
        Names loads;
    };
    const Case cases[] = {
        {"winmm loadable", ModulePresence::Loadable, true, 0, true, 1, {{"Requested 1 ms timer resolution", false}},
         {"winmm.dll"}},
        {"refused", ModulePresence::Loaded, true, TIMERR_NOCANDO, false, 1,
         {{"timeBeginPeriod(1) failed, mmresult=97", false}}, {}},
        {"other result", ModulePresence::Loaded, true, 5, false, 1, {{"timeBeginPeriod(1) failed, mmresult=5", false}},
         {}},
        {"no export", ModulePresence::Loaded, false, 0, false, 0, {}, {}},
        {"winmm absent", ModulePresence::Absent, true, 0, false, 0,
         {{"LoadLibraryW(winmm.dll) failed, gle=126", true}}, {"winmm.dll"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver(log);
        standin::SetSystemModulePresence("winmm.dll", c.winmm);
        standin::HideExport("winmm.dll", "timeBeginPeriod", !c.exported);
        if (c.answer != 0)
            standin::AnswerNextTimerPeriodCalls(c.answer);

        EXPECT_EQ(RequestTimerResolution(1), c.result);

        // The period is stored only when the request succeeded: 1 for the "winmm loadable" case, 0
        // for the others.
        EXPECT_EQ(requestedTimerPeriodMs.load(), c.result ? 1u : 0u);
        EXPECT_EQ(standin::TimerPeriodCalls().size(), c.systemCalls);
        EXPECT_EQ(standin::MessageLines(), Expected(c.lines, log));
        EXPECT_EQ(standin::LoadLibraryCalls(), c.loads);
    }
}

// Success makes exactly one SetProcessInformation call on the current process, with information
// class 4 and the twelve bytes compared whole. It logs nothing in either log mode.
TEST_P(ProcessSettingsTest, ThrottlingIsSwitchedOffForExecutionSpeedOnly)
{
    StartOver(GetParam());
    EXPECT_TRUE(DisableExecutionSpeedThrottling());
    const auto calls = standin::ProcessInformationCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].process, GetCurrentProcess());
    EXPECT_EQ(calls[0].informationClass, 4);
    EXPECT_EQ(calls[0].size, 12u);
    EXPECT_EQ(calls[0].bytes, (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(standin::MessageLines().empty());
}

// DisableExecutionSpeedThrottling returns false in every case. A hidden export or missing kernel32
// makes no call and no line. ERROR_INVALID_FUNCTION and ERROR_NOT_SUPPORTED are silent. Any other
// error is logged ungated with its gle.
TEST_P(ProcessSettingsTest, OlderSystemsLeaveThrottlingAloneSilently)
{
    const bool log = GetParam();
    struct Case {
        const char* name;
        bool kernel32Loaded;
        bool exported;
        DWORD failure;
        std::size_t calls;
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {"no export", true, false, 0, 0, {}},
        {"no kernel32 module", false, true, 0, 0, {}},
        {"invalid function", true, true, ERROR_INVALID_FUNCTION, 1, {}},
        {"not supported", true, true, ERROR_NOT_SUPPORTED, 1, {}},
        {"access denied", true, true, ERROR_ACCESS_DENIED, 1,
         {{"SetProcessInformation(ProcessPowerThrottling) failed, gle=5", false}}},
        {"invalid parameter", true, true, ERROR_INVALID_PARAMETER, 1,
         {{"SetProcessInformation(ProcessPowerThrottling) failed, gle=87", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver(log);
        if (!c.kernel32Loaded)
            standin::SetSystemModulePresence("kernel32.dll", ModulePresence::Absent);
        standin::HideExport("kernel32.dll", "SetProcessInformation", !c.exported);
        if (c.failure != 0)
            standin::FailNextSetProcessInformation(c.failure);

        EXPECT_FALSE(DisableExecutionSpeedThrottling());

        EXPECT_EQ(standin::ProcessInformationCalls().size(), c.calls);
        EXPECT_EQ(standin::MessageLines(), Expected(c.lines, log));
        EXPECT_TRUE(standin::LoadLibraryCalls().empty()) << "kernel32 is never loaded";
        // Version staying 0 shows that no throttling state was applied.
        EXPECT_EQ(standin::PowerThrottlingState().Version, 0u);
    }
}

// Each row's action is called directly, so the gates are checked only as member pointers and never
// read. TimerResolutionMs 50 shows that the setting reaches row 5 and is clamped there to 16.
TEST(ProcessSettingsRows, RowsFourToSixApplyTheSettingsTheyAreGatedBy)
{
    // This test has no fixture and no TearDown, so it starts over itself and does so again at the
    // end.
    StartOver(false);
    struct Row {
        int number;
        bool FreshcoatSettings::*gate;
    };
    const Row rows[] = {{4, &FreshcoatSettings::EnableDpiAwareness},
                        {5, &FreshcoatSettings::EnableTimerResolution},
                        {6, &FreshcoatSettings::DisablePowerThrottling}};
    InstallContext context;
    context.settings.TimerResolutionMs = 50;
    for (const Row& row : rows) {
        // The table starts at kFirstTableStep, so row n sits at index n - kFirstTableStep. The
        // ASSERT on its number stops before a wrong row's action runs.
        const InstallerStep& step = InstallerSteps()[row.number - kFirstTableStep];
        ASSERT_EQ(step.number, row.number);
        EXPECT_EQ(step.gate, row.gate);
        ASSERT_NE(step.action, nullptr);
        step.action(context);
    }
    EXPECT_EQ(standin::ProcessDpiAwareness(), -4);
    ASSERT_EQ(standin::TimerPeriodCalls().size(), 1u);
    EXPECT_EQ(standin::TimerPeriodCalls()[0].period, 16u) << "TimerResolutionMs reaches row 5";
    EXPECT_EQ(standin::ProcessInformationCalls().size(), 1u);
    // With logging off, the timer's success line is the only message the three rows compose.
    EXPECT_EQ(standin::MessageLines(), Lines{"Requested 16 ms timer resolution"});
    StartOver(false);
}

} // namespace
