// Threads, their handles, thread ids and the loader lock.
//
// CreateThread starts a real pthread that runs the stdcall routine. As on
// Windows, a new thread first passes through the loader lock before its
// routine runs, so a thread created inside DllMain starts only after
// DllMain has returned (and a DllMain that waited for it would hang, as it
// does on Windows).
//
// A thread handle is a number the layer hands out (never reused within a
// process); the thread object behind it outlives its handle, so closing the
// handle of a running thread leaves the thread running.
//
// Deviations from Windows:
// - The stack size and every creation flag (CREATE_SUSPENDED included) are
//   ignored; no DLL_THREAD_ATTACH/DETACH notifications are delivered.
// - A finite WaitForSingleObject timeout is measured on the real clock, not
//   the simulated one.
// - Thread ids are handed out from a counter in steps of 4, starting at 0x104.
// - A null start routine is refused (NULL, ERROR_INVALID_PARAMETER) where
//   Windows would start a thread that faults at once.
//
// The start routine is called stdcall with EBX, ESI and EDI holding values
// it must give back, and what came back (those, ESP and EBP) is noted
// (ThreadRecord::conventionBroken; the call is strict_call.cpp's). EBP
// stays the caller's frame pointer, so that the exception that stops a
// thread at a Sleep can unwind through the call.
// The call is made on a stack that is 4-byte but not 16-byte aligned:
// Windows promises no more.

#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"
#include "testbed/win/thread_pacing_control.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace {

std::atomic<DWORD> nextThreadId{0x104};

DWORD NewThreadId()
{
    return nextThreadId.fetch_add(4);
}

thread_local DWORD currentThreadId = 0;

struct ThreadObject {
    DWORD id = 0;
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    pthread_t thread{};
    bool joined = false;     // guarded by the state lock
    bool handleClosed = false;
    // Guarded by `lock`; `ended` is signalled when the routine returned.
    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
    bool conventionBroken = false;
};

struct ThreadState {
    std::mutex lock;
    std::vector<std::shared_ptr<ThreadObject>> threads; // creation order
    std::map<std::uintptr_t, std::shared_ptr<ThreadObject>> handles;
    std::uintptr_t nextHandle = 0x1000;
    bool failNextCreate = false;
};

ThreadState& State()
{
    // Never destroyed (see standin_internal.h).
    static ThreadState& state = *new ThreadState;
    return state;
}

std::recursive_mutex& LoaderLock()
{
    // Never destroyed (see standin_internal.h).
    static std::recursive_mutex& lock = *new std::recursive_mutex;
    return lock;
}

thread_local int loaderLockDepth = 0;

void* RunThread(void* argument)
{
    // The creator's reference travels in `argument`; the thread list holds
    // another, so the object outlives both the thread and its handle.
    std::shared_ptr<ThreadObject> self(*static_cast<std::shared_ptr<ThreadObject>*>(argument));
    delete static_cast<std::shared_ptr<ThreadObject>*>(argument);
    currentThreadId = self->id;
    standin::internal::NoteThreadIdentity(self->id);
    {
        std::lock_guard<std::recursive_mutex> passLoaderLock(LoaderLock());
    }
    DWORD exitCode = standin::kStoppedThreadExitCode;
    bool conventionBroken = false;
    try {
        const std::uint32_t parameter = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(self->parameter));
        exitCode = standin::internal::CallStrictly(reinterpret_cast<const void*>(self->start), &parameter, 1,
                                                   standin::internal::StrictEbp::FramePointer, &conventionBroken);
    } catch (const standin::internal::ThreadStopped&) {
        // Stopped at a Sleep by the test (thread_pacing_control.h).
    }
    standin::internal::NoteThreadEnded(self->id);
    standin::internal::NoteThreadIdentityGone();
    {
        std::lock_guard<std::mutex> guard(self->lock);
        self->finished = true;
        self->exitCode = exitCode;
        self->conventionBroken = conventionBroken;
    }
    self->ended.notify_all();
    return nullptr;
}

std::shared_ptr<ThreadObject> ObjectOf(HANDLE handle)
{
    ThreadState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return found != state.handles.end() ? found->second : nullptr;
}

} // namespace

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD, LPDWORD threadId)
{
    ThreadState& state = State();
    if (start == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto object = std::make_shared<ThreadObject>();
    object->id = NewThreadId();
    object->start = start;
    object->parameter = parameter;

    std::lock_guard<std::mutex> guard(state.lock);
    if (state.failNextCreate) {
        state.failNextCreate = false;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    standin::internal::NoteThreadCreated(object->id);
    auto* argument = new std::shared_ptr<ThreadObject>(object);
    if (pthread_create(&object->thread, nullptr, RunThread, argument) != 0) {
        delete argument;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const std::uintptr_t handle = state.nextHandle;
    state.nextHandle += 4;
    state.threads.push_back(object);
    state.handles[handle] = object;
    if (threadId != nullptr)
        *threadId = object->id;
    return reinterpret_cast<HANDLE>(handle);
}

DWORD WINAPI GetCurrentThreadId()
{
    if (currentThreadId == 0) {
        currentThreadId = NewThreadId();
        standin::internal::NoteThreadIdentity(currentThreadId);
    }
    return currentThreadId;
}

BOOL WINAPI CloseHandle(HANDLE handle)
{
    // The pseudo-handle of the current process needs no closing; Windows
    // accepts it.
    if (handle == GetCurrentProcess())
        return TRUE;
    BOOL closed = FALSE;
    if (standin::internal::CloseThreadControlHandle(handle, &closed))
        return closed;
    if (standin::internal::CloseFileHandle(handle, &closed))
        return closed;
    ThreadState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == state.handles.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    found->second->handleClosed = true;
    state.handles.erase(found);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    const std::shared_ptr<ThreadObject> object = ObjectOf(handle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> guard(object->lock);
    const auto done = [&object] { return object->finished; };
    if (milliseconds == INFINITE)
        object->ended.wait(guard, done);
    else
        object->ended.wait_for(guard, std::chrono::milliseconds(milliseconds), done);
    return object->finished ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode)
{
    const std::shared_ptr<ThreadObject> object = ObjectOf(thread);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exitCode == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(object->lock);
    *exitCode = object->finished ? object->exitCode : STILL_ACTIVE;
    return TRUE;
}

namespace standin {

void FailNextCreateThread()
{
    ThreadState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failNextCreate = true;
}

void JoinAllThreads()
{
    ThreadState& state = State();
    // Threads may start more threads while we wait; go round until every
    // known one has been joined.
    for (;;) {
        std::vector<std::shared_ptr<ThreadObject>> pending;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            for (const auto& object : state.threads) {
                if (!object->joined) {
                    object->joined = true;
                    pending.push_back(object);
                }
            }
        }
        if (pending.empty())
            return;
        for (const auto& object : pending)
            pthread_join(object->thread, nullptr);
    }
}

std::vector<ThreadRecord> Threads()
{
    ThreadState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<ThreadRecord> records;
    for (const auto& object : state.threads) {
        ThreadRecord record;
        record.id = object->id;
        record.handleClosed = object->handleClosed;
        std::lock_guard<std::mutex> objectGuard(object->lock);
        record.finished = object->finished;
        record.exitCode = object->finished ? object->exitCode : STILL_ACTIVE;
        record.conventionBroken = object->conventionBroken;
        records.push_back(record);
    }
    return records;
}

void EnterLoaderLock()
{
    LoaderLock().lock();
    ++loaderLockDepth;
}

void LeaveLoaderLock()
{
    --loaderLockDepth;
    LoaderLock().unlock();
}

bool LoaderLockHeldByThisThread()
{
    return loaderLockDepth > 0;
}

void internal::ResetThreads()
{
    JoinAllThreads();
    ThreadState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.threads.clear();
    state.handles.clear();
    state.failNextCreate = false;
}

} // namespace standin
