// OpenThread, SuspendThread, ResumeThread, GetThreadContext and
// SetThreadContext over real threads: a suspended thread really stops, and
// a control word set through its context is the one it computes with once
// it runs again.
//
// How a thread is suspended: the first SuspendThread sends the thread a
// signal; its handler publishes the signal frame (the machine state the
// thread resumes with) and waits on a semaphore until the suspend count is
// back to 0. The context functions read and write the x87 state in that
// frame, which the system loads into the thread when the handler returns.
// The handler only posts and waits on semaphores: no lock, no allocation,
// since the thread may have been stopped inside either.
//
// Two faults of the i386 user-mode emulator the test bed runs under are
// mended by the handler (both mends are no-ops on a Linux kernel):
// - the FXSAVE image of the frame holds a default state, not the thread's,
//   yet it is what the x87 state is restored from (the legacy FSAVE image,
//   which is right, is ignored): the handler rebuilds the FXSAVE image's x87
//   part from the FSAVE image before anyone reads or writes it, so the
//   thread comes back with its own word, status and registers;
// - returning from a handler reloads GS from the descriptor slot that every
//   thread shares, which holds the thread pointer of whichever thread last
//   set it: the handler writes its own thread pointer back into the slot
//   just before it returns. A thread created by another thread between that
//   write and the return would still win the slot.
//
// Deviations from Windows:
// - A thread is known by id once it called GetCurrentThreadId, or once a
//   thread of CreateThread has begun to run (not from the moment CreateThread
//   returns its id), until it ends or its routine returns; OpenThread of any
//   other id fails with ERROR_INVALID_PARAMETER, as for an id Windows does
//   not know.
// - Only handles from OpenThread are accepted; a handle from CreateThread
//   (all access on Windows) is refused with ERROR_INVALID_HANDLE. The
//   inherit flag is ignored.
// - Access is checked as a 32-bit process under WOW64 sees it: Suspend and
//   ResumeThread need THREAD_SUSPEND_RESUME, GetThreadContext needs
//   THREAD_GET_CONTEXT and THREAD_QUERY_INFORMATION, SetThreadContext needs
//   THREAD_SET_CONTEXT; a missing right fails with ERROR_ACCESS_DENIED.
// - SuspendThread of the calling thread fails with ERROR_INVALID_PARAMETER
//   (Windows would stop it for good); of a thread that ended, with
//   ERROR_ACCESS_DENIED. It returns once the thread has stopped; a thread
//   that blocks the signal would keep it waiting.
// - Get/SetThreadContext work on a suspended thread only (else
//   ERROR_INVALID_PARAMETER; Windows allows them on a running thread, with
//   a result that is stale at once). Only CONTEXT_FLOATING_POINT and
//   CONTEXT_EXTENDED_REGISTERS are supported: any other group fails with
//   ERROR_NOT_SUPPORTED. Get fills FloatSave (without Cr0NpxState) and the
//   x87 part of ExtendedRegisters (the first 160 bytes; MXCSR and the XMM
//   registers read as 0). Set applies the control word only: the one in
//   ExtendedRegisters when CONTEXT_EXTENDED_REGISTERS is given, else the low
//   16 bits of FloatSave.ControlWord; every other register stays.
// - A null context fails with ERROR_NOACCESS.

#include "testbed/win/standin_internal.h"
#include "testbed/win/thread_context_control.h"

#include <asm/ldt.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr DWORD kFailed = 0xFFFFFFFFul;
constexpr DWORD kMaximumSuspendCount = 127;
constexpr DWORD kErrorSignalRefcountExceeded = 156;
constexpr DWORD kSupportedGroups = CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS;

// The i386 signal frame's floating-point state: the 112-byte FSAVE image,
// whose last words are the status and magic words (magic 0 when an FXSAVE
// image follows), then the FXSAVE image.
constexpr std::size_t kMagicOffset = 110;
constexpr std::size_t kFxsaveOffset = 112;

struct ThreadEntry {
    DWORD id = 0;
    pid_t kernelId = 0;
    pthread_t thread{};
    // Guarded by the state lock.
    bool ended = false;
    DWORD suspendCount = 0;
    // Written by the handler before it posts `arrived`; valid while the
    // thread waits on `released`.
    unsigned char* floatState = nullptr;
    sem_t arrived;
    sem_t released;

    ThreadEntry()
    {
        sem_init(&arrived, 0, 0);
        sem_init(&released, 0, 0);
    }
    ~ThreadEntry()
    {
        sem_destroy(&arrived);
        sem_destroy(&released);
    }
};

struct OpenHandle {
    std::shared_ptr<ThreadEntry> thread;
    DWORD access = 0;
};

struct ContextState {
    std::mutex lock;
    std::map<DWORD, std::shared_ptr<ThreadEntry>> live;
    std::map<std::uintptr_t, OpenHandle> handles;
    std::uintptr_t nextHandle = 0x00D10004;
    bool handlerInstalled = false;
    std::array<bool, 6> failNext{};
    bool emptyNextContext = false;
    std::array<DWORD, 6> failError{};
    std::array<standin::ThreadControlRecord, standin::kThreadControlRecordLimit> records{};
    std::size_t recordCount = 0;
};

ContextState& State()
{
    // Never destroyed (see standin_internal.h).
    static ContextState& state = *new ContextState;
    return state;
}

std::atomic<std::uint64_t (*)()> probe{nullptr};

// The suspension in progress (only one at a time: SuspendThread holds the
// state lock until the thread has arrived in its handler).
std::atomic<ThreadEntry*> pendingSuspension{nullptr};

const int kSuspendSignal = SIGRTMIN + 3;

std::uint16_t Read16(const unsigned char* at)
{
    std::uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::uint32_t Read32(const unsigned char* at)
{
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void Write16(unsigned char* at, std::uint16_t value) { std::memcpy(at, &value, sizeof value); }
void Write32(unsigned char* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

bool HasFxsaveImage(const unsigned char* floatState)
{
    return Read16(floatState + kMagicOffset) == 0;
}

// The x87 part of an FXSAVE image from an FSAVE image (32-bit protected
// mode layouts). Bytes 24 on (MXCSR, the XMM registers) are left alone.
void FxsaveFromFsave(const unsigned char* fsave, unsigned char* fxsave)
{
    const std::uint32_t tags = Read32(fsave + 8);
    const std::uint32_t codeSelector = Read32(fsave + 16);
    unsigned char abridged = 0;
    for (int physical = 0; physical < 8; ++physical)
        if (((tags >> (2 * physical)) & 3u) != 3u)
            abridged |= static_cast<unsigned char>(1u << physical);
    Write16(fxsave + 0, static_cast<std::uint16_t>(Read32(fsave + 0)));
    Write16(fxsave + 2, static_cast<std::uint16_t>(Read32(fsave + 4)));
    fxsave[4] = abridged;
    fxsave[5] = 0;
    Write16(fxsave + 6, static_cast<std::uint16_t>((codeSelector >> 16) & 0x7FFu)); // last opcode
    Write32(fxsave + 8, Read32(fsave + 12));
    Write16(fxsave + 12, static_cast<std::uint16_t>(codeSelector));
    Write16(fxsave + 14, 0);
    Write32(fxsave + 16, Read32(fsave + 20));
    Write16(fxsave + 20, static_cast<std::uint16_t>(Read32(fsave + 24)));
    Write16(fxsave + 22, 0);
    for (int i = 0; i < 8; ++i) {
        std::memcpy(fxsave + 32 + 16 * i, fsave + 28 + 10 * i, 10);
        std::memset(fxsave + 32 + 16 * i + 10, 0, 6);
    }
}

void SuspendHandler(int, siginfo_t*, void* machineContext)
{
    const int savedErrno = errno;
    ThreadEntry* entry = pendingSuspension.load();
    if (entry == nullptr || entry->kernelId != static_cast<pid_t>(syscall(SYS_gettid))) {
        errno = savedErrno;
        return;
    }
    pendingSuspension.store(nullptr);

    std::uint32_t threadPointer = 0;
    std::uint16_t selector = 0;
    asm volatile("movl %%gs:0, %0" : "=r"(threadPointer));
    asm volatile("movw %%gs, %0" : "=r"(selector));

    auto* floatState = reinterpret_cast<unsigned char*>(static_cast<ucontext_t*>(machineContext)->uc_mcontext.fpregs);
    if (floatState != nullptr && HasFxsaveImage(floatState))
        FxsaveFromFsave(floatState, floatState + kFxsaveOffset);
    entry->floatState = floatState;
    sem_post(&entry->arrived);
    while (sem_wait(&entry->released) != 0) {
    }

    // A GDT selector (not the LDT, not null): give the slot back our own
    // thread pointer before the return reloads GS from it.
    if ((selector & 4u) == 0 && (selector >> 3) != 0) {
        user_desc descriptor{};
        descriptor.entry_number = selector >> 3;
        descriptor.base_addr = threadPointer;
        descriptor.limit = 0xFFFFF;
        descriptor.seg_32bit = 1;
        descriptor.limit_in_pages = 1;
        descriptor.useable = 1;
        syscall(SYS_set_thread_area, &descriptor);
    }
    errno = savedErrno;
}

void InstallHandlerLocked(ContextState& state)
{
    if (state.handlerInstalled)
        return;
    struct sigaction action {};
    action.sa_sigaction = SuspendHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);
    sigaction(kSuspendSignal, &action, nullptr);
    state.handlerInstalled = true;
}

std::uint64_t ReadProbe()
{
    const auto read = probe.load();
    return read != nullptr ? read() : 0;
}

// Keeps a record (no allocation), stamped now unless `stamped`.
void Record(ContextState& state, standin::ThreadControlRecord record, bool stamped)
{
    if (!stamped)
        record.probe = ReadProbe();
    if (state.recordCount < state.records.size())
        state.records[state.recordCount++] = record;
}

bool TakeFailure(ContextState& state, standin::ThreadControlCall call, DWORD* error)
{
    const auto index = static_cast<std::size_t>(call);
    if (!state.failNext[index])
        return false;
    state.failNext[index] = false;
    *error = state.failError[index];
    return true;
}

// The thread-local mark that tells the layer a known thread has ended.
struct ThreadPresence {
    DWORD id = 0;
    ~ThreadPresence();
};

void Forget(DWORD id)
{
    if (id == 0)
        return;
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.live.find(id);
    if (found != state.live.end()) {
        found->second->ended = true;
        state.live.erase(found);
    }
}

ThreadPresence::~ThreadPresence()
{
    Forget(id);
}

thread_local ThreadPresence presence;

// Looks up a handle for a call; on failure sets the record's error.
ThreadEntry* HandleFor(ContextState& state, HANDLE handle, DWORD neededAccess,
                       standin::ThreadControlRecord& record)
{
    const auto found = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == state.handles.end()) {
        record.lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    record.threadId = found->second.thread->id;
    if ((found->second.access & neededAccess) != neededAccess) {
        record.lastError = ERROR_ACCESS_DENIED;
        return nullptr;
    }
    return found->second.thread.get();
}

DWORD Finish(ContextState& state, standin::ThreadControlRecord& record, DWORD failedResult,
             bool stamped = false)
{
    if (record.lastError != 0)
        record.result = failedResult;
    Record(state, record, stamped);
    if (record.lastError != 0)
        SetLastError(record.lastError);
    return record.result;
}

// The checks Get and SetThreadContext share; null when the call fails.
unsigned char* SuspendedFloatState(ContextState& state, HANDLE handle, const CONTEXT* context,
                                   DWORD neededAccess, standin::ThreadControlRecord& record)
{
    ThreadEntry* entry = HandleFor(state, handle, neededAccess, record);
    if (entry == nullptr)
        return nullptr;
    if (context == nullptr) {
        record.lastError = ERROR_NOACCESS;
        return nullptr;
    }
    if ((context->ContextFlags & ~(kSupportedGroups | CONTEXT_i386)) != 0) {
        record.lastError = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    if (entry->suspendCount == 0 || entry->floatState == nullptr) {
        record.lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    return entry->floatState;
}

} // namespace

HANDLE WINAPI OpenThread(DWORD desiredAccess, BOOL, DWORD threadId)
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    standin::ThreadControlRecord record;
    record.call = standin::ThreadControlCall::Open;
    record.threadId = threadId;
    record.access = desiredAccess;
    const auto found = state.live.find(threadId);
    if (!TakeFailure(state, record.call, &record.lastError) && found == state.live.end())
        record.lastError = ERROR_INVALID_PARAMETER;
    if (record.lastError == 0) {
        const std::uintptr_t handle = state.nextHandle;
        state.nextHandle += 4;
        {
            standin::RecordingScope recording;
            state.handles[handle] = OpenHandle{found->second, desiredAccess};
        }
        record.handle = reinterpret_cast<HANDLE>(handle);
        record.result = static_cast<DWORD>(handle);
    }
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(Finish(state, record, 0)));
}

DWORD WINAPI SuspendThread(HANDLE thread)
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    standin::ThreadControlRecord record;
    record.call = standin::ThreadControlCall::Suspend;
    record.handle = thread;
    ThreadEntry* entry = nullptr;
    if (!TakeFailure(state, record.call, &record.lastError))
        entry = HandleFor(state, thread, THREAD_SUSPEND_RESUME, record);
    if (entry != nullptr) {
        if (entry->ended)
            record.lastError = ERROR_ACCESS_DENIED;
        else if (entry->kernelId == static_cast<pid_t>(syscall(SYS_gettid)))
            record.lastError = ERROR_INVALID_PARAMETER;
        else if (entry->suspendCount >= kMaximumSuspendCount)
            record.lastError = kErrorSignalRefcountExceeded;
    }
    if (record.lastError == 0) {
        record.result = entry->suspendCount;
        if (entry->suspendCount == 0) {
            InstallHandlerLocked(state);
            entry->floatState = nullptr;
            pendingSuspension.store(entry);
            pthread_kill(entry->thread, kSuspendSignal);
            while (sem_wait(&entry->arrived) != 0) {
            }
        }
        ++entry->suspendCount;
    }
    return Finish(state, record, kFailed);
}

DWORD WINAPI ResumeThread(HANDLE thread)
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    standin::ThreadControlRecord record;
    record.call = standin::ThreadControlCall::Resume;
    record.handle = thread;
    ThreadEntry* entry = nullptr;
    if (!TakeFailure(state, record.call, &record.lastError))
        entry = HandleFor(state, thread, THREAD_SUSPEND_RESUME, record);
    // Stamped while the thread is still stopped: what the stamps of Suspend
    // and Resume enclose is what others did while it was.
    record.probe = ReadProbe();
    if (record.lastError == 0) {
        record.result = entry->suspendCount;
        if (entry->suspendCount > 0 && --entry->suspendCount == 0) {
            entry->floatState = nullptr;
            sem_post(&entry->released);
        }
    }
    return Finish(state, record, kFailed, true);
}

BOOL WINAPI GetThreadContext(HANDLE thread, LPCONTEXT context)
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    standin::ThreadControlRecord record;
    record.call = standin::ThreadControlCall::GetContext;
    record.handle = thread;
    if (context != nullptr)
        record.contextFlags = context->ContextFlags;
    unsigned char* floatState = nullptr;
    if (!TakeFailure(state, record.call, &record.lastError))
        floatState = SuspendedFloatState(state, thread, context,
                                         THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, record);
    if (record.lastError == 0) {
        if ((context->ContextFlags & CONTEXT_FLOATING_POINT & ~CONTEXT_i386) != 0) {
            FLOATING_SAVE_AREA& save = context->FloatSave;
            save.ControlWord = Read32(floatState + 0);
            save.StatusWord = Read32(floatState + 4);
            save.TagWord = Read32(floatState + 8);
            save.ErrorOffset = Read32(floatState + 12);
            save.ErrorSelector = Read32(floatState + 16);
            save.DataOffset = Read32(floatState + 20);
            save.DataSelector = Read32(floatState + 24);
            std::memcpy(save.RegisterArea, floatState + 28, sizeof save.RegisterArea);
            save.Cr0NpxState = 0;
            record.floatControlWord = static_cast<WORD>(save.ControlWord);
        }
        if ((context->ContextFlags & CONTEXT_EXTENDED_REGISTERS & ~CONTEXT_i386) != 0) {
            std::memset(context->ExtendedRegisters, 0, sizeof context->ExtendedRegisters);
            FxsaveFromFsave(floatState, context->ExtendedRegisters);
            record.extendedControlWord = Read16(context->ExtendedRegisters);
        }
        if (state.emptyNextContext) {
            state.emptyNextContext = false;
            std::memset(&context->FloatSave, 0, sizeof context->FloatSave);
            std::memset(context->ExtendedRegisters, 0, sizeof context->ExtendedRegisters);
            record.floatControlWord = 0;
            record.extendedControlWord = 0;
        }
        record.result = TRUE;
    }
    return static_cast<BOOL>(Finish(state, record, FALSE));
}

BOOL WINAPI SetThreadContext(HANDLE thread, const CONTEXT* context)
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    standin::ThreadControlRecord record;
    record.call = standin::ThreadControlCall::SetContext;
    record.handle = thread;
    if (context != nullptr) {
        record.contextFlags = context->ContextFlags;
        record.floatControlWord = static_cast<WORD>(context->FloatSave.ControlWord);
        record.extendedControlWord = Read16(context->ExtendedRegisters);
    }
    unsigned char* floatState = nullptr;
    if (!TakeFailure(state, record.call, &record.lastError))
        floatState = SuspendedFloatState(state, thread, context, THREAD_SET_CONTEXT, record);
    if (record.lastError == 0) {
        const DWORD flags = context->ContextFlags & ~CONTEXT_i386;
        bool apply = true;
        std::uint16_t word = 0;
        if ((flags & (CONTEXT_EXTENDED_REGISTERS & ~CONTEXT_i386)) != 0)
            word = record.extendedControlWord;
        else if ((flags & (CONTEXT_FLOATING_POINT & ~CONTEXT_i386)) != 0)
            word = record.floatControlWord;
        else
            apply = false;
        if (apply) {
            // Both images, so the word is the same whichever the system
            // restores from.
            Write32(floatState, (Read32(floatState) & 0xFFFF0000u) | word);
            if (HasFxsaveImage(floatState))
                Write16(floatState + kFxsaveOffset, word);
        }
        record.result = TRUE;
    }
    return static_cast<BOOL>(Finish(state, record, FALSE));
}

namespace standin {

std::vector<ThreadControlRecord> ThreadControlCalls()
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    RecordingScope recording;
    return std::vector<ThreadControlRecord>(state.records.begin(), state.records.begin() + state.recordCount);
}

void FailNextThreadControl(ThreadControlCall call, DWORD error)
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failNext[static_cast<std::size_t>(call)] = true;
    state.failError[static_cast<std::size_t>(call)] = error;
}

void EmptyNextThreadContext()
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.emptyNextContext = true;
}

void SetThreadControlProbe(std::uint64_t (*read)())
{
    probe.store(read);
}

int OpenThreadHandleCount()
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return static_cast<int>(state.handles.size());
}

DWORD ThreadSuspendCount(DWORD threadId)
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.live.find(threadId);
    return found != state.live.end() ? found->second->suspendCount : 0;
}

void internal::NoteThreadIdentity(DWORD threadId)
{
    if (presence.id == threadId)
        return;
    {
        RecordingScope recording;
        auto entry = std::make_shared<ThreadEntry>();
        entry->id = threadId;
        entry->kernelId = static_cast<pid_t>(syscall(SYS_gettid));
        entry->thread = pthread_self();
        ContextState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        state.live[threadId] = entry;
    }
    presence.id = threadId;
}

void internal::NoteThreadIdentityGone()
{
    Forget(presence.id);
    presence.id = 0;
}

bool internal::CloseThreadControlHandle(HANDLE handle, BOOL* result)
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == state.handles.end())
        return false;
    ThreadControlRecord record;
    record.call = ThreadControlCall::Close;
    record.handle = handle;
    record.threadId = found->second.thread->id;
    if (!TakeFailure(state, record.call, &record.lastError)) {
        RecordingScope recording;
        state.handles.erase(found);
        record.result = TRUE;
    }
    *result = static_cast<BOOL>(Finish(state, record, FALSE));
    return true;
}

void internal::ResetThreadContexts()
{
    ContextState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    for (auto& [id, entry] : state.live) {
        (void)id;
        if (entry->suspendCount > 0) {
            entry->suspendCount = 0;
            entry->floatState = nullptr;
            sem_post(&entry->released);
        }
    }
    RecordingScope recording;
    state.handles.clear();
    state.failNext.fill(false);
    state.emptyNextContext = false;
    state.failError.fill(0);
    state.recordCount = 0;
    probe.store(nullptr);
}

} // namespace standin
