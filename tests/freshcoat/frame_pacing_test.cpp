// PaceFrame against a frame-time routine of the test's own: the first query
// of a frame reports a chosen elapsed time, every later one moves the
// stand-in's simulated clock by one step and reports how far it moved since,
// so Sleep (which moves that clock by its argument plus any oversleep) and
// each spin poll show up in what PaceFrame sees, exactly.
#include "freshcoat/pacing/pace_frame.h"
#include "freshcoat/pacing/pacing_state.h"

#include "testbed/game/register_marks.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/thread_pacing_control.h"
#include "testbed/win/window_control.h"
#include "tests/freshcoat/allocation_counting.h"
#include "tests/freshcoat/input_test_support.h"
#include "tests/freshcoat/pacing_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace {

using pacing_test::ClockMicroseconds;
using pacing_test::kGameWindow;
using pacing_test::kOtherWindow;
using pacing_test::RecordGameWindow;

// kForegroundUs and kBackgroundUs are the rounded durations of 60 Hz and 15 Hz, as in Pacing's
// defaults.
constexpr std::uint32_t kGameArgument = standin_game::kFrameTimerArgument;
constexpr std::uint32_t kForegroundUs = 16667;
constexpr std::uint32_t kBackgroundUs = 66667;
// A pacing routine that never lets go would spin here for ever; after this
// many queries the routine reports the end of time and counts a runaway.
constexpr std::uint32_t kRunawayQueries = 1'000'000;

// preUs is what a frame's first query reports, and stepUs is how far each later query moves the
// clock. The last three counters are checked in TearDown.
struct ScriptedFrame {
    std::uint32_t preUs = 0;
    std::uint32_t stepUs = 1;
    std::uint64_t firstQueryClockUs = 0;
    std::uint32_t queries = 0;
    std::uint32_t foreignArguments = 0;
    std::uint32_t runaways = 0;
    std::uint32_t underInputLock = 0;
};
// Global because ScriptedFrameTime is reached through a plain function pointer with only the
// game's argument; SetUp resets it for each test.
ScriptedFrame scripted;

// cdecl, as the game calls its routine: the caller removes the argument.
__attribute__((cdecl)) std::uint32_t ScriptedFrameTime(std::uint32_t argument)
{
    if (argument != kGameArgument)
        ++scripted.foreignArguments;
    if (input_test::InputLockHeld())
        ++scripted.underInputLock;
    // Post-increment: queries is 0 only on a frame's first call, which records the clock and
    // reports preUs without moving time.
    if (scripted.queries++ == 0) {
        scripted.firstQueryClockUs = ClockMicroseconds();
        return scripted.preUs;
    }
    if (scripted.queries > kRunawayQueries) {
        ++scripted.runaways;
        return 0xFFFFFFFFu;
    }
    standin::AdvanceClockMicroseconds(scripted.stepUs);
    // The elapsed time is preUs plus the clock's movement since the first query. After preUs 5000
    // and Sleep(10), the next query reports 5000 + 10000 + 1 = 15001. It saturates at 0xFFFFFFFF.
    const std::uint64_t elapsed = scripted.preUs + (ClockMicroseconds() - scripted.firstQueryClockUs);
    return elapsed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(elapsed);
}

// The defaults of the settings: 60 Hz, hybrid pacing, 15 Hz in the background.
struct Pacing {
    std::uint32_t foregroundUs = kForegroundUs;
    std::uint32_t backgroundUs = kBackgroundUs;
    std::uint32_t spinThresholdUs = 1500;
    bool hybrid = true;
    bool stats = false;
    bool background = true;
    std::uint32_t lateThresholdUs = 500;
    std::uint32_t statsIntervalFrames = 600;
};

void Configure(const Pacing& pacing)
{
    // Stores every field. A lastFocusState of -1 makes the next frame log its focus line, and the
    // sample taken and dropped at the end makes counting start from zero.
    PacingConfig.foregroundTargetUs.store(pacing.foregroundUs);
    PacingConfig.backgroundTargetUs.store(pacing.backgroundUs);
    PacingConfig.spinThresholdUs.store(pacing.spinThresholdUs);
    PacingConfig.hybridEnabled.store(pacing.hybrid);
    PacingConfig.statsEnabled.store(pacing.stats);
    PacingConfig.backgroundEnabled.store(pacing.background);
    PacingConfig.lastFocusState.store(-1);
    PacingConfig.lateThresholdUs.store(pacing.lateThresholdUs);
    PacingConfig.statsIntervalFrames.store(pacing.statsIntervalFrames);
    (void)TakeStatsSample();
}

std::uint32_t PaceOneFrame(std::uint32_t preUs)
{
    // Resetting queries makes the next query the frame's first, which reports preUs.
    scripted.preUs = preUs;
    scripted.queries = 0;
    return PaceFrame(kGameArgument);
}

class FramePacingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        scripted = ScriptedFrame{};
        // PaceFrame queries the scripted routine in place of a game's.
        hostFrameTimeQuery = reinterpret_cast<void*>(&ScriptedFrameTime);
        RecordGameWindow(nullptr);
        Configure(Pacing{});
    }
    void TearDown() override
    {
        // The three counters collected by ScriptedFrameTime must stay zero in every test.
        EXPECT_EQ(scripted.foreignArguments, 0u) << "a query did not carry the game's argument";
        EXPECT_EQ(scripted.runaways, 0u) << "PaceFrame kept polling past the end of time";
        EXPECT_EQ(scripted.underInputLock, 0u) << "the game's routine ran under the input lock";
        hostFrameTimeQuery = nullptr;
        RecordGameWindow(nullptr);
    }
};

TEST_F(FramePacingTest, SleepsMostOfTheFrameAndSpinsOutTheRest)
{
    struct Case {
        const char* name;
        Pacing pacing;
        bool focused;
        std::uint32_t preUs;
        std::uint64_t oversleepUs;
        std::uint32_t finalUs;
        std::vector<DWORD> sleeps;
        std::uint32_t queries;   // the first, one after the sleep, one per spin poll
        const char* focusLine;
    };
    const Pacing defaults;
    Pacing spinAlways;
    spinAlways.spinThresholdUs = 0;
    Pacing spinNever;
    spinNever.spinThresholdUs = 0xFFFFFFFFu;
    Pacing measureOnly;
    measureOnly.hybrid = false;
    Pacing noBackgroundLimit;
    noBackgroundLimit.background = false;
    Pacing noBackgroundTarget;
    noBackgroundTarget.backgroundUs = 0;
    const char* foreground = "Frame pacing focus state: foreground, target=16667 us";
    // With an oversleep of 2000, the 10 ms sleep ends at 5000 + 12000 + 1 = 17001, past the
    // target, so one query follows the first; an oversleep of 1000 ends at 16001 and needs 666
    // polls. Threshold 0 sleeps (16667 - 5000) / 1000 = 11 ms. The background target gives (66667
    // - 5000 - 1500) / 1000 = 60 ms.
    const Case cases[] = {
        // (16667 - 5000 - 1500) / 1000 = 10 ms asleep, then 1666 polls of 1 us.
        {"early in the frame", defaults, true, 5000, 0, 16667, {10}, 1668, foreground},
        // 1167 left, not above the threshold: no sleep.
        {"short remainder", defaults, true, 15500, 0, 16667, {}, 1168, foreground},
        // 2467 left: above the threshold by less than a millisecond.
        {"under a millisecond to sleep", defaults, true, 14200, 0, 16667, {}, 2468, foreground},
        {"exactly on target", defaults, true, 16667, 0, 16667, {}, 1, foreground},
        {"past the target", defaults, true, 20000, 0, 20000, {}, 1, foreground},
        {"highest elapsed time", defaults, true, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, {}, 1, foreground},
        {"elapsed time 0", defaults, true, 0, 0, 16667, {15}, 1668, foreground},
        {"oversleep past the target", defaults, true, 5000, 2000, 17001, {10}, 2, foreground},
        {"oversleep onto the target", defaults, true, 5000, 1666, 16667, {10}, 2, foreground},
        {"oversleep short of the target", defaults, true, 5000, 1000, 16667, {10}, 668, foreground},
        {"spin threshold 0", spinAlways, true, 5000, 0, 16667, {11}, 668, foreground},
        {"spin threshold 4294967295", spinNever, true, 5000, 0, 16667, {}, 11668, foreground},
        {"hybrid pacing off", measureOnly, true, 5000, 0, 5000, {}, 1, foreground},
        {"background", defaults, false, 5000, 0, 66667, {60}, 1668,
         "Frame pacing focus state: background, target=66667 us"},
        {"background without its limit", noBackgroundLimit, false, 5000, 0, 16667, {10}, 1668,
         "Frame pacing focus state: background, target=16667 us"},
        {"background target 0", noBackgroundTarget, false, 5000, 0, 16667, {10}, 1668,
         "Frame pacing focus state: background, target=16667 us"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Reset();
        standin::SetSleepOversleepMicroseconds(c.oversleepUs);
        Pacing pacing = c.pacing;
        // Stats are turned on in every case so the sample can be checked below.
        pacing.stats = true;
        Configure(pacing);
        RecordGameWindow(kGameWindow);
        standin::SetForegroundWindowForTest(c.focused ? kGameWindow : kOtherWindow);

        EXPECT_EQ(PaceOneFrame(c.preUs), c.finalUs);
        EXPECT_EQ(standin::SleepCalls(), c.sleeps);
        EXPECT_EQ(scripted.queries, c.queries);
        EXPECT_EQ(standin::MessageLines(), std::vector<std::string>{c.focusLine});

        // The background target applies only when unfocused, with the background limit on and a
        // non-zero background target; otherwise the foreground target applies.
        const std::uint32_t target = c.focused || !pacing.background || pacing.backgroundUs == 0
                                         ? pacing.foregroundUs
                                         : pacing.backgroundUs;
        const std::uint32_t overshoot = c.finalUs > target ? c.finalUs - target : 0;
        const StatsSample sample = TakeStatsSample();
        EXPECT_EQ(sample.frames, 1u);
        EXPECT_EQ(sample.pre_avg, c.preUs);
        EXPECT_EQ(sample.final_avg, c.finalUs);
        EXPECT_EQ(sample.min, c.finalUs);
        EXPECT_EQ(sample.max, c.finalUs);
        // With a single frame, sleep_avg is the total slept, in ms.
        EXPECT_EQ(sample.sleep_avg, std::accumulate(c.sleeps.begin(), c.sleeps.end(), 0u));
        EXPECT_EQ(sample.sleptFrames, c.sleeps.empty() ? 0u : 1u);
        EXPECT_EQ(sample.overshoot_avg, overshoot);
        EXPECT_EQ(sample.overshoot_max, overshoot);
        // Late means strictly above 500 us: the 17001 case is 334 us over and not late.
        EXPECT_EQ(sample.lateFrames, overshoot > 500 ? 1u : 0u);
    }
}

TEST_F(FramePacingTest, CalledAsTheGameCallsItsFrameTimeRoutine)
{
    // scripted.preUs is 0 after SetUp, so the sleep is (16667 - 0 - 1500) / 1000 = 15 ms.
    // stackLeft 4 means the argument's four bytes are still on the stack when PaceFrame returns.
    const standin_game::StrictCallOutcome outcome = standin_game::CallLikeTheGame(
        reinterpret_cast<std::uintptr_t>(&PaceFrame), false, {kGameArgument});
    EXPECT_EQ(outcome.result, kForegroundUs);
    EXPECT_EQ(outcome.stackLeft, 4) << "the caller removes the argument";
    EXPECT_TRUE(outcome.marksKept);
    EXPECT_EQ(standin::SleepCalls(), std::vector<DWORD>{15});
}

DWORD WINAPI PaceOneFrameOnThread(LPVOID)
{
    // Paces one frame with preUs 5000 on its own thread and returns the result as the thread's
    // exit code.
    return PaceOneFrame(5000);
}

TEST_F(FramePacingTest, SleepsWithoutTheInputLock)
{
    RecordGameWindow(kGameWindow);
    standin::SetForegroundWindowForTest(kGameWindow);
    // New threads are parked in their Sleep, so the lock can be checked while PaceFrame sleeps.
    // The 10 ms is (16667 - 5000 - 1500) / 1000.
    standin::PaceNewThreads(true);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &PaceOneFrameOnThread, nullptr, 0, &threadId);
    ASSERT_NE(thread, nullptr);
    DWORD sleptMs = 0;
    ASSERT_TRUE(standin::WaitUntilParked(threadId, &sleptMs));
    EXPECT_EQ(sleptMs, 10u);
    EXPECT_FALSE(input_test::InputLockHeld());
    standin::Release(threadId);
    standin::JoinAllThreads();
    CloseHandle(thread);
    // 1668 queries, the same count as for preUs 5000 with the defaults in the table above.
    EXPECT_EQ(scripted.queries, 1668u);
}

TEST_F(FramePacingTest, WithoutTheGameRoutineTheFrameIsNotPaced)
{
    hostFrameTimeQuery = nullptr;
    // With no routine to query, PaceFrame returns 0 and never sleeps.
    EXPECT_EQ(PaceFrame(kGameArgument), 0u);
    EXPECT_TRUE(standin::SleepCalls().empty());
}

TEST_F(FramePacingTest, FocusLineOnFirstFrameAndOnEveryChange)
{
    struct Step {
        HWND recorded;
        HWND foreground;
        const char* line;   // null: no line for this frame
    };
    // With no game window recorded, the state is foreground whichever window is in front. A
    // recorded window with nothing in front logs no line after a background frame, and the next
    // frame's foreground line shows the state had stayed background. preUs 30000 is past both
    // targets, so no frame sleeps.
    const Step steps[] = {
        {nullptr, kOtherWindow, "Frame pacing focus state: foreground, target=16667 us"},
        {kGameWindow, kGameWindow, nullptr},
        {kGameWindow, kOtherWindow, "Frame pacing focus state: background, target=66667 us"},
        {kGameWindow, kOtherWindow, nullptr},
        {kGameWindow, nullptr, nullptr},
        {nullptr, nullptr, "Frame pacing focus state: foreground, target=16667 us"},
        {kGameWindow, kGameWindow, nullptr},
    };
    int frame = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(frame++);
        standin::ClearMessageLines();
        RecordGameWindow(step.recorded);
        standin::SetForegroundWindowForTest(step.foreground);
        (void)PaceOneFrame(30000);
        const std::vector<std::string> expected =
            step.line ? std::vector<std::string>{step.line} : std::vector<std::string>{};
        EXPECT_EQ(standin::MessageLines(), expected);
    }
}

TEST_F(FramePacingTest, SampleLineEveryIntervalThenEmpty)
{
    Pacing pacing;
    pacing.stats = true;
    pacing.statsIntervalFrames = 3;
    Configure(pacing);
    (void)PaceOneFrame(20000);   // 3333 over: late
    (void)PaceOneFrame(17167);   // 500 over: not above the threshold
    // Clearing here drops the first frame's focus line.
    standin::ClearMessageLines();
    (void)PaceOneFrame(5000);    // sleeps 10 ms, ends on target
    // The averages are truncated. pre is (20000 + 17167 + 5000) / 3 = 14055, and final is (20000 +
    // 17167 + 16667) / 3 = 17944. Sleep is 10 / 3 = 3 ms, and overshoot is (3333 + 500 + 0) / 3 =
    // 1277.
    EXPECT_EQ(standin::MessageLines(),
              std::vector<std::string>{
                  "Frame pacing sample 3f: pre_avg=14055us, final_avg=17944us, min=16667us, "
                  "max=20000us, sleep_avg=3ms, slept=1, late=1 (>500us), overshoot_avg=1277us, "
                  "overshoot_max=3333us"});
    // frames is back to 0 once the sample line is written.
    EXPECT_EQ(PacingStats.frames, 0u);

    standin::ClearMessageLines();
    (void)PaceOneFrame(17168);
    EXPECT_TRUE(standin::MessageLines().empty());
    const StatsSample sample = TakeStatsSample();
    EXPECT_EQ(sample.frames, 1u);
    EXPECT_EQ(sample.lateFrames, 1u) << "501 us over a 500 us threshold";
}

TEST_F(FramePacingTest, SampleOfNoFramesIsAllZero)
{
    Pacing pacing;
    pacing.stats = true;
    Configure(pacing);
    (void)PaceOneFrame(20000);
    (void)TakeStatsSample();
    // The previous take drained the one frame, so this sample covers none.
    const StatsSample sample = TakeStatsSample();
    EXPECT_EQ(sample.frames, 0u);
    EXPECT_EQ(sample.sleptFrames, 0u);
    EXPECT_EQ(sample.lateFrames, 0u);
    EXPECT_EQ(sample.min, 0u) << "not the empty minimum 0xFFFFFFFF";
    EXPECT_EQ(sample.max, 0u);
    EXPECT_EQ(sample.pre_avg, 0u);
    EXPECT_EQ(sample.final_avg, 0u);
    EXPECT_EQ(sample.sleep_avg, 0u);
    EXPECT_EQ(sample.overshoot_avg, 0u);
    EXPECT_EQ(sample.overshoot_max, 0u);
}

TEST_F(FramePacingTest, StatisticsOffCountsNothing)
{
    Pacing pacing;
    // An interval of 1 would log a sample per frame if anything were counted.
    pacing.statsIntervalFrames = 1;
    Configure(pacing);
    for (std::uint32_t pre : {5000u, 20000u})
        (void)PaceOneFrame(pre);
    EXPECT_EQ(PacingStats.frames, 0u);
    EXPECT_EQ(standin::MessageLines().size(), 1u) << "the focus line only";
}

TEST_F(FramePacingTest, CommonPathAllocatesNothing)
{
    Pacing pacing;
    pacing.stats = true;
    pacing.statsIntervalFrames = 1000;
    Configure(pacing);
    RecordGameWindow(kGameWindow);
    standin::SetForegroundWindowForTest(kGameWindow);
    (void)PaceOneFrame(5000);   // composes the focus line
    // Reset clears the recorded sleeps and lines. The foreground window is set again so the focus
    // state stays foreground and no focus line is composed while allocations are counted.
    standin::Reset();
    standin::SetForegroundWindowForTest(kGameWindow);

    const int allocations = freshcoat_test::AllocationsDuring([] {
        for (int frame = 0; frame < 20; ++frame)
            for (std::uint32_t pre : {5000u, 15500u, 20000u})
                (void)PaceOneFrame(pre);
    });
    EXPECT_EQ(allocations, 0);
    // Of each trio only 5000 sleeps, 10 ms. 15500 leaves 1167 us, within the 1500 us threshold,
    // and 20000 is already past the target. That gives 20 sleeps in 60 frames.
    EXPECT_EQ(standin::SleepCalls().size(), 20u) << "the frames slept and spun";
    // The interval of 1000 is not reached in 60 frames, so no sample line is composed.
    EXPECT_TRUE(standin::MessageLines().empty());
}

} // namespace
