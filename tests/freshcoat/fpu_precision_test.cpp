// The main thread's x87 precision, applied from the installer's thread: the
// test's own thread plays the main thread and waits for a worker to apply
// it, then reads its word with fnstcw.
#include "freshcoat/platform/fpu_precision.h"

#include "freshcoat/core/installer.h"
#include "freshcoat/core/startup_state.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/thread_context_control.h"
#include "tests/freshcoat/allocation_counting.h"
#include "tests/support/x87_control_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using standin::ThreadControlCall;

// The main thread's word before: round toward +infinity, 64-bit precision.
constexpr WORD kMainWord = 0x0B7F;
// The installer thread's own word: round toward zero, 24-bit precision.
constexpr WORD kInstallerWord = 0x0C7F;

// Builds the exact success line ApplyFpuPrecision is expected to log for a mode name, so tests
// compare whole lines rather than fragments.
std::string AppliedLine(const char* name)
{
    return std::string("Applied main-thread FPU precision mode: ") + name +
           " (startup only; game code may override it later)";
}

// Shared between a test and the worker running RunApply: the test fills mode before the thread
// starts and reads ownWordAfter only after joining it, so the wait is the only synchronisation
// needed.
struct InstallerRun {
    PrecisionMode mode = PrecisionMode::Unchanged;
    WORD ownWordAfter = 0;
};

DWORD WINAPI RunApply(LPVOID parameter)
{
    auto* run = static_cast<InstallerRun*>(parameter);
    // The worker loads a word different from kMainWord first, so if the change landed on the
    // calling thread instead of the main thread, ownWordAfter would no longer equal
    // kInstallerWord.
    LoadControlWord(kInstallerWord);
    ApplyFpuPrecision(run->mode);
    run->ownWordAfter = ControlWord();
    return 0;
}

class FpuPrecisionTest : public ::testing::Test {
protected:
    // Makes the test's own thread the main thread for ApplyFpuPrecision by storing its id in
    // mainThreadId. The real control word and the previous id are saved first so TearDown can put
    // them back, and kMainWord is loaded last so every test starts from the same word.
    void SetUp() override
    {
        standin::Reset();
        savedWord_ = ControlWord();
        savedMainThread_ = mainThreadId.load();
        mainThreadId.store(GetCurrentThreadId());
        LoadControlWord(kMainWord);
    }
    void TearDown() override
    {
        standin::Reset();
        mainThreadId.store(savedMainThread_);
        // Restores the saved word so a precision change made by a test does not leak into later
        // tests on this thread.
        LoadControlWord(savedWord_);
    }

    // Runs ApplyFpuPrecision on an installer-like thread while this thread
    // waits; returns this thread's word afterwards.
    WORD ApplyFromWorker(PrecisionMode mode, InstallerRun* run)
    {
        run->mode = mode;
        HANDLE worker = CreateThread(nullptr, 0, RunApply, run, 0, nullptr);
        EXPECT_NE(worker, nullptr);
        // This thread must be blocked here while the worker suspends it and rewrites its context;
        // the word is read only after the wait returns, when the rewritten context is live again.
        EXPECT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
        const WORD word = ControlWord();
        CloseHandle(worker);
        return word;
    }

    WORD savedWord_ = 0;
    DWORD savedMainThread_ = 0;
};

std::vector<ThreadControlCall> CallOrder()
{
    std::vector<ThreadControlCall> order;
    for (const auto& record : standin::ThreadControlCalls())
        order.push_back(record.call);
    return order;
}

// precisionBits is the value the 0x0300 field of the word must hold for the mode; name is the text
// the log line uses for it.
struct ModeCase {
    PrecisionMode mode;
    WORD precisionBits;
    const char* name;
};

const ModeCase kModes[] = {
    {PrecisionMode::Single, 0x0000, "single24"},
    {PrecisionMode::Double, 0x0200, "double53"},
    {PrecisionMode::Extended, 0x0300, "extended64"},
};

TEST_F(FpuPrecisionTest, TheMainThreadComputesWithTheNewPrecisionAndKeepsEveryOtherBit)
{
    for (const ModeCase& c : kModes) {
        SCOPED_TRACE(c.name);
        standin::Reset();
        LoadControlWord(kMainWord);
        InstallerRun run;
        // Only the 0x0300 field is replaced. For Double, 0x0B7F & ~0x0300 = 0x087F, then | 0x0200
        // = 0x0A7F. For Extended the result equals kMainWord, yet the full call sequence and the
        // success line are still expected.
        const WORD expected = static_cast<WORD>((kMainWord & ~0x0300) | c.precisionBits);

        EXPECT_EQ(ApplyFromWorker(c.mode, &run), expected);
        EXPECT_EQ(run.ownWordAfter, kInstallerWord);
        EXPECT_EQ(standin::MessageLines(), std::vector<std::string>{AppliedLine(c.name)});

        const auto calls = standin::ThreadControlCalls();
        ASSERT_EQ(CallOrder(), (std::vector<ThreadControlCall>{
                                   ThreadControlCall::Open, ThreadControlCall::Suspend,
                                   ThreadControlCall::GetContext, ThreadControlCall::SetContext,
                                   ThreadControlCall::Resume, ThreadControlCall::Close}));
        // Open targets this thread, the one stored in mainThreadId, not the worker that calls
        // ApplyFpuPrecision.
        EXPECT_EQ(calls[0].threadId, GetCurrentThreadId());
        EXPECT_EQ(calls[2].contextFlags, CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS);
        // Both images carry the new word, each built from its own old one.
        EXPECT_EQ(calls[3].contextFlags, CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS);
        // SetContext carries the same word in both the floating-point save area and the
        // extended-register area.
        EXPECT_EQ(calls[3].floatControlWord, expected);
        EXPECT_EQ(calls[3].extendedControlWord, expected);
        // Afterwards this thread is no longer suspended, and no thread handle is left open.
        EXPECT_EQ(standin::ThreadSuspendCount(GetCurrentThreadId()), 0u);
        EXPECT_EQ(standin::OpenThreadHandleCount(), 0);
    }
}

TEST_F(FpuPrecisionTest, UnchangedOrOutOfRangeModesDoNothing)
{
    // Each value is cast straight to PrecisionMode; none of them leads to a thread-control call, a
    // log line or a change to either thread's word.
    for (std::uint32_t value : {0u, 4u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        InstallerRun run;
        EXPECT_EQ(ApplyFromWorker(static_cast<PrecisionMode>(value), &run), kMainWord);
        EXPECT_EQ(run.ownWordAfter, kInstallerWord);
        EXPECT_TRUE(standin::MessageLines().empty());
        EXPECT_TRUE(standin::ThreadControlCalls().empty());
    }
}

TEST_F(FpuPrecisionTest, OnTheMainThreadItselfTheWordIsSetDirectly)
{
    for (const ModeCase& c : kModes) {
        SCOPED_TRACE(c.name);
        // Only the message lines are cleared, so the thread-control record accumulates over all
        // three modes and the single check after the loop covers each of them.
        standin::ClearMessageLines();
        LoadControlWord(kMainWord);
        // Called on the thread stored in mainThreadId, so no suspend or context round trip is
        // expected.
        ApplyFpuPrecision(c.mode);
        EXPECT_EQ(ControlWord(), static_cast<WORD>((kMainWord & ~0x0300) | c.precisionBits));
        EXPECT_EQ(standin::MessageLines(), std::vector<std::string>{AppliedLine(c.name)});
    }
    EXPECT_TRUE(standin::ThreadControlCalls().empty());
}

TEST_F(FpuPrecisionTest, AFailedCallChangesNothingResumesClosesAndSaysWhichCallFailed)
{
    struct FailureCase {
        ThreadControlCall call;
        DWORD error;
        const char* line;
        std::vector<ThreadControlCall> order;
    };
    using C = ThreadControlCall;
    // Each order shows the cleanup after its failing call. A failed Open leaves no handle and
    // nothing follows. A failed Suspend is closed but not resumed. In these cases, once the thread
    // is suspended, Resume and Close follow. gle is the decimal error code: ERROR_ACCESS_DENIED is
    // 5, ERROR_NOACCESS 998 and ERROR_INVALID_PARAMETER 87.
    const FailureCase cases[] = {
        {C::Open, ERROR_ACCESS_DENIED,
         "Failed to apply main-thread FPU precision mode: double53 (OpenThread failed, gle=5)", {C::Open}},
        {C::Suspend, ERROR_ACCESS_DENIED,
         "Failed to apply main-thread FPU precision mode: double53 (SuspendThread failed, gle=5)",
         {C::Open, C::Suspend, C::Close}},
        {C::GetContext, ERROR_NOACCESS,
         "Failed to apply main-thread FPU precision mode: double53 (GetThreadContext failed, gle=998)",
         {C::Open, C::Suspend, C::GetContext, C::Resume, C::Close}},
        {C::SetContext, ERROR_INVALID_PARAMETER,
         "Failed to apply main-thread FPU precision mode: double53 (SetThreadContext failed, gle=87)",
         {C::Open, C::Suspend, C::GetContext, C::SetContext, C::Resume, C::Close}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Reset per case clears the previous case's lines, calls and any unused failure setting.
        standin::Reset();
        standin::FailNextThreadControl(c.call, c.error);
        InstallerRun run;
        // The word stays kMainWord: a failure at any of these calls leaves the main thread's
        // precision as it was.
        EXPECT_EQ(ApplyFromWorker(PrecisionMode::Double, &run), kMainWord);
        EXPECT_EQ(run.ownWordAfter, kInstallerWord);
        EXPECT_EQ(standin::MessageLines(), std::vector<std::string>{c.line});
        EXPECT_EQ(CallOrder(), c.order);
        EXPECT_EQ(standin::ThreadSuspendCount(GetCurrentThreadId()), 0u);
        EXPECT_EQ(standin::OpenThreadHandleCount(), 0);
    }
}

// A context that comes back without its x87 state (both words 0) is not
// edited: written back, the word would unmask every exception.
TEST_F(FpuPrecisionTest, AContextWithoutX87StateIsNotWrittenBack)
{
    using C = ThreadControlCall;
    // With both control words zero in the returned context, the expected order has Resume straight
    // after GetContext and no SetContext.
    standin::EmptyNextThreadContext();
    InstallerRun run;
    EXPECT_EQ(ApplyFromWorker(PrecisionMode::Single, &run), kMainWord);
    EXPECT_EQ(standin::MessageLines(),
              std::vector<std::string>{"Failed to apply main-thread FPU precision mode: single24 "
                                       "(GetThreadContext returned no x87 control word)"});
    EXPECT_EQ(CallOrder(), (std::vector<C>{C::Open, C::Suspend, C::GetContext, C::Resume, C::Close}));
    EXPECT_EQ(standin::ThreadSuspendCount(GetCurrentThreadId()), 0u);
    EXPECT_EQ(standin::OpenThreadHandleCount(), 0);
}

// Exits at once, so its id then names no live thread; the next test uses it as a main thread that
// has already ended.
DWORD WINAPI EndAtOnce(LPVOID)
{
    return GetCurrentThreadId();
}

TEST_F(FpuPrecisionTest, AMainThreadThatIsGoneIsReportedAndNothingElseIsTouched)
{
    DWORD goneId = 0;
    HANDLE gone = CreateThread(nullptr, 0, EndAtOnce, nullptr, 0, &goneId);
    ASSERT_NE(gone, nullptr);
    ASSERT_EQ(WaitForSingleObject(gone, INFINITE), WAIT_OBJECT_0);
    CloseHandle(gone);
    mainThreadId.store(goneId);

    InstallerRun run;
    EXPECT_EQ(ApplyFromWorker(PrecisionMode::Single, &run), kMainWord);
    EXPECT_EQ(standin::MessageLines(),
              std::vector<std::string>{
                  "Failed to apply main-thread FPU precision mode: single24 (OpenThread failed, gle=87)"});
    EXPECT_EQ(CallOrder(), std::vector<ThreadControlCall>{ThreadControlCall::Open});
}

// A main thread that does not wait for the installer (it runs the game):
// here a spinning thread, so a failed resume leaves only it stopped.
struct GameThread {
    // ready tells the test the word is loaded, stop ends the spin, and endWord is the word the
    // thread holds when it stops, read only after joining it.
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    WORD endWord = 0;
};

DWORD WINAPI RunGame(LPVOID parameter)
{
    auto* game = static_cast<GameThread*>(parameter);
    // Loaded before ready is raised, so the context ApplyFpuPrecision reads already holds
    // kMainWord.
    LoadControlWord(kMainWord);
    game->ready = true;
    while (!game->stop.load())
        std::this_thread::yield();
    game->endWord = ControlWord();
    return 0;
}

TEST_F(FpuPrecisionTest, ARunningMainThreadGetsTheWordAndAFailedResumeIsReported)
{
    GameThread game;
    DWORD gameId = 0;
    HANDLE thread = CreateThread(nullptr, 0, RunGame, &game, 0, &gameId);
    ASSERT_NE(thread, nullptr);
    // Waiting for ready keeps the thread's own LoadControlWord from running after the context edit
    // and overwriting it.
    while (!game.ready)
        std::this_thread::yield();
    // From here this test thread plays the installer and calls ApplyFpuPrecision directly.
    mainThreadId.store(gameId);

    standin::FailNextThreadControl(ThreadControlCall::Resume, ERROR_INVALID_HANDLE);
    ApplyFpuPrecision(PrecisionMode::Single);
    EXPECT_EQ(standin::MessageLines(),
              std::vector<std::string>{
                  "Failed to apply main-thread FPU precision mode: single24 (ResumeThread failed, gle=6)"});
    // With only Resume failing, the thread stays suspended once, yet its handle is still closed.
    EXPECT_EQ(standin::ThreadSuspendCount(gameId), 1u);
    EXPECT_EQ(standin::OpenThreadHandleCount(), 0);

    HANDLE control = OpenThread(THREAD_SUSPEND_RESUME, FALSE, gameId);
    // ResumeThread returns the previous suspend count, 1, and the game thread runs again.
    EXPECT_EQ(ResumeThread(control), 1u); // lets it go
    CloseHandle(control);
    standin::ClearMessageLines();
    // A later apply still goes through after a failed resume.
    ApplyFpuPrecision(PrecisionMode::Double);
    EXPECT_EQ(standin::MessageLines(), std::vector<std::string>{AppliedLine("double53")});
    game.stop = true;
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    // Double's second call replaces the field left by Single's first: 0x087F & ~0x0300 | 0x0200 =
    // 0x0A7F.
    EXPECT_EQ(game.endWord, 0x0A7F);
    CloseHandle(thread);
}

// The installer's last row, run from its own thread as the installer does,
// hands PrecisionMode over.
DWORD WINAPI RunRow25(LPVOID parameter)
{
    LoadControlWord(kInstallerWord);
    // Rows are stored from kFirstTableStep on, so row n sits at index n - kFirstTableStep.
    InstallerSteps()[25 - kFirstTableStep].action(*static_cast<InstallContext*>(parameter));
    return 0;
}

TEST_F(FpuPrecisionTest, InstallerRowTwentyFiveIsGatedAndHandsPrecisionModeOver)
{
    const InstallerStep& row = InstallerSteps()[25 - kFirstTableStep];
    ASSERT_EQ(row.number, 25);
    // The row's gate is the EnableFpuPrecisionHook member of the settings.
    EXPECT_EQ(row.gate, &FreshcoatSettings::EnableFpuPrecisionHook);
    ASSERT_NE(row.action, nullptr);
    InstallContext context;
    // Only PrecisionMode is set; the word and line checked below show that the row passed it on.
    context.settings.PrecisionMode = PrecisionMode::Single;
    HANDLE installer = CreateThread(nullptr, 0, RunRow25, &context, 0, nullptr);
    ASSERT_NE(installer, nullptr);
    ASSERT_EQ(WaitForSingleObject(installer, INFINITE), WAIT_OBJECT_0);
    CloseHandle(installer);
    // 0x087F is kMainWord with the 0x0300 field cleared, Single's bits being 0x0000. This thread
    // is the main one from SetUp and waited for the installer thread.
    EXPECT_EQ(ControlWord(), 0x087F);
    EXPECT_EQ(standin::MessageLines(), std::vector<std::string>{AppliedLine("single24")});
}

std::uint64_t AllocationStamp()
{
    return static_cast<std::uint64_t>(freshcoat_test::AllocationsSoFar());
}

TEST_F(FpuPrecisionTest, NothingIsAllocatedWhileTheMainThreadIsSuspended)
{
    // Every path through the suspended stretch: all calls succeed, the
    // context cannot be read, the context cannot be written.
    struct PathCase {
        bool failOne;
        ThreadControlCall failing;
    };
    // The first entry's failing kind is unused, since failOne is false.
    const PathCase paths[] = {{false, ThreadControlCall::Open},
                              {true, ThreadControlCall::GetContext},
                              {true, ThreadControlCall::SetContext}};
    for (const PathCase& path : paths) {
        // Traces 0 for the path where every call succeeds, otherwise the failing call's enum
        // value.
        SCOPED_TRACE(static_cast<int>(path.failing) * path.failOne);
        standin::Reset();
        standin::SetThreadControlProbe(AllocationStamp);
        if (path.failOne)
            standin::FailNextThreadControl(path.failing, ERROR_INVALID_PARAMETER);
        InstallerRun run;
        const int total = freshcoat_test::AllocationsDuring([&] { ApplyFromWorker(PrecisionMode::Single, &run); });
        EXPECT_GT(total, 0); // counting was on: the line, composed after the resume
        const auto calls = standin::ThreadControlCalls();
        const standin::ThreadControlRecord* suspend = nullptr;
        const standin::ThreadControlRecord* resume = nullptr;
        for (const auto& record : calls) {
            if (record.call == ThreadControlCall::Suspend)
                suspend = &record;
            if (record.call == ThreadControlCall::Resume)
                resume = &record;
        }
        ASSERT_NE(suspend, nullptr);
        ASSERT_NE(resume, nullptr);
        // Equal stamps at Suspend and Resume mean nothing was allocated while the main thread was
        // suspended, on each of the three paths.
        EXPECT_EQ(suspend->probe, resume->probe);
    }
}

} // namespace
