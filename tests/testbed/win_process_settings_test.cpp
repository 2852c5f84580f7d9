// DPI awareness, process information and timer-period answers in the
// stand-in Windows layer.

#include "testbed/win/process_settings_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using standin::DpiFunction;

DPI_AWARENESS_CONTEXT Context(std::intptr_t value)
{
    return reinterpret_cast<DPI_AWARENESS_CONTEXT>(value);
}

class ProcessSettings : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }
};

TEST_F(ProcessSettings, DpiAwarenessIsSetOnceAndThenRefused)
{
    // Each case starts from a fresh process; `before` runs first.
    enum class Before { Nothing, Context, DpiAware, Manifest };
    struct Case {
        const char* name;
        Before before;
        std::intptr_t value;
        BOOL result;
        DWORD error;
        std::intptr_t awarenessAfter;
    };
    // Awareness starts at 0 after Reset, and a first valid context such as -4 or -5 is taken and
    // stored. Once any awareness is set, by a context call, SetProcessDPIAware or the manifest, a
    // later context call fails with ERROR_ACCESS_DENIED and the earlier value stays, e.g. -3 from
    // the per-monitor call. A value that is no context, null or a plain pointer fails with
    // ERROR_INVALID_PARAMETER and leaves 0.
    const Case cases[] = {
        {"fresh, per monitor v2", Before::Nothing, -4, TRUE, 0, -4},
        {"fresh, unaware gdi scaled", Before::Nothing, -5, TRUE, 0, -5},
        {"after a successful call", Before::Context, -4, FALSE, ERROR_ACCESS_DENIED, -3},
        {"after SetProcessDPIAware", Before::DpiAware, -4, FALSE, ERROR_ACCESS_DENIED, -2},
        {"declared by the manifest", Before::Manifest, -4, FALSE, ERROR_ACCESS_DENIED, -2},
        {"not a context", Before::Nothing, -6, FALSE, ERROR_INVALID_PARAMETER, 0},
        {"null", Before::Nothing, 0, FALSE, ERROR_INVALID_PARAMETER, 0},
        {"a pointer", Before::Nothing, 0x1000, FALSE, ERROR_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case so each one starts with no awareness and an empty call log.
        standin::Reset();
        if (c.before == Before::Context) {
            ASSERT_TRUE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE));
        }
        if (c.before == Before::DpiAware) {
            ASSERT_TRUE(SetProcessDPIAware());
        }
        // Simulates a manifest that declared awareness -2 before any call is made.
        if (c.before == Before::Manifest)
            standin::DeclareManifestDpiAwareness(-2);
        SetLastError(0);
        EXPECT_EQ(SetProcessDpiAwarenessContext(Context(c.value)), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(standin::ProcessDpiAwareness(), c.awarenessAfter);
        const auto calls = standin::DpiAwarenessCalls();
        // Refused calls are logged too, and calls.back() is the call just made, coming after any
        // setup call from `before`.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().function, DpiFunction::SetProcessDpiAwarenessContext);
        EXPECT_EQ(calls.back().context, c.value);
        EXPECT_EQ(calls.back().result, c.result);
        EXPECT_EQ(calls.back().error, c.error);
    }
}

TEST_F(ProcessSettings, SetProcessDpiAwareSucceedsAgainAndKeepsAnEarlierAwareness)
{
    ASSERT_TRUE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
    // Unlike the context setter, SetProcessDPIAware keeps succeeding after awareness was set and
    // does not replace the earlier -4; all three calls are logged.
    EXPECT_TRUE(SetProcessDPIAware());
    EXPECT_TRUE(SetProcessDPIAware());
    EXPECT_EQ(standin::ProcessDpiAwareness(), -4);
    EXPECT_EQ(standin::DpiAwarenessCalls().size(), 3u);
}

TEST_F(ProcessSettings, ScriptedDpiFailuresHitOnlyTheNextCallOfTheirFunction)
{
    // Both failures are scripted up front, and each is consumed only by a call of its own
    // function, so the context call does not use up the DPIAware failure.
    standin::FailNextSetProcessDpiAwarenessContext(ERROR_INVALID_FUNCTION);
    standin::FailNextSetProcessDPIAware(1234);
    SetLastError(0);
    EXPECT_FALSE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(standin::ProcessDpiAwareness(), 0) << "a failed call sets nothing";
    EXPECT_FALSE(SetProcessDPIAware());
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_EQ(standin::ProcessDpiAwareness(), 0);

    // Both scripts are spent, so the same call now succeeds and stores -4.
    EXPECT_TRUE(SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
    EXPECT_EQ(standin::ProcessDpiAwareness(), -4);
}

TEST_F(ProcessSettings, PowerThrottlingStateIsCheckedAndRecorded)
{
    struct Case {
        const char* name;
        bool ownProcess;
        int informationClass;
        PROCESS_POWER_THROTTLING_STATE state;
        DWORD size;
        BOOL result;
        DWORD error;
        bool bytesRecorded;
    };
    // Twelve bytes hold the structure's three DWORDs: Version, ControlMask and StateMask. Only
    // version 1, control bit 1 and a state within the control mask are accepted. A wrong size,
    // class or handle leaves the logged bytes empty, while invalid contents of the right size log
    // all 12 bytes and still fail.
    const Case cases[] = {
        {"execution speed off", true, 4, {1, 1, 0}, 12, TRUE, 0, true},
        {"execution speed on", true, 4, {1, 1, 1}, 12, TRUE, 0, true},
        {"short", true, 4, {1, 1, 0}, 8, FALSE, ERROR_BAD_LENGTH, false},
        {"long", true, 4, {1, 1, 0}, 16, FALSE, ERROR_BAD_LENGTH, false},
        {"version 2", true, 4, {2, 1, 0}, 12, FALSE, ERROR_INVALID_PARAMETER, true},
        {"unknown control bit", true, 4, {1, 2, 0}, 12, FALSE, ERROR_INVALID_PARAMETER, true},
        {"state outside control", true, 4, {1, 1, 4}, 12, FALSE, ERROR_INVALID_PARAMETER, true},
        {"other class", true, 0, {1, 1, 0}, 12, FALSE, ERROR_INVALID_PARAMETER, false},
        {"other process", false, 4, {1, 1, 0}, 12, FALSE, ERROR_INVALID_HANDLE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Reset();
        // 0x44 stands for a process other than the current-process pseudo handle and is refused
        // with ERROR_INVALID_HANDLE.
        const HANDLE process = c.ownProcess ? GetCurrentProcess() : reinterpret_cast<HANDLE>(0x44);
        PROCESS_POWER_THROTTLING_STATE state = c.state;
        SetLastError(0);
        EXPECT_EQ(SetProcessInformation(process, static_cast<PROCESS_INFORMATION_CLASS>(c.informationClass),
                                        &state, c.size),
                  c.result);
        EXPECT_EQ(GetLastError(), c.error);
        const auto calls = standin::ProcessInformationCalls();
        // Since Reset cleared the log, every call shows up exactly once here, whether refused or
        // not.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].process, process);
        EXPECT_EQ(calls[0].informationClass, c.informationClass);
        EXPECT_EQ(calls[0].size, c.size);
        EXPECT_EQ(calls[0].result, c.result);
        EXPECT_EQ(calls[0].error, c.error);
        // Logged bytes are compared with the raw 12 bytes of the case's structure, or with an
        // empty vector when nothing should have been logged.
        std::vector<std::uint8_t> expected;
        if (c.bytesRecorded) {
            expected.resize(12);
            std::memcpy(expected.data(), &c.state, 12);
        }
        EXPECT_EQ(calls[0].bytes, expected);
        const PROCESS_POWER_THROTTLING_STATE now = standin::PowerThrottlingState();
        // A refused call leaves the state at its reset value of zero, while an accepted one stores
        // Version and StateMask as given.
        EXPECT_EQ(now.Version, c.result ? c.state.Version : 0u);
        EXPECT_EQ(now.StateMask, c.result ? c.state.StateMask : 0u);
    }
}

TEST_F(ProcessSettings, AScriptedInformationFailureRecordsTheCallAndChangesNothing)
{
    // Each scripted error must come back from GetLastError unchanged.
    for (const DWORD error : {DWORD{ERROR_INVALID_FUNCTION}, DWORD{ERROR_NOT_SUPPORTED}, DWORD{ERROR_ACCESS_DENIED}}) {
        SCOPED_TRACE(error);
        standin::Reset();
        standin::FailNextSetProcessInformation(error);
        PROCESS_POWER_THROTTLING_STATE state{1, 1, 0};
        SetLastError(0);
        EXPECT_FALSE(SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, 12));
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(standin::PowerThrottlingState().Version, 0u);
        ASSERT_EQ(standin::ProcessInformationCalls().size(), 1u);
        // Even a scripted failure logs the 12 bytes it was given, while the stored state stays
        // unset.
        EXPECT_EQ(standin::ProcessInformationCalls()[0].bytes.size(), 12u);
        EXPECT_TRUE(SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, 12))
            << "only the next call fails";
    }
}

TEST_F(ProcessSettings, ANullStructureIsRefusedWithoutBeingRead)
{
    SetLastError(0);
    // A null structure with a valid size fails with ERROR_NOACCESS rather than faulting.
    EXPECT_FALSE(SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, nullptr, 12));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
}

TEST_F(ProcessSettings, TimerPeriodAnswersCanBeScriptedForTheNextCalls)
{
    standin::AnswerNextTimerPeriodCalls(TIMERR_NOCANDO, 2);
    EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO));
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO));
    EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR)) << "the device's answer again";
    EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO)) << "0 is no supported period";
    // The log holds all four calls, each with its result and whether it was a begin or an end.
    const auto calls = standin::TimerPeriodCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].result, static_cast<MMRESULT>(TIMERR_NOCANDO));
    EXPECT_FALSE(calls[1].begin);
    EXPECT_EQ(calls[2].result, static_cast<MMRESULT>(TIMERR_NOERROR));

    // A scripted answer overrides even the refusal of period 0.
    standin::AnswerNextTimerPeriodCalls(TIMERR_NOERROR, 1);
    EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOERROR));
    // A script still pending when Reset runs is dropped, so 123 is never returned.
    standin::AnswerNextTimerPeriodCalls(123, 1);
    standin::Reset();
    EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR)) << "Reset drops the script";
}

} // namespace
