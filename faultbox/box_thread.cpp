// The request lives in static memory rather than on the faulting thread's
// stack: a box thread that starts only after the filter gave up on it must
// find it still there, and then do nothing.

#include "faultbox/box_thread.h"

#include "faultbox/exception_message.h"

#include <atomic>

namespace {

constexpr std::size_t kMessageCapacity = 256;

// How long the filter lets a new thread take to begin, in slices of its
// wait; thread start-up takes milliseconds unless something blocks it.
constexpr DWORD kStartSliceMs = 100;
constexpr int kStartSlices = 50;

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
    for (int slice = 0;; ++slice) {
        const DWORD waited = WaitForSingleObject(thread, slice < kStartSlices ? kStartSliceMs : INFINITE);
        if (waited != WAIT_TIMEOUT)
            return true;   // ended, or the wait itself failed: nothing more to wait for
        if (slice + 1 >= kStartSlices) {
            int claimed = kClaimed;
            if (requestState.compare_exchange_strong(claimed, kAbandoned))
                return false;
        }
    }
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
