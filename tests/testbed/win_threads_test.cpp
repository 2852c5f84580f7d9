// CreateThread, handles and exit codes in the stand-in Windows layer.

#include "testbed/win/standin_control.h"
#include "tests/testbed/convention_cases.h"

#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include <atomic>
#include <functional>

namespace {

struct Work {
    std::atomic<bool> release{true};
    std::atomic<DWORD> seenId{0};
    DWORD exitCode = 0;
};

DWORD WINAPI Routine(LPVOID parameter)
{
    auto* work = static_cast<Work*>(parameter);
    work->seenId = GetCurrentThreadId();
    SetLastError(ERROR_ACCESS_DENIED); // this thread's own last error
    // Spins only while release is false; tests that keep the default true return at once.
    while (!work->release)
        Sleep(1);
    return work->exitCode;
}

class Threads : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }
};

TEST_F(Threads, ExitCodesReachTheHandleOwner)
{
    Work work;
    work.exitCode = 42;
    DWORD id = 0;
    // Cleared here and checked after the wait: Routine set ERROR_ACCESS_DENIED on its own thread,
    // so a 0 here shows the last error is kept per thread.
    SetLastError(0);
    HANDLE thread = CreateThread(nullptr, 0, Routine, &work, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(work.seenId.load(), id);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(CloseHandle(thread));
    // A second close of the same handle is refused, and the error is ERROR_INVALID_HANDLE.
    EXPECT_FALSE(CloseHandle(thread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Threads, ClosingTheHandleLeavesTheThreadRunning)
{
    Work work;
    // Holds Routine in its sleep loop, so the handle is closed while the thread still runs.
    work.release = false;
    work.exitCode = 7;
    HANDLE thread = CreateThread(nullptr, 0, Routine, &work, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(CloseHandle(thread));
    DWORD code = 0;
    // Once closed, the handle no longer answers even though the thread has not ended.
    EXPECT_FALSE(GetExitCodeThread(thread, &code));
    work.release = true;
    standin::JoinAllThreads();
    const auto records = standin::Threads();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].finished);
    EXPECT_TRUE(records[0].handleClosed);
    EXPECT_EQ(records[0].exitCode, 7u);
    EXPECT_EQ(records[0].id, work.seenId.load());
}

TEST_F(Threads, ArmedFailureRefusesOneThread)
{
    Work work;
    // Arms one failure: only the next CreateThread is refused, and it leaves no thread record.
    standin::FailNextCreateThread();
    SetLastError(0);
    EXPECT_EQ(CreateThread(nullptr, 0, Routine, &work, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(standin::Threads().empty());
    HANDLE thread = CreateThread(nullptr, 0, Routine, &work, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    standin::JoinAllThreads();
    CloseHandle(thread);
}

TEST_F(Threads, NewThreadsWaitForTheLoaderLock)
{
    Work work;
    work.exitCode = 3;
    standin::EnterLoaderLock();
    EXPECT_TRUE(standin::LoaderLockHeldByThisThread());
    HANDLE thread = CreateThread(nullptr, 0, Routine, &work, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // It cannot finish while the lock is held, however long we wait.
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    // seenId still 0 shows Routine has not started at all, not merely that it is still running.
    EXPECT_EQ(work.seenId.load(), 0u);
    standin::LeaveLoaderLock();
    EXPECT_FALSE(standin::LoaderLockHeldByThisThread());
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
}

} // namespace

namespace {

// The generated routine stores ESP here on entry, when ESP points at the return address, so ESP +
// 4 is the stack pointer just before the call. It is a global so the code can store to its
// absolute address.
std::uint32_t startEntryEsp = 0;

// The start routine is called stdcall, and what it gives back is looked
// at: each case is a routine of a few instructions.
TEST_F(Threads, StartRoutineIsCheckedForWhatItGivesBack)
{
    using namespace Xbyak::util;
    struct Case {
        const char* name;
        std::function<void(Xbyak::CodeGenerator&)> body;   // before the return
        // True emits ret 4, removing the one 4-byte argument as stdcall requires; false emits a
        // plain ret that leaves it on the stack.
        bool popsArgument;
        bool broken;
    };
    std::vector<Case> cases = {
        {"keeps everything", [](Xbyak::CodeGenerator&) {}, true, false},
        {"argument left on the stack", [](Xbyak::CodeGenerator&) {}, false, true},
        {"argument left and EBP pointed elsewhere", [](Xbyak::CodeGenerator& c) { c.mov(c.ebp, c.esp); }, false, true},
    };
    // Each register-losing entry pops its argument properly yet is still expected to be reported
    // as broken.
    for (const convention_test::RegisterLoss& loss : convention_test::kRegisterLosses)
        cases.push_back({loss.name, loss.emit, true, true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Reset();
        // 64 bytes of buffer for one case's few instructions.
        Xbyak::CodeGenerator code(64);
        code.mov(ptr[reinterpret_cast<std::uintptr_t>(&startEntryEsp)], esp);
        c.body(code);
        code.mov(eax, ptr[esp + 4]);   // the parameter is the exit code
        if (c.popsArgument)
            code.ret(4);
        else
            code.ret();
        // Cleared so the alignment check reads the value stored by this case's routine.
        startEntryEsp = 0;
        HANDLE thread = CreateThread(nullptr, 0, code.getCode<LPTHREAD_START_ROUTINE>(),
                                     reinterpret_cast<LPVOID>(std::uintptr_t{77}), 0, nullptr);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
        DWORD exitCode = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
        // 77 was passed as the parameter and copied into EAX by the routine, so it comes back as
        // the exit code.
        EXPECT_EQ(exitCode, 77u);
        const auto threads = standin::Threads();
        ASSERT_EQ(threads.size(), 1u);
        EXPECT_EQ(threads[0].conventionBroken, c.broken);
        // As on Windows: 4-byte aligned at the call, and here never 16.
        EXPECT_NE((startEntryEsp + 4) % 16, 0u);
        CloseHandle(thread);
    }
}

} // namespace
