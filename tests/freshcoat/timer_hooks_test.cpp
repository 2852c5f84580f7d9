// The GetTickCount and Sleep hooks on the stand-in game's import entries,
// called as the game calls them.
#include "freshcoat/core/startup_state.h"
#include "freshcoat/platform/timer_hooks.h"
#include "freshcoat/platform/timer_switches.h"

#include "testbed/game/standin_game.h"
#include "testbed/win/affinity_control.h"
#include "testbed/win/standin_control.h"
#include "tests/freshcoat/allocation_counting.h"
#include "tests/testbed/game_call_probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// At 10,000,000 counts per second one count is 100 ns and kCountsPerMs is 10,000, which the spin
// tests use to turn microsecond steps into counts.
constexpr std::uint64_t kFrequency = 10'000'000; // counts per second, the stand-in's default
constexpr std::uint64_t kCountsPerMs = kFrequency / 1000;

std::uint64_t Counter()
{
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    return static_cast<std::uint64_t>(value.QuadPart);
}

// The game's import entries: the second, lower-case KERNEL32 descriptor.
std::uintptr_t TickCountEntry()
{
    return standin_game::ImportEntryAddress("kernel32.dll", "GetTickCount");
}

std::uintptr_t SleepEntry()
{
    return standin_game::ImportEntryAddress("kernel32.dll", "Sleep");
}

class TimerHooksTest : public ::testing::Test {
protected:
    // The order matters: the image is rebuilt before the hooks patch it, and the time base is
    // taken from the current counter so the tick count starts near zero. The message lines are
    // cleared last so the install's "Patched" lines do not show in any test's expectations.
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        InstallTimeBase.qpcFrequency.store(kFrequency);
        InstallTimeBase.qpcAtInstall.store(Counter());
        // The test thread becomes the spin-fix thread, so GameSleep counts as a main-thread call;
        // only a call made from another std::thread does not.
        spinFixThreadId.store(GetCurrentThreadId());
        spinFixEnabled.store(true);
        timerLogEnabled.store(false);
        InstallTickCountHook(standin_game::Image());
        InstallSleepHook(standin_game::Image());
        standin::ClearMessageLines();
    }

    // The hook is reached through the game's import entry with no arguments; a stackLeft of 0
    // means nothing was left on the caller's stack.
    static DWORD GameGetTickCount()
    {
        const auto outcome = game_call_probe::Call(TickCountEntry(), true, {});
        EXPECT_EQ(outcome.stackLeft, 0);
        return outcome.result;
    }

    // A stackLeft of 0 means the hook removed its one DWORD argument itself, as the game's call
    // expects.
    static void GameSleep(DWORD milliseconds)
    {
        EXPECT_EQ(game_call_probe::Call(SleepEntry(), true, {milliseconds}).stackLeft, 0);
    }
};

// The image is rebuilt so both entries hold their original targets again. previousSleep is given a
// non-null value so the test shows the install overwrites it with the original Sleep target;
// GetTickCount keeps no previous pointer.
TEST_F(TimerHooksTest, RowsHookBothEntriesAndOnlySleepKeepsAPreviousPointer)
{
    standin_game::Build();
    standin::ClearMessageLines();
    previousSleep = reinterpret_cast<void*>(0x0BAD0BAD);

    InstallTickCountHook(standin_game::Image());
    InstallSleepHook(standin_game::Image());

    EXPECT_EQ(standin_game::ReadDword(TickCountEntry()), reinterpret_cast<std::uintptr_t>(&TickCountHook));
    EXPECT_EQ(standin_game::ReadDword(SleepEntry()), reinterpret_cast<std::uintptr_t>(&SleepHook));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(previousSleep),
              standin_game::OriginalImportTarget("kernel32.dll", "Sleep"));
    // The lines spell the DLL "KERNEL32.dll" even though the entries are looked up as
    // "kernel32.dll".
    EXPECT_EQ(standin::MessageLines(),
              (std::vector<std::string>{"Patched KERNEL32.dll!GetTickCount", "Patched KERNEL32.dll!Sleep"}));
}

// With the descriptors gone, both rows report a failure in install order. previousSleep ends up
// null rather than keeping the stale value it held before.
TEST_F(TimerHooksTest, WithoutKernel32DescriptorsBothRowsFailAndSleepHasNoPreviousPointer)
{
    standin_game::ImageOptions options;
    options.omittedDlls = {"kernel32.dll"};
    standin_game::Build(options);
    previousSleep = reinterpret_cast<void*>(0x0BAD0BAD);

    InstallTickCountHook(standin_game::Image());
    InstallSleepHook(standin_game::Image());

    EXPECT_EQ(previousSleep, nullptr);
    EXPECT_EQ(standin::MessageLines(), (std::vector<std::string>{"Failed to patch KERNEL32.dll!GetTickCount",
                                                                 "Failed to patch KERNEL32.dll!Sleep"}));
}

// The answer is (now - atInstall) * 1000 / frequency, cut to 32 bits. For example, 25,000,000
// counts * 1000 / 10^7 gives 2500, and 19,999 * 1000 / 10^7 = 1.9999 is cut to 1. A zero frequency
// gives 0 instead of a division, and a counter behind the base gives 0 instead of a wrapped
// difference. With a frequency of 1000 the count is in milliseconds, so 2^32 + 7 reads as 7.
TEST_F(TimerHooksTest, TickCountIsMillisecondsSinceTheTimeBase)
{
    struct Case {
        const char* name;
        std::uint64_t frequency;
        std::uint64_t atInstall;
        std::uint64_t now;
        DWORD expected;
    };
    const Case cases[] = {
        {"2.5 s", kFrequency, 1'000'000'000, 1'025'000'000, 2500},
        {"at the time base", kFrequency, 1'000'000'000, 1'000'000'000, 0},
        {"partial milliseconds are cut", kFrequency, 0, 19'999, 1},
        {"no frequency", 0, 0, 5'000'000'000, 0},
        {"counter behind the time base", kFrequency, 2'000'000'000, 1'999'999'999, 0},
        {"low 32 bits of the count", 1000, 0, (std::uint64_t{1} << 32) + 7, 7},
        // (now - c0) * 1000 wraps modulo 2^64: 2^62 * 1000 vanishes.
        {"product modulo 2^64", kFrequency, 0, (std::uint64_t{1} << 62) + kFrequency, 1000},
    };
    // The hook reads the counter and the time base on every call, so changing them for each case
    // changes the answer without reinstalling.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallTimeBase.qpcFrequency.store(c.frequency);
        InstallTimeBase.qpcAtInstall.store(c.atInstall);
        standin::SetPerformanceCounter(c.now);
        EXPECT_EQ(GameGetTickCount(), c.expected);
    }
    // Logging is off in SetUp, so no case may produce a line.
    EXPECT_TRUE(standin::MessageLines().empty());
}

// Both time bases are checked so that a failed read gives 0 whatever base was stored.
TEST_F(TimerHooksTest, AFailingCounterReadsAsZero)
{
    InstallTimeBase.qpcAtInstall.store(1);
    standin::FailPerformanceCounter(true);
    EXPECT_EQ(GameGetTickCount(), 0u);
    InstallTimeBase.qpcAtInstall.store(0);
    EXPECT_EQ(GameGetTickCount(), 0u);
}

// 2,500,000 µs is 25,000,000 counts, which is 2500 ms; one more millisecond gives 2501. A
// "GetTickCount -> N" line is written for each answer, and only while timerLogEnabled is set.
TEST_F(TimerHooksTest, EachAnswerIsLoggedOnlyWithLogTimerCalls)
{
    standin::AdvanceClockMicroseconds(2'500'000);
    EXPECT_EQ(GameGetTickCount(), 2500u);
    EXPECT_TRUE(standin::MessageLines().empty());

    timerLogEnabled.store(true);
    EXPECT_EQ(GameGetTickCount(), 2500u);
    standin::AdvanceClockMicroseconds(1'000);
    EXPECT_EQ(GameGetTickCount(), 2501u);
    EXPECT_EQ(standin::MessageLines(), (std::vector<std::string>{"GetTickCount -> 2500", "GetTickCount -> 2501"}));
}

// With logging off, 100 calls may not allocate at all; with logging on, even one call allocates,
// which shows the counter really sees the hook's work.
TEST_F(TimerHooksTest, TickCountAllocatesNothingWithLoggingOff)
{
    const int quiet = freshcoat_test::AllocationsDuring([] {
        for (int i = 0; i < 100; ++i)
            (void)TickCountHook();
    });
    EXPECT_EQ(quiet, 0);

    timerLogEnabled.store(true);
    EXPECT_GT(freshcoat_test::AllocationsDuring([] { (void)TickCountHook(); }), 0);
}

// A short sleep on the main thread waits on the counter: it returns at the
// first reading at or past start + ms, whatever step the counter moves by.
TEST_F(TimerHooksTest, ShortSleepsOnTheMainThreadSpinOnTheCounter)
{
    struct Case {
        DWORD milliseconds;
        std::uint64_t stepUs;
    };
    // The reading count is the wait divided by the step, rounded up. For {4, 300} the step is 3000
    // counts and the wait is 40,000, so 14 readings are needed because 13 reach only 39,000. The
    // test's own reading then lands at start + 45,000. For {2, 7} the step is 70 and 286 readings
    // are needed.
    const Case cases[] = {{4, 100}, {4, 300}, {1, 100}, {2, 7}, {3, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.milliseconds << " ms, step " << c.stepUs << " us");
        // SetUp runs again for each case so that the counter, the step and the hooks start fresh.
        SetUp();
        const std::uint64_t start = Counter();
        standin::SetCounterStepPerRead(c.stepUs);

        GameSleep(c.milliseconds);

        const std::uint64_t step = c.stepUs * kCountsPerMs / 1000;
        const std::uint64_t wait = c.milliseconds * kCountsPerMs;
        const std::uint64_t reads = (wait + step - 1) / step; // after the start reading
        // The test's own reading follows the hook's last one.
        EXPECT_EQ(Counter(), start + (reads + 1) * step);
        // An empty list means the system Sleep was never reached; the wait was spent only on the
        // counter.
        EXPECT_TRUE(standin::SleepCalls().empty());
    }
}

TEST_F(TimerHooksTest, OtherSleepsGoToTheSystem)
{
    struct Case {
        const char* name;
        DWORD milliseconds;
        bool otherThread;
        bool spinFix;
    };
    // Only a 1 to 4 ms sleep on the spin-fix thread with the fix on is spun. Every case here must
    // reach the system exactly once, with its own millisecond count unchanged, 0 included.
    const Case cases[] = {
        {"5 ms", 5, false, true},
        {"1 s", 1000, false, true},
        {"0 ms", 0, false, true},
        {"1 ms on another thread", 1, true, true},
        {"4 ms on another thread", 4, true, true},
        {"spin fix off", 4, false, false},
        {"spin fix off, 1 ms", 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        spinFixEnabled.store(c.spinFix);
        standin::SetCounterStepPerRead(100);
        if (c.otherThread) {
            // The other thread calls whatever the entry now holds directly, because GameSleep's
            // probe runs on the test thread; that thread's id differs from spinFixThreadId.
            const auto sleep = reinterpret_cast<void(WINAPI*)(DWORD)>(standin_game::ReadDword(SleepEntry()));
            // The lambda borrows c by reference, which holds because join waits before the loop
            // moves on.
            std::thread([&] { sleep(c.milliseconds); }).join();
        } else {
            GameSleep(c.milliseconds);
        }
        EXPECT_EQ(standin::SleepCalls(), std::vector<DWORD>{c.milliseconds});
    }
}

// With no previous Sleep, every duration returns at once: nothing reaches the system and even 1 or
// 4 ms does not spin.
TEST_F(TimerHooksTest, WithoutAPreviousSleepTheHookReturnsAtOnce)
{
    previousSleep = nullptr;
    standin::SetCounterStepPerRead(100);
    const std::uint64_t start = Counter();

    for (DWORD milliseconds : {0u, 1u, 4u, 5u})
        GameSleep(milliseconds);

    EXPECT_TRUE(standin::SleepCalls().empty());
    // One step of 100 µs is 1000 counts, so the counter moved only by the test's own final reading
    // after start.
    EXPECT_EQ(Counter(), start + 100 * kCountsPerMs / 1000); // only the test read the counter
}

// A spin needs a counter that moves and a processor to spare; without
// either the sleep is the system's.
TEST_F(TimerHooksTest, ShortSleepsGoToTheSystemWhenASpinCannotWork)
{
    struct Case {
        const char* name;
        void (*arrange)();
        bool spins;
    };
    // A process mask with one bit set, whichever bit it is, sends the sleep to the system. So do a
    // zero frequency, a failing counter and an unreadable affinity. Two bits, or the zero masks
    // named here as several processor groups, let the 2 ms sleep spin.
    const Case cases[] = {
        {"no frequency", [] { InstallTimeBase.qpcFrequency.store(0); }, false},
        {"failing counter", [] { standin::FailPerformanceCounter(true); }, false},
        {"one processor", [] { standin::SetAffinityMasks(0x1, 0xFF); }, false},
        {"one processor, not the first", [] { standin::SetAffinityMasks(0x4, 0xFF); }, false},
        {"affinity unreadable", [] { standin::FailNextGetProcessAffinityMask(); }, false},
        {"two processors", [] { standin::SetAffinityMasks(0x3, 0xFF); }, true},
        {"several processor groups", [] { standin::SetAffinityMasks(0, 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        standin::SetCounterStepPerRead(100);
        c.arrange();

        GameSleep(2);

        // A spun sleep leaves no system call; otherwise the system sees exactly one Sleep(2).
        EXPECT_EQ(standin::SleepCalls(), c.spins ? std::vector<DWORD>{} : std::vector<DWORD>{2});
    }
}

// The game's frame limiter calls Sleep(1) through its import entry until the
// frame is over: spun, every call keeps the limiter's stack and registers.
TEST_F(TimerHooksTest, TheGamesLimiterSleepsBySpinning)
{
    // At 50 µs per read the limiter's loop of Sleep(1) calls overshoots the frame end by little,
    // which is what the upper bound below relies on.
    standin::SetCounterStepPerRead(50);
    standin_game::RestartFrameClock();

    const std::uint32_t elapsed = standin_game::RunFrameLimiterStep();

    EXPECT_GE(elapsed, standin_game::kDefaultFrameDurationUs);
    // The frame must last at least its set duration and less than 1100 µs past it. A fault count
    // of 0 means the limiter's stack and registers came back as it left them across every spun
    // call.
    EXPECT_LT(elapsed, standin_game::kDefaultFrameDurationUs + 1100);
    EXPECT_TRUE(standin::SleepCalls().empty());
    EXPECT_EQ(standin_game::CallerFaults(), 0u);
}

} // namespace
