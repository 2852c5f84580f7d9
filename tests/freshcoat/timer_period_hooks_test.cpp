// The timeBeginPeriod and timeEndPeriod hooks (installer row 21) on the
// stand-in game's WINMM entries, whose descriptor has no lookup list.
#include "freshcoat/core/installer.h"
#include "freshcoat/platform/platform_switches.h"
#include "freshcoat/platform/process_settings.h"
#include "freshcoat/platform/timer_period_hooks.h"

#include "testbed/game/standin_game.h"
#include "testbed/win/process_settings_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// These are distinct values placed in the registers a stdcall callee must keep, so a change shows
// which register was not given back.
constexpr std::uint32_t kMarkEbx = 0xB0B0B0B0;
constexpr std::uint32_t kMarkEsi = 0x51515151;
constexpr std::uint32_t kMarkEdi = 0xD1D1D1D1;

// What one call through an entry left besides its result.
struct CallOutcome {
    MMRESULT result;
    std::int32_t espDrift;          // ESP after the call minus ESP before the push
    std::uint32_t brokenRegisters;  // bit 0: EBX, 1: ESI, 2: EDI not given back
};

// Calls the function the game's import entry holds as the game's code does
// (`push period; call dword ptr [entry]`), with marks in the registers a
// callee must keep. A callee that does not remove its one argument (not
// stdcall, or another count) leaves a drift.
__attribute__((noinline)) CallOutcome CallThroughEntry(std::uintptr_t entry, UINT period)
{
    // EAX carries the entry address in and the callee's result out; ECX carries the period, which
    // is pushed as the one argument.
    std::uint32_t eax = static_cast<std::uint32_t>(entry);
    std::uint32_t ecx = period;
    std::uint32_t edx;
    // EBX, ESI, EDI and EBP are first saved on this function's own stack. EBP then records ESP
    // before the push, so after the call ESP minus EBP is 0 for a callee that removed 4 bytes and
    // -4 for one that left them. Restoring ESP from EBP before the pops keeps the frame intact
    // even when the callee drifted. EDX gets the drift and ECX is rebuilt as the broken-register
    // mask.
    asm volatile(
        "pushl %%ebx\n\t"
        "pushl %%esi\n\t"
        "pushl %%edi\n\t"
        "pushl %%ebp\n\t"
        "movl %%esp, %%ebp\n\t"
        "movl %[markEbx], %%ebx\n\t"
        "movl %[markEsi], %%esi\n\t"
        "movl %[markEdi], %%edi\n\t"
        "pushl %%ecx\n\t"
        "calll *(%%eax)\n\t"
        "movl %%esp, %%edx\n\t"
        "subl %%ebp, %%edx\n\t"
        "xorl %%ecx, %%ecx\n\t"
        "cmpl %[markEbx], %%ebx\n\t"
        "je 1f\n\t"
        "orl $1, %%ecx\n"
        "1:\n\t"
        "cmpl %[markEsi], %%esi\n\t"
        "je 2f\n\t"
        "orl $2, %%ecx\n"
        "2:\n\t"
        "cmpl %[markEdi], %%edi\n\t"
        "je 3f\n\t"
        "orl $4, %%ecx\n"
        "3:\n\t"
        "movl %%ebp, %%esp\n\t"
        "popl %%ebp\n\t"
        "popl %%edi\n\t"
        "popl %%esi\n\t"
        "popl %%ebx\n\t"
        : "+a"(eax), "+c"(ecx), "=d"(edx)
        : [markEbx] "i"(kMarkEbx), [markEsi] "i"(kMarkEsi), [markEdi] "i"(kMarkEdi)
        : "memory", "cc");
    return {eax, static_cast<std::int32_t>(edx), ecx};
}

std::uintptr_t Entry(const char* function)
{
    return standin_game::ImportEntryAddress("WINMM.dll", function);
}

// Every game-side call checks both the stack drift and the kept registers before its result is
// used.
MMRESULT GameCalls(const char* function, UINT period)
{
    const CallOutcome outcome = CallThroughEntry(Entry(function), period);
    EXPECT_EQ(outcome.espDrift, 0) << function << " must remove its one argument";
    EXPECT_EQ(outcome.brokenRegisters, 0u) << function << " must keep EBX, ESI and EDI";
    return outcome.result;
}

// Rebuilding the image returns both WINMM entries to their original targets. Clearing the
// requested period and both previous slots means no Freshcoat request exists and no previous
// functions are known until a test sets them up.
void StartOver(bool log)
{
    standin::Reset();
    standin_game::Build();
    platformLogEnabled.store(log);
    requestedTimerPeriodMs.store(0);
    previousTimeBeginPeriod = nullptr;
    previousTimeEndPeriod = nullptr;
}

// A record of one system call: begin is true for timeBeginPeriod and false for timeEndPeriod. The
// defaulted == lets the vectors be compared whole.
struct PeriodCall {
    bool begin;
    UINT period;

    bool operator==(const PeriodCall&) const = default;
};

std::vector<PeriodCall> SystemPeriodCalls()
{
    std::vector<PeriodCall> calls;
    for (const standin::TimerPeriodCall& call : standin::TimerPeriodCalls())
        calls.push_back({call.begin, call.period});
    return calls;
}

// The parameter is the log switch. TearDown starts over with logging off, so the next test finds
// clean state.
class TimerPeriodHooksTest : public ::testing::TestWithParam<bool> {
protected:
    void TearDown() override { StartOver(false); }
};

INSTANTIATE_TEST_SUITE_P(LogPlatformModernization, TimerPeriodHooksTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LogOn" : "LogOff"; });

TEST(TimerPeriodHooksInstall, RowTwentyOneHooksBothEntriesInOrder)
{
    StartOver(false);
    // Rows are stored from kFirstTableStep on, so row 21 sits at index 21 - kFirstTableStep; the
    // number check catches a shifted table.
    const InstallerStep& row = InstallerSteps()[21 - kFirstTableStep];
    ASSERT_EQ(row.number, 21);
    EXPECT_EQ(row.gate, &FreshcoatSettings::EnableTimerResolution);
    ASSERT_NE(row.action, nullptr);
    InstallContext context;
    context.hostImage = standin_game::Image();
    row.action(context);

    EXPECT_EQ(standin_game::ReadDword(Entry("timeBeginPeriod")),
              reinterpret_cast<std::uintptr_t>(&TimeBeginPeriodHook));
    EXPECT_EQ(standin_game::ReadDword(Entry("timeEndPeriod")),
              reinterpret_cast<std::uintptr_t>(&TimeEndPeriodHook));
    // The previous slots must hold the addresses of timeBeginPeriod and timeEndPeriod as this test
    // binary links them, which are the targets the rebuilt entries held.
    EXPECT_EQ(previousTimeBeginPeriod, reinterpret_cast<void*>(&timeBeginPeriod));
    EXPECT_EQ(previousTimeEndPeriod, reinterpret_cast<void*>(&timeEndPeriod));
    EXPECT_EQ(standin::MessageLines(),
              (Lines{"Patched WINMM.dll!timeBeginPeriod", "Patched WINMM.dll!timeEndPeriod"}));
    StartOver(false);
}

TEST(TimerPeriodHooksInstall, WithoutAWinmmDescriptorBothFailAndTheSlotsStayNull)
{
    StartOver(false);
    standin_game::ImageOptions options;
    options.omittedDlls = {"winmm.dll"};
    standin_game::Build(options);
    // Left over from an earlier install: the row clears them first.
    previousTimeBeginPeriod = reinterpret_cast<void*>(0x0BAD0BAD);
    previousTimeEndPeriod = reinterpret_cast<void*>(0x0BAD0BAD);

    InstallTimerPeriodHooks(standin_game::Image());

    // Both slots are cleared even though both lookups failed, and each failure gets its own line
    // in row order.
    EXPECT_EQ(previousTimeBeginPeriod, nullptr);
    EXPECT_EQ(previousTimeEndPeriod, nullptr);
    EXPECT_EQ(standin::MessageLines(), (Lines{"Failed to patch WINMM.dll!timeBeginPeriod",
                                              "Failed to patch WINMM.dll!timeEndPeriod"}));
    StartOver(false);
}

TEST_P(TimerPeriodHooksTest, TheGameCannotEndFreshcoatsPeriod)
{
    const bool log = GetParam();
    StartOver(log);
    // Freshcoat's own request appears in the system record as timeBeginPeriod(1), and period 1 is
    // the period the hooks then protect.
    ASSERT_TRUE(RequestTimerResolution(0));
    InstallTimerPeriodHooks(standin_game::Image());
    standin::ClearMessageLines();

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(GameCalls("timeEndPeriod", 1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(GameCalls("timeEndPeriod", 2), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(GameCalls("timeBeginPeriod", 5), static_cast<MMRESULT>(TIMERR_NOERROR));
    standin::AnswerNextTimerPeriodCalls(TIMERR_NOCANDO);
    EXPECT_EQ(GameCalls("timeBeginPeriod", 3), static_cast<MMRESULT>(TIMERR_NOCANDO)) << "passed back as it came";

    // Freshcoat's own request (not through the game's entry), then what the
    // game's calls brought to the system: never the end of period 1.
    EXPECT_EQ(SystemPeriodCalls(),
              (std::vector<PeriodCall>{{true, 1}, {false, 2}, {true, 5}, {true, 3}}));
    // A blocked call gets its own line; a forwarded call logs its result, and 97 is how
    // TIMERR_NOCANDO prints here.
    const Lines expected = {"Blocked timeEndPeriod(1) to preserve Freshcoat timer resolution",
                            "Blocked timeEndPeriod(1) to preserve Freshcoat timer resolution",
                            "Blocked timeEndPeriod(1) to preserve Freshcoat timer resolution",
                            "timeEndPeriod(2) -> mmresult=0",
                            "timeBeginPeriod(5) -> mmresult=0",
                            "timeBeginPeriod(3) -> mmresult=97"};
    EXPECT_EQ(standin::MessageLines(), log ? expected : Lines{});
}

TEST_P(TimerPeriodHooksTest, NothingIsBlockedAfterFreshcoatsOwnRequestFailed)
{
    const bool log = GetParam();
    StartOver(log);
    standin::AnswerNextTimerPeriodCalls(TIMERR_NOCANDO);
    // The failed request still reached the system as timeBeginPeriod(1), but it leaves
    // requestedTimerPeriodMs at 0, so no period is protected.
    ASSERT_FALSE(RequestTimerResolution(1));
    ASSERT_EQ(requestedTimerPeriodMs.load(), 0u);
    InstallTimerPeriodHooks(standin_game::Image());
    standin::ClearMessageLines();

    EXPECT_EQ(GameCalls("timeEndPeriod", 1), static_cast<MMRESULT>(TIMERR_NOERROR));
    // Period 0 is no request of Freshcoat's either: the system refuses it.
    EXPECT_EQ(GameCalls("timeEndPeriod", 0), static_cast<MMRESULT>(TIMERR_NOCANDO));

    EXPECT_EQ(SystemPeriodCalls(), (std::vector<PeriodCall>{{true, 1}, {false, 1}, {false, 0}}));
    const Lines expected = {"timeEndPeriod(1) -> mmresult=0", "timeEndPeriod(0) -> mmresult=97"};
    EXPECT_EQ(standin::MessageLines(), log ? expected : Lines{});
}

// Called directly with both slots null, the hooks answer TIMERR_NOCANDO for every period. This
// includes timeEndPeriod(1) while period 1 is the requested one, so a missing previous function
// comes before blocking. No line is written even with logging on.
TEST_P(TimerPeriodHooksTest, NullSlotsAnswerNoCanDoWithoutCallingAnything)
{
    StartOver(GetParam());
    requestedTimerPeriodMs.store(1);
    for (const UINT period : {0u, 1u, 2u}) {
        SCOPED_TRACE(period);
        EXPECT_EQ(TimeBeginPeriodHook(period), static_cast<MMRESULT>(TIMERR_NOCANDO));
        EXPECT_EQ(TimeEndPeriodHook(period), static_cast<MMRESULT>(TIMERR_NOCANDO));
    }
    EXPECT_TRUE(standin::TimerPeriodCalls().empty());
    EXPECT_TRUE(standin::MessageLines().empty());
}

} // namespace
