// OpenThread, SuspendThread, ResumeThread and Get/SetThreadContext in the
// stand-in Windows layer: they really stop another thread and change the x87
// control word it computes with.

#include "testbed/win/standin_control.h"
#include "testbed/win/thread_context_control.h"
#include "tests/support/x87_control_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

using standin::ThreadControlCall;

// Every access right these tests check; a handle opened with it may suspend, resume, and read or
// write the float context.
constexpr DWORD kAllControl =
    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION;
// The DWORD that SuspendThread and ResumeThread return on failure, (DWORD)-1.
constexpr DWORD kFailed = 0xFFFFFFFFul;

// Round toward +infinity, 64-bit precision, every exception masked.
constexpr WORD kStartWord = 0x0B7F;

// A thread that keeps pi on its x87 stack while it spins, so a suspension
// that lost any of its x87 state shows.
struct Spinner {
    // ready is set only after the start word and pi are loaded, so the test never suspends the
    // thread before its x87 state is in place.
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    // Counts passes of the spin loop; while the thread is suspended, this count must stay still.
    std::atomic<unsigned> loops{0};
    // endWord and held are written after the loop ends and are read only once StopSpinner has
    // waited for the thread.
    WORD endWord = 0;
    double held = 0;
};

// Loads kStartWord, pushes pi, spins until stop, then pops pi to a double. The pop rounds under
// whatever control word is in force at that moment, and the word is recorded, so a word changed
// through SetThreadContext during a suspension shows in both results.
DWORD WINAPI Spin(LPVOID parameter)
{
    auto* spinner = static_cast<Spinner*>(parameter);
    LoadControlWord(kStartWord);
    asm volatile("fldpi");
    spinner->ready = true;
    // The loop does no floating-point work, so the register holding pi is untouched between the
    // push and the pop.
    while (!spinner->stop.load())
        spinner->loops.fetch_add(1);
    double held = 0;
    asm volatile("fstpl %0" : "=m"(held));
    spinner->held = held;
    spinner->endWord = ControlWord();
    return 0;
}

// Saves the test thread's control word in SetUp and restores it in TearDown, because one test
// changes it. TearDown sets stop before Reset so that Reset, which waits for threads, does not
// wait on a spinner that loops for ever.
class ThreadContexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        savedWord_ = ControlWord();
    }
    void TearDown() override
    {
        spinner_.stop = true;
        standin::Reset();
        LoadControlWord(savedWord_);
    }

    // Starts the spinner and returns its id once it runs.
    DWORD StartSpinner()
    {
        DWORD id = 0;
        // Spin receives the fixture's spinner_; the handle is kept so that StopSpinner can wait on
        // it.
        HANDLE thread = CreateThread(nullptr, 0, Spin, &spinner_, 0, &id);
        EXPECT_NE(thread, nullptr);
        // Yields until Spin sets ready, so callers get the id of a thread whose x87 state is
        // already loaded.
        while (!spinner_.ready)
            std::this_thread::yield();
        threadHandle_ = thread;
        return id;
    }

    void StopSpinner()
    {
        spinner_.stop = true;
        // Waiting for the thread to end ensures endWord and held are written before the test reads
        // them.
        EXPECT_EQ(WaitForSingleObject(threadHandle_, INFINITE), WAIT_OBJECT_0);
    }

    Spinner spinner_;
    HANDLE threadHandle_ = nullptr;
    WORD savedWord_ = 0;
};

// Zero-fills the CONTEXT and sets only ContextFlags, so any field a Set reads but the test leaves
// unset is zero rather than stack garbage.
CONTEXT FloatContext(DWORD flags)
{
    CONTEXT context;
    std::memset(&context, 0, sizeof context);
    context.ContextFlags = flags;
    return context;
}

// The first two bytes of the FXSAVE image in ExtendedRegisters hold the control word; memcpy reads
// them without an aliasing cast.
WORD ExtendedWord(const CONTEXT& context)
{
    WORD word = 0;
    std::memcpy(&word, context.ExtendedRegisters, sizeof word);
    return word;
}

TEST_F(ThreadContexts, SetContextChangesTheSuspendedThreadsWordAndKeepsItsX87State)
{
    const DWORD id = StartSpinner();
    HANDLE thread = OpenThread(kAllControl, FALSE, id);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(SuspendThread(thread), 0u);

    CONTEXT context = FloatContext(CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS);
    ASSERT_TRUE(GetThreadContext(thread, &context));
    EXPECT_EQ(context.FloatSave.ControlWord & 0xFFFF, kStartWord);
    EXPECT_EQ(ExtendedWord(context), kStartWord);
    // pi sits in one register: the full tag word marks seven empty, the
    // abridged one (byte 4 of the image) one valid.
    EXPECT_EQ(context.ExtendedRegisters[4] & 0xFF, 1u << ((context.FloatSave.StatusWord >> 11) & 7));

    // Worked: 0x0B7F & ~0x0300 clears the precision bits, giving 0x087F; | 0x0200 sets them to
    // 53-bit, giving 0x0A7F. The rounding bits stay at round up.
    const WORD wanted = (kStartWord & ~0x0300) | 0x0200; // 53-bit
    context.FloatSave.ControlWord = wanted;
    // Both the FloatSave word and the image are set, so the thread gets wanted whichever copy Set
    // takes.
    std::memcpy(context.ExtendedRegisters, &wanted, sizeof wanted);
    ASSERT_TRUE(SetThreadContext(thread, &context));
    // ResumeThread returns the count from before it decrements, so 1 means this was the only
    // suspension.
    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_TRUE(CloseHandle(thread));

    StopSpinner();
    EXPECT_EQ(spinner_.endWord, wanted);
    // fldpi's 64-bit pi, stored rounding upward as the thread's word says.
    EXPECT_EQ(spinner_.held, std::nextafter(3.141592653589793, 4.0));
}

// Each case first sets kStartWord through FloatSave, then puts kFromFloat in FloatSave and
// kFromExtended in the image, and reads back which one took. With neither float group named
// (CONTEXT_i386 alone), the word stays kStartWord.
TEST_F(ThreadContexts, SetTakesTheExtendedImageWhenGivenElseTheFloatingPointArea)
{
    struct Case {
        DWORD flags;
        WORD expected;
    };
    constexpr WORD kFromFloat = 0x007F;    // 24-bit, round to nearest
    constexpr WORD kFromExtended = 0x027F; // 53-bit, round to nearest
    const Case cases[] = {
        {CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS, kFromExtended},
        {CONTEXT_EXTENDED_REGISTERS, kFromExtended},
        {CONTEXT_FLOATING_POINT, kFromFloat},
        {CONTEXT_i386, kStartWord},
    };
    const DWORD id = StartSpinner();
    HANDLE thread = OpenThread(kAllControl, FALSE, id);
    ASSERT_NE(thread, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // Each pass suspends from 0 and resumes back to 1, so the thread runs between cases and
        // every case starts at the same suspend count.
        ASSERT_EQ(SuspendThread(thread), 0u);
        // Writing the start word first means a case that changes nothing reads kStartWord, not the
        // word left by the previous case.
        CONTEXT reset = FloatContext(CONTEXT_FLOATING_POINT);
        reset.FloatSave.ControlWord = kStartWord;
        ASSERT_TRUE(SetThreadContext(thread, &reset));
        CONTEXT context = FloatContext(c.flags);
        context.FloatSave.ControlWord = kFromFloat;
        std::memcpy(context.ExtendedRegisters, &kFromExtended, sizeof kFromExtended);
        ASSERT_TRUE(SetThreadContext(thread, &context));
        CONTEXT read = FloatContext(CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS);
        ASSERT_TRUE(GetThreadContext(thread, &read));
        EXPECT_EQ(read.FloatSave.ControlWord & 0xFFFF, c.expected);
        // Get is expected to report the same word in both copies, whichever copy Set used.
        EXPECT_EQ(ExtendedWord(read), c.expected);
        ASSERT_EQ(ResumeThread(thread), 1u);
    }
    CloseHandle(thread);
    StopSpinner();
    EXPECT_EQ(spinner_.endWord, kStartWord);
}

// Two suspends return 0 and then 1 (the counts before each call). The spin counter must not move
// until the resumes bring the count back to zero, and a resume on a thread that is not suspended
// returns 0.
TEST_F(ThreadContexts, SuspendCountsNestAndTheThreadRunsOnlyAtZero)
{
    const DWORD id = StartSpinner();
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(SuspendThread(thread), 0u);
    EXPECT_EQ(SuspendThread(thread), 1u);
    EXPECT_EQ(standin::ThreadSuspendCount(id), 2u);
    // stoppedAt is read after the suspends return, so any later change would mean the thread ran
    // while suspended.
    const unsigned stoppedAt = spinner_.loops.load();
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_EQ(spinner_.loops.load(), stoppedAt);
    EXPECT_EQ(ResumeThread(thread), 2u);
    for (int i = 0; i < 1000; ++i)
        std::this_thread::yield();
    EXPECT_EQ(spinner_.loops.load(), stoppedAt);
    EXPECT_EQ(ResumeThread(thread), 1u);
    // Waits for at least one more spin, which shows the thread runs again at count zero; this wait
    // would hang if it did not.
    while (spinner_.loops.load() == stoppedAt)
        std::this_thread::yield();
    EXPECT_EQ(ResumeThread(thread), 0u); // not suspended: nothing to undo
    EXPECT_EQ(standin::ThreadSuspendCount(id), 0u);
    EXPECT_TRUE(CloseHandle(thread));
}

// As the expectations show, suspend and resume need THREAD_SUSPEND_RESUME. GetThreadContext fails
// without THREAD_GET_CONTEXT, and also on reader, which has that right but lacks
// THREAD_QUERY_INFORMATION. Each refusal reports ERROR_ACCESS_DENIED.
TEST_F(ThreadContexts, EachCallNeedsItsAccessRights)
{
    const DWORD id = StartSpinner();
    HANDLE bare = OpenThread(THREAD_TERMINATE, FALSE, id);
    HANDLE controller = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
    HANDLE reader = OpenThread(THREAD_GET_CONTEXT, FALSE, id); // no query right
    ASSERT_NE(bare, nullptr);
    ASSERT_NE(controller, nullptr);
    ASSERT_NE(reader, nullptr);
    CONTEXT context = FloatContext(CONTEXT_FLOATING_POINT);

    SetLastError(0);
    EXPECT_EQ(SuspendThread(bare), kFailed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The thread is suspended through controller first, so the context calls below fail for lack
    // of rights, not because the thread is running.
    ASSERT_EQ(SuspendThread(controller), 0u);
    SetLastError(0);
    EXPECT_EQ(ResumeThread(bare), kFailed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetLastError(0);
    EXPECT_FALSE(GetThreadContext(controller, &context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetLastError(0);
    EXPECT_FALSE(GetThreadContext(reader, &context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SetLastError(0);
    EXPECT_FALSE(SetThreadContext(reader, &context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Only controller's suspend took effect, so the count is 1 and a single resume undoes it.
    EXPECT_EQ(standin::ThreadSuspendCount(id), 1u);
    EXPECT_EQ(ResumeThread(controller), 1u);
    for (HANDLE handle : {bare, controller, reader})
        EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(ThreadContexts, UnknownAndEndedThreadsCannotBeOpened)
{
    SetLastError(0);
    // An id that matches no known thread gives a null handle with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(OpenThread(kAllControl, FALSE, 0x7FFFFFF0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    const DWORD id = StartSpinner();
    HANDLE early = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
    ASSERT_NE(early, nullptr);
    // StopSpinner waits for the thread to end; after that, opening it by id fails just as for an
    // unknown id.
    StopSpinner();
    SetLastError(0);
    EXPECT_EQ(OpenThread(kAllControl, FALSE, id), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A handle opened before the end stays valid but cannot stop a thread
    // that is gone.
    SetLastError(0);
    EXPECT_EQ(SuspendThread(early), kFailed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(early));
}

// Context calls on a running thread give ERROR_INVALID_PARAMETER. On a suspended thread, flags
// naming the control, integer, full or debug groups give ERROR_NOT_SUPPORTED, even when combined
// with CONTEXT_FLOATING_POINT.
TEST_F(ThreadContexts, ContextCallsNeedASuspendedThreadAFloatGroupAndAContext)
{
    const DWORD id = StartSpinner();
    HANDLE thread = OpenThread(kAllControl, FALSE, id);
    ASSERT_NE(thread, nullptr);
    CONTEXT context = FloatContext(CONTEXT_FLOATING_POINT);
    SetLastError(0);
    EXPECT_FALSE(GetThreadContext(thread, &context)); // running
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_FALSE(SetThreadContext(thread, &context));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    ASSERT_EQ(SuspendThread(thread), 0u);
    for (DWORD flags : {CONTEXT_CONTROL, CONTEXT_INTEGER, CONTEXT_FULL | CONTEXT_FLOATING_POINT,
                        CONTEXT_DEBUG_REGISTERS}) {
        SCOPED_TRACE(flags);
        CONTEXT other = FloatContext(flags);
        // A changed word rides along, so a Set that wrongly succeeded would show in the spinner's
        // end word checked below.
        other.FloatSave.ControlWord = 0x007F;
        SetLastError(0);
        EXPECT_FALSE(GetThreadContext(thread, &other));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        SetLastError(0);
        EXPECT_FALSE(SetThreadContext(thread, &other));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    }
    SetLastError(0);
    // A null CONTEXT pointer gives ERROR_NOACCESS.
    EXPECT_FALSE(GetThreadContext(thread, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    EXPECT_EQ(ResumeThread(thread), 1u);
    CloseHandle(thread);
    StopSpinner();
    EXPECT_EQ(spinner_.endWord, kStartWord);
}

TEST_F(ThreadContexts, TheCallingThreadCannotSuspendItself)
{
    // Opening the caller's own id succeeds; only the suspend is refused.
    HANDLE self = OpenThread(kAllControl, FALSE, GetCurrentThreadId());
    ASSERT_NE(self, nullptr);
    SetLastError(0);
    EXPECT_EQ(SuspendThread(self), kFailed);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(CloseHandle(self));
}

// Runs one of each call through a single handle and checks the record. It must hold six entries in
// call order, each with this thread id and handle, plus the access mask on Open, the words Get
// read and the flags and words passed to Set. The second Close fails and adds no entry.
TEST_F(ThreadContexts, HandlesCloseOnceAndEveryCallIsRecordedInOrder)
{
    const DWORD id = StartSpinner();
    HANDLE thread = OpenThread(kAllControl, FALSE, id);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(standin::OpenThreadHandleCount(), 1);
    ASSERT_EQ(SuspendThread(thread), 0u);
    CONTEXT context = FloatContext(CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS);
    ASSERT_TRUE(GetThreadContext(thread, &context));
    // FloatSave and the image get different words, so the record shows each one was captured on
    // its own; the spinner ends with the image's word, the copy Set takes when extended registers
    // are named.
    context.FloatSave.ControlWord = 0x0A7F;
    const WORD extended = 0x027F;
    std::memcpy(context.ExtendedRegisters, &extended, sizeof extended);
    ASSERT_TRUE(SetThreadContext(thread, &context));
    ASSERT_EQ(ResumeThread(thread), 1u);
    EXPECT_TRUE(CloseHandle(thread));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(thread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(standin::OpenThreadHandleCount(), 0);

    const auto calls = standin::ThreadControlCalls();
    ASSERT_EQ(calls.size(), 6u);
    const ThreadControlCall order[] = {ThreadControlCall::Open,       ThreadControlCall::Suspend,
                                       ThreadControlCall::GetContext, ThreadControlCall::SetContext,
                                       ThreadControlCall::Resume,     ThreadControlCall::Close};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].call, order[i]) << i;
        EXPECT_EQ(calls[i].threadId, id) << i;
        EXPECT_EQ(calls[i].handle, thread) << i;
    }
    EXPECT_EQ(calls[0].access, kAllControl);
    EXPECT_EQ(calls[2].floatControlWord, kStartWord);
    EXPECT_EQ(calls[2].extendedControlWord, kStartWord);
    EXPECT_EQ(calls[3].contextFlags, CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS);
    EXPECT_EQ(calls[3].floatControlWord, 0x0A7F);
    EXPECT_EQ(calls[3].extendedControlWord, 0x027F);
    StopSpinner();
    EXPECT_EQ(spinner_.endWord, 0x027F);
}

// Each kind of call is armed to fail in turn. The armed call returns its failure value and error,
// and state is left as it was: no handle after a failed Open, count 0 after a failed Suspend,
// count 1 after a failed Resume, and the handle still open after a failed Close.
TEST_F(ThreadContexts, AnArmedFailureFailsTheNextCallOfItsKindAndChangesNothing)
{
    struct Case {
        ThreadControlCall call;
        DWORD error;
    };
    const Case cases[] = {
        {ThreadControlCall::Open, ERROR_ACCESS_DENIED},       {ThreadControlCall::Suspend, ERROR_ACCESS_DENIED},
        {ThreadControlCall::GetContext, ERROR_NOACCESS},      {ThreadControlCall::SetContext, ERROR_INVALID_PARAMETER},
        {ThreadControlCall::Resume, ERROR_INVALID_HANDLE},    {ThreadControlCall::Close, ERROR_INVALID_HANDLE},
    };
    const DWORD id = StartSpinner();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.call));
        standin::FailNextThreadControl(c.call, c.error);
        SetLastError(0);
        HANDLE thread = OpenThread(kAllControl, FALSE, id);
        // A failed Open leaves nothing to suspend or close, so the rest of the pass is skipped.
        if (c.call == ThreadControlCall::Open) {
            EXPECT_EQ(thread, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(standin::OpenThreadHandleCount(), 0);
            continue;
        }
        ASSERT_NE(thread, nullptr);
        const DWORD suspended = SuspendThread(thread);
        if (c.call == ThreadControlCall::Suspend) {
            EXPECT_EQ(suspended, kFailed);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(standin::ThreadSuspendCount(id), 0u);
        } else {
            ASSERT_EQ(suspended, 0u);
            CONTEXT context = FloatContext(CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS);
            const BOOL got = GetThreadContext(thread, &context);
            EXPECT_EQ(got, c.call == ThreadControlCall::GetContext ? FALSE : TRUE);
            if (c.call == ThreadControlCall::GetContext) {
                EXPECT_EQ(GetLastError(), c.error);
            }
            CONTEXT change = FloatContext(CONTEXT_FLOATING_POINT);
            change.FloatSave.ControlWord = 0x007F;
            const BOOL set = SetThreadContext(thread, &change);
            EXPECT_EQ(set, c.call == ThreadControlCall::SetContext ? FALSE : TRUE);
            if (c.call == ThreadControlCall::SetContext) {
                EXPECT_EQ(GetLastError(), c.error);
            }
            // Put the start word back for the next case.
            change.FloatSave.ControlWord = kStartWord;
            // This Set is not armed, so it succeeds even in the SetContext case, and the spinner
            // can end with kStartWord.
            ASSERT_TRUE(SetThreadContext(thread, &change));
            const DWORD resumed = ResumeThread(thread);
            if (c.call == ThreadControlCall::Resume) {
                EXPECT_EQ(resumed, kFailed);
                EXPECT_EQ(GetLastError(), c.error);
                EXPECT_EQ(standin::ThreadSuspendCount(id), 1u);
                // The failed resume left the count at 1, so a second resume is needed before the
                // thread runs again.
                EXPECT_EQ(ResumeThread(thread), 1u);
            } else {
                EXPECT_EQ(resumed, 1u);
            }
        }
        SetLastError(0);
        const BOOL closed = CloseHandle(thread);
        if (c.call == ThreadControlCall::Close) {
            EXPECT_FALSE(closed);
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(standin::OpenThreadHandleCount(), 1);
            // The failed close kept the handle open, so it must be closed again before the handle
            // count can reach 0.
            EXPECT_TRUE(CloseHandle(thread));
        } else {
            EXPECT_TRUE(closed);
        }
        EXPECT_EQ(standin::OpenThreadHandleCount(), 0);
    }
    StopSpinner();
    EXPECT_EQ(spinner_.endWord, kStartWord);
}

// Each call returns the next integer, so records stamped in call order carry consecutive values.
std::atomic<std::uint64_t> probeReads{0};
std::uint64_t CountProbe() { return ++probeReads; }

TEST_F(ThreadContexts, TheProbeStampsEachRecord)
{
    // Starting from 100, the four records (Open, Suspend, Resume, Close) should carry 101 to 104,
    // one probe read per record in call order.
    probeReads = 100;
    standin::SetThreadControlProbe(CountProbe);
    const DWORD id = StartSpinner();
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
    ASSERT_EQ(SuspendThread(thread), 0u);
    ASSERT_EQ(ResumeThread(thread), 1u);
    CloseHandle(thread);
    const auto calls = standin::ThreadControlCalls();
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i].probe, 101 + i);
}

// The case the module needs: a worker stops the thread that created it
// while that thread waits for it, and changes its word.
struct MainWordChange {
    // target is the id of the thread to stop, wanted is the word written into its image, and done
    // reports whether both Get and Set succeeded.
    DWORD target = 0;
    WORD wanted = 0;
    BOOL done = FALSE;
};

// Opens the target, suspends it, reads its extended context, overwrites the image's control word,
// sets it, resumes and closes. If open or suspend fails, it returns 1 and done stays FALSE.
DWORD WINAPI ChangeWordOf(LPVOID parameter)
{
    auto* change = static_cast<MainWordChange*>(parameter);
    HANDLE thread = OpenThread(kAllControl, FALSE, change->target);
    if (thread == nullptr || SuspendThread(thread) != 0)
        return 1;
    CONTEXT context = FloatContext(CONTEXT_EXTENDED_REGISTERS);
    change->done = GetThreadContext(thread, &context);
    std::memcpy(context.ExtendedRegisters, &change->wanted, sizeof change->wanted);
    // && short-circuits, so Set is tried only when Get succeeded.
    change->done = change->done && SetThreadContext(thread, &context);
    ResumeThread(thread);
    CloseHandle(thread);
    return 0;
}

// The main thread loads kStartWord and then blocks in WaitForSingleObject while the worker
// suspends it and sets 0x087F; once the wait returns, the thread's own control word must read the
// new value.
TEST_F(ThreadContexts, AWaitingThreadComesBackWithTheNewWordAndItsOwnThreadState)
{
    const DWORD self = GetCurrentThreadId();
    LoadControlWord(kStartWord);
    MainWordChange change;
    change.target = self;
    change.wanted = 0x087F; // 24-bit, rounding kept
    HANDLE worker = CreateThread(nullptr, 0, ChangeWordOf, &change, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    // Seeds a value the worker's calls are not expected to produce, so a last error that leaked
    // across from the worker would show.
    SetLastError(ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(WaitForSingleObject(worker, INFINITE), WAIT_OBJECT_0);
    const WORD word = ControlWord();
    EXPECT_TRUE(change.done);
    EXPECT_EQ(word, 0x087F);
    // The thread's own thread-local state survived the stop: its id and its
    // last error, not the worker's.
    EXPECT_EQ(GetCurrentThreadId(), self);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    CloseHandle(worker);
}

// Two suspends leave the count at 2. Reset must undo them so that the stopping spinner can exit,
// and it must forget the handle and the call record, so the old handle no longer closes.
TEST_F(ThreadContexts, ResetResumesASuspendedThreadAndForgetsHandles)
{
    const DWORD id = StartSpinner();
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
    ASSERT_EQ(SuspendThread(thread), 0u);
    ASSERT_EQ(SuspendThread(thread), 1u);
    spinner_.stop = true;
    standin::Reset(); // waits for the spinner, which ends only once resumed
    EXPECT_EQ(standin::OpenThreadHandleCount(), 0);
    EXPECT_TRUE(standin::ThreadControlCalls().empty());
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(thread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
