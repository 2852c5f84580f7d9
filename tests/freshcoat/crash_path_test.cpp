// The crash path in a failing process: one dump writer at a time across
// threads, and neither heap memory nor any of Freshcoat's locks taken from
// entry to chain.
#include "freshcoat/core/crash_guard.h"
#include "freshcoat/input/direct_input_hooks.h"
#include "freshcoat/input/input_state.h"
#include "freshcoat/platform/early_event_buffer.h"
#include "freshcoat/profiler/startup_state.h"
#include "freshcoat/render/render_state.h"
#include "tests/freshcoat/allocation_counting.h"
#include "tests/freshcoat/crash_test_support.h"

#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

namespace {

using namespace crash_test;

// Holds the first dump writer inside MiniDumpWriteDump until released.
class HeldWriter {
public:
    HeldWriter()
    {
        standin::SetMiniDumpWriteHook([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            ++entered_;
            changed_.notify_all();
            if (entered_ == 1)
                changed_.wait(lock, [this] { return released_; });
        });
    }
    ~HeldWriter() { standin::SetMiniDumpWriteHook(nullptr); }

    void WaitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return entered_ >= 1; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    int Entered()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
};

class CrashPathTest : public CrashTest {
protected:
    void SetUp() override
    {
        CrashTest::SetUp();
        SetUnhandledExceptionFilter(&CountingFilter::Filter);
        InstallCrashHandling(kFreshcoat);
    }
};

// A second crashing thread waits while the first writes, then writes its
// own dump: the two never write at once.
TEST_F(CrashPathTest, SecondThreadWaitsForTheWriterThenWritesItsOwn)
{
    standin::SetClockMode(standin::ClockMode::Real);
    HeldWriter writer;
    AccessViolation first;
    AccessViolation second;
    std::atomic<DWORD> firstThread{0};
    std::atomic<DWORD> secondThread{0};

    std::thread one([&] {
        firstThread.store(GetCurrentThreadId());
        CrashFilter(&first.pointers);
    });
    writer.WaitUntilHeld();
    std::atomic<bool> secondDone{false};
    std::thread two([&] {
        secondThread.store(GetCurrentThreadId());
        CrashFilter(&second.pointers);
        secondDone.store(true);
    });
    // The second thread is waiting once it sleeps; the writer is still held.
    while (standin::SleepCalls().empty() && writer.Entered() < 2 && !secondDone.load())
        std::this_thread::yield();
    EXPECT_FALSE(secondDone.load());
    EXPECT_EQ(writer.Entered(), 1);
    writer.Release();
    one.join();
    two.join();

    const std::vector<standin::MiniDumpCall> calls = standin::MiniDumpCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].callingThread, firstThread.load());
    EXPECT_EQ(calls[1].callingThread, secondThread.load());
    EXPECT_EQ(calls[1].exceptionParam.ExceptionPointers, &second.pointers);
    // The last crash's dump is the one left.
    const std::optional<standin::MiniDumpContents> dump = standin::ReadMiniDump(DumpFile());
    ASSERT_TRUE(dump.has_value());
    EXPECT_EQ(dump->exceptionThreadId, secondThread.load());
    EXPECT_EQ(CountingFilter::calls.load(), 2);
    EXPECT_EQ(standin::MessageLines(),
              std::vector<std::string>(2, DumpLine("Unhandled exception")));
}

// A writer that never finishes holds a second thread for the bounded wait
// only: it then goes on to its chain without a dump.
TEST_F(CrashPathTest, SecondThreadGivesUpAfterTheBoundedWait)
{
    HeldWriter writer;   // the simulated clock: each Sleep(1) moves it on 1 ms
    AccessViolation first;
    AccessViolation second;
    std::thread one([&] { CrashFilter(&first.pointers); });
    writer.WaitUntilHeld();

    std::atomic<LONG> answer{0};
    std::atomic<DWORD> secondThread{0};
    std::thread two([&] {
        secondThread.store(GetCurrentThreadId());
        answer.store(CrashFilter(&second.pointers));
    });
    two.join();

    EXPECT_EQ(writer.Entered(), 1);
    EXPECT_EQ(answer.load(), CountingFilter::kAnswer);
    EXPECT_EQ(CountingFilter::calls.load(), 1);
    EXPECT_EQ(CountingFilter::lastThread.load(), secondThread.load());
    EXPECT_TRUE(standin::MessageLines().empty());
    const std::vector<DWORD> sleeps = standin::SleepCalls();
    EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), DWORD{0}), kDumpWriterWaitMs);

    writer.Release();
    one.join();
    EXPECT_EQ(standin::MiniDumpCalls().size(), 1u);
    EXPECT_EQ(CountingFilter::calls.load(), 2);
}

// Every handler from entry to chain, dump written or failed, allocates
// nothing (the chain end is the test's own counting filter; the test bed's
// record of the line handed on is the stand-in's, not counted).
TEST_F(CrashPathTest, NoHeapMemoryFromEntryToChain)
{
    FreshProcess();
    standin::SetRuntimeHandlers("msvcrt.dll", &PreviousRuntimeHandlers::InvalidParameter,
                                &PreviousRuntimeHandlers::Purecall);
    SetUnhandledExceptionFilter(&CountingFilter::Filter);
    InstallCrashHandling(kFreshcoat);
    static AccessViolation crash;
    struct Case {
        const char* name;
        bool writerFails;
        void (*event)();
        std::string line;
    };
    const Case cases[] = {
        {"unhandled exception", false, [] { CrashFilter(&crash.pointers); },
         DumpLine("Unhandled exception")},
        {"unhandled exception, writer fails", true, [] { CrashFilter(&crash.pointers); },
         "Unhandled exception: MiniDumpWriteDump failed"},
        {"purecall", false, [] { PurecallHandler(); }, DumpLine("CRT purecall")},
        {"invalid parameter", false,
         [] { InvalidParameterHandler(nullptr, nullptr, nullptr, 0, 0); },
         DumpLine("CRT invalid parameter")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::ClearMessageLines();
        if (c.writerFails)
            standin::FailNextMiniDumpWriteDump();
        EXPECT_EQ(freshcoat_test::AllocationsDuring(c.event), 0);
        EXPECT_EQ(standin::MessageLines(), std::vector<std::string>{c.line});
    }
    EXPECT_EQ(CountingFilter::calls.load(), 2);
    EXPECT_EQ(PreviousRuntimeHandlers::purecallCalls.load(), 1);
    EXPECT_EQ(PreviousRuntimeHandlers::invalidParameterCalls.load(), 1);
}

// Another thread holds Freshcoat's locks, as a game thread stopped inside
// a hook may when the game fails; the crash path still runs to its chain.
// (A path that took one of them would never return here.) The setter-cache
// lock is private to its file; the crash path calls nothing of the audio
// code that could take it.
TEST_F(CrashPathTest, CompletesWhileAnotherThreadHoldsFreshcoatsLocks)
{
    SRWLOCK* const locks[] = {&earlyEventBuffer.lock, &startupProfiler.profilerLock, &inputLock,
                              &directInputHookLock, &renderHookLock};
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool done = false;
    std::thread holder([&] {
        for (SRWLOCK* lock : locks)
            AcquireSRWLockExclusive(lock);
        std::unique_lock<std::mutex> guard(mutex);
        held = true;
        changed.notify_all();
        changed.wait(guard, [&] { return done; });
        for (SRWLOCK* lock : locks)
            ReleaseSRWLockExclusive(lock);
    });
    {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return held; });
    }

    AccessViolation crash;
    EXPECT_EQ(CrashFilter(&crash.pointers), CountingFilter::kAnswer);
    PurecallHandler();
    InvalidParameterHandler(nullptr, nullptr, nullptr, 0, 0);

    {
        std::lock_guard<std::mutex> guard(mutex);
        done = true;
        changed.notify_all();
    }
    holder.join();
    EXPECT_EQ(standin::MiniDumpCalls().size(), 3u);
    EXPECT_EQ(CountingFilter::calls.load(), 1);
}

} // namespace
