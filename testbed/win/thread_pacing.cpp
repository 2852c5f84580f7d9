// Paced and stopped threads (see thread_pacing_control.h).
//
// Threads are known by their stand-in thread id. Sleep calls AtSleep after
// the clock has moved; CreateThread tells the layer about each new thread
// and the thread's start routine tells it when the thread has ended.

#include "testbed/win/standin_internal.h"
#include "testbed/win/thread_pacing_control.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace {

constexpr auto kParkWaitLimit = std::chrono::seconds(60);

// Per-thread flags, all read and written only under PacingState::lock. Only the thread itself sets
// `parked`, inside AtSleep; `releaseRequested` is how the test lets it out, and `parkedFor` keeps
// the argument of the Sleep it is parked in.
struct ThreadPace {
    bool paced = false;
    bool stop = false;
    bool parked = false;
    bool releaseRequested = false;
    bool ended = false;
    DWORD parkedFor = 0;
};

// The test and the threads share one mutex and one condition variable. Each side waits on its own
// predicate, so every change is followed by notify_all rather than notify_one.
struct PacingState {
    std::mutex lock;
    std::condition_variable changed;
    bool paceNew = false;
    std::map<DWORD, ThreadPace> threads;
};

PacingState& State()
{
    // Never destroyed (see standin_internal.h).
    static PacingState& state = *new PacingState;
    return state;
}

} // namespace

namespace standin {

void PaceNewThreads(bool on)
{
    PacingState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.paceNew = on;
}

void PaceThread(DWORD threadId, bool on)
{
    PacingState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // operator[] makes an entry for an id not seen yet, so a thread can be paced before it
        // first sleeps; its next AtSleep then finds the entry.
        ThreadPace& pace = state.threads[threadId];
        pace.paced = on;
        // The parked thread's wait looks only at releaseRequested and stop, not at paced, so
        // freeing it must also release it or it would stay parked.
        if (!on && pace.parked)
            pace.releaseRequested = true;
    }
    state.changed.notify_all();
}

bool WaitUntilParked(DWORD threadId, DWORD* milliseconds)
{
    PacingState& state = State();
    std::unique_lock<std::mutex> guard(state.lock);
    // Settled means there is nothing left to wait for: the thread is unknown, has ended, is not
    // paced, or is parked with no release pending. Excluding a pending release keeps Step from
    // returning on the park the thread is still leaving.
    const auto settled = [&] {
        const auto found = state.threads.find(threadId);
        return found == state.threads.end() || found->second.ended || !found->second.paced ||
               (found->second.parked && !found->second.releaseRequested);
    };
    if (!state.changed.wait_for(guard, kParkWaitLimit, settled))
        return false;
    // The wait ends for several reasons, so this second look separates a real park (true) from the
    // other outcomes; a timeout also gives false.
    const auto found = state.threads.find(threadId);
    if (found == state.threads.end() || found->second.ended || !found->second.parked)
        return false;
    if (milliseconds != nullptr)
        *milliseconds = found->second.parkedFor;
    return true;
}

void Release(DWORD threadId)
{
    PacingState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        const auto found = state.threads.find(threadId);
        if (found == state.threads.end() || !found->second.parked)
            return;
        found->second.releaseRequested = true;
    }
    state.changed.notify_all();
}

bool Step(DWORD threadId, DWORD* milliseconds)
{
    // Release leaves releaseRequested set while the thread is still parked, so the settled
    // predicate stays false until AtSleep clears it on the way out and the thread parks again at
    // its next Sleep.
    Release(threadId);
    return WaitUntilParked(threadId, milliseconds);
}

void StopAtNextSleep(DWORD threadId)
{
    PacingState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // This also works for an unpaced thread; the entry is created if needed, so that thread's
        // AtSleep finds it and throws.
        state.threads[threadId].stop = true;
    }
    state.changed.notify_all();
}

namespace internal {

void NoteThreadCreated(DWORD threadId)
{
    PacingState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Without paceNew no entry is made, and AtSleep returns at once for this thread unless it is
    // later paced or stopped.
    if (state.paceNew)
        state.threads[threadId].paced = true;
}

void NoteThreadEnded(DWORD threadId)
{
    PacingState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        const auto found = state.threads.find(threadId);
        if (found == state.threads.end())
            return;
        found->second.ended = true;
        // Clearing parked makes a pending WaitUntilParked settle and return false.
        found->second.parked = false;
    }
    state.changed.notify_all();
}

void AtSleep(DWORD milliseconds)
{
    PacingState& state = State();
    const DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> guard(state.lock);
    const auto found = state.threads.find(self);
    if (found == state.threads.end())
        return;
    ThreadPace& pace = found->second;
    // A stop request skips parking entirely and goes straight to the throw.
    if (!pace.stop && pace.paced) {
        pace.parked = true;
        pace.parkedFor = milliseconds;
        pace.releaseRequested = false;
        state.changed.notify_all();
        // The wait drops the lock while parked, so the test can change what the thread reads and
        // then release it.
        state.changed.wait(guard, [&] { return pace.releaseRequested || pace.stop; });
        pace.parked = false;
        pace.releaseRequested = false;
        state.changed.notify_all();
    }
    // The throw happens with the lock held; the unique_lock releases it as the stack unwinds.
    if (pace.stop)
        throw ThreadStopped{};
}

void ResetThreadPacing()
{
    PacingState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.paceNew = false;
        // Only paced threads that are still alive are stopped; an unpaced worker is left running.
        for (auto& [id, pace] : state.threads)
            if (pace.paced && !pace.ended)
                pace.stop = true;
        // Ended threads are forgotten; ids are never reused.
        for (auto it = state.threads.begin(); it != state.threads.end();)
            it = it->second.ended ? state.threads.erase(it) : std::next(it);
    }
    state.changed.notify_all();
}

} // namespace internal
} // namespace standin
