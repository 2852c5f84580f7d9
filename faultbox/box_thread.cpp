// The request lives in static memory rather than on the faulting thread's
// stack: a box thread that starts only after the filter gave up on it must
// find it still there, and then do nothing.

#include "faultbox/box_thread.h"

#include "faultbox/exception_message.h"

#include <atomic>

namespace {

constexpr std::size_t kMessageCapacity = 256;

// How long the filter lets a new thread take to begin; thread start-up
// takes milliseconds unless something blocks it.
constexpr DWORD kStartWaitMs = 5000;

enum RequestState : int { kFree, kClaimed, kStarted, kAbandoned };

std::atomic<int> requestState{kFree};
DWORD requestCode = 0;
DWORD requestAddress = 0;

// A thread routine need not find its stack 16-byte aligned either.
__attribute__((force_align_arg_pointer)) DWORD WINAPI BoxThread(LPVOID)
{
    int claimed = kClaimed;
    if (!requestState.compare_exchange_strong(claimed, kStarted)) {
        // The filter gave up on this thread: the process is ending.
        requestState.store(kFree);
        return 0;
    }
    return static_cast<DWORD>(ShowExceptionBox(requestCode, requestAddress));
}

// Waits for the box thread; false when it never began and was given up.
bool WaitForBoxThread(HANDLE thread)
{
    // Ended, or the wait itself failed: nothing more to wait for.
    if (WaitForSingleObject(thread, kStartWaitMs) != WAIT_TIMEOUT)
        return true;
    int claimed = kClaimed;
    if (requestState.compare_exchange_strong(claimed, kAbandoned))
        return false;
    // It began in the meantime: the box is up, and the filter waits for it.
    WaitForSingleObject(thread, INFINITE);
    return true;
}

} // namespace

__attribute__((noinline)) int ShowExceptionBox(DWORD code, DWORD address)
{
    WCHAR text[kMessageCapacity] = {};
    FormatExceptionMessage(text, kMessageCapacity, code, address);
    return MessageBoxW(nullptr, text, WTEXT("Unhandled exception"), MB_OK);
}

bool ShowExceptionBoxFromNewThread(DWORD code, DWORD address)
{
    int free = kFree;
    if (!requestState.compare_exchange_strong(free, kClaimed))
        return false;
    requestCode = code;
    requestAddress = address;
    const HANDLE thread = CreateThread(nullptr, 0, &BoxThread, nullptr, 0, nullptr);
    if (thread == nullptr) {
        requestState.store(kFree);
        return false;
    }
    const bool shown = WaitForBoxThread(thread);
    if (shown)
        requestState.store(kFree);
    CloseHandle(thread);
    return shown;
}
