// Paced and stopped threads: a polling loop run one Sleep at a time in
// simulated time, and ended at a Sleep.

#include "testbed/win/standin_control.h"
#include "testbed/win/thread_pacing_control.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

struct Loop {
    std::atomic<int> passes{0};
    std::atomic<DWORD> lastTick{0};
    std::atomic<bool> unwound{false};
};

struct SetOnUnwind {
    std::atomic<bool>& flag;
    ~SetOnUnwind() { flag = true; }
};

// A worker that never returns: 50 ms passes, with a longer pause every
// third pass.
DWORD WINAPI Poller(LPVOID parameter)
{
    auto* loop = static_cast<Loop*>(parameter);
    SetOnUnwind guard{loop->unwound};
    for (;;) {
        loop->lastTick = GetTickCount();
        ++loop->passes;
        if (loop->passes % 3 == 0)
            Sleep(150);
        Sleep(50);
    }
}

class ThreadPacing : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }

    DWORD Start(Loop& loop)
    {
        DWORD id = 0;
        HANDLE thread = CreateThread(nullptr, 0, Poller, &loop, 0, &id);
        EXPECT_NE(thread, nullptr);
        CloseHandle(thread);
        return id;
    }
};

TEST_F(ThreadPacing, PacedThreadRunsOneSleepAtATimeInSimulatedTime)
{
    standin::PaceNewThreads(true);
    Loop loop;
    const DWORD start = GetTickCount();
    const DWORD id = Start(loop);

    DWORD slept = 0;
    ASSERT_TRUE(standin::WaitUntilParked(id, &slept));
    EXPECT_EQ(slept, 50u);
    EXPECT_EQ(loop.passes.load(), 1);
    EXPECT_EQ(GetTickCount(), start + 50) << "the clock moved by the Sleep before the thread parked";

    // The test may move the clock while the thread is parked; the thread's
    // next pass sees exactly that time.
    standin::AdvanceClockMicroseconds(7000);
    ASSERT_TRUE(standin::Step(id, &slept));
    EXPECT_EQ(slept, 50u);
    EXPECT_EQ(loop.passes.load(), 2);
    EXPECT_EQ(loop.lastTick.load(), start + 57);

    ASSERT_TRUE(standin::Step(id, &slept));
    EXPECT_EQ(slept, 150u);
    EXPECT_EQ(loop.passes.load(), 3);
    ASSERT_TRUE(standin::Step(id, &slept));
    EXPECT_EQ(slept, 50u);
    EXPECT_EQ(loop.passes.load(), 3) << "the second Sleep of the same pass";
    EXPECT_EQ(GetTickCount(), start + 57 + 50 + 150 + 50);

    standin::StopAtNextSleep(id);
    standin::JoinAllThreads();
    const auto threads = standin::Threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_TRUE(threads[0].finished);
    EXPECT_EQ(threads[0].exitCode, standin::kStoppedThreadExitCode);
    EXPECT_TRUE(loop.unwound.load()) << "the routine's frames were unwound";
    EXPECT_EQ(loop.passes.load(), 3);
}

TEST_F(ThreadPacing, ResetStopsParkedThreads)
{
    standin::PaceNewThreads(true);
    Loop loop;
    const DWORD id = Start(loop);
    ASSERT_TRUE(standin::WaitUntilParked(id));
    standin::Reset();   // would wait for ever if the paced thread were not stopped
    EXPECT_TRUE(loop.unwound.load());
    EXPECT_TRUE(standin::Threads().empty());

    // Pacing of new threads is off again after Reset.
    Loop free;
    const DWORD freeId = Start(free);
    EXPECT_FALSE(standin::WaitUntilParked(freeId));
    standin::StopAtNextSleep(freeId);
    standin::JoinAllThreads();
    EXPECT_TRUE(free.unwound.load());
}

TEST_F(ThreadPacing, UnpacedThreadCanBeStoppedAndARunningThreadPaced)
{
    Loop loop;
    const DWORD id = Start(loop);
    standin::StopAtNextSleep(id);
    standin::JoinAllThreads();
    EXPECT_TRUE(loop.unwound.load());
    ASSERT_EQ(standin::Threads().size(), 1u);
    EXPECT_EQ(standin::Threads()[0].exitCode, standin::kStoppedThreadExitCode);

    // A thread paced after it started parks at its next Sleep and then
    // moves one Sleep per release.
    Loop later;
    const DWORD laterId = Start(later);
    standin::PaceThread(laterId, true);
    DWORD slept = 0;
    ASSERT_TRUE(standin::WaitUntilParked(laterId, &slept));
    const int parkedAt = later.passes.load();
    ASSERT_TRUE(standin::Step(laterId));
    EXPECT_EQ(later.passes.load(), parkedAt + (slept == 150 ? 0 : 1));
    standin::PaceThread(laterId, false);
    standin::StopAtNextSleep(laterId);
    standin::JoinAllThreads();
    EXPECT_TRUE(later.unwound.load());
}

} // namespace
