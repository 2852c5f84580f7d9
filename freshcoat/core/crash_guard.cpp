/*
 * Tracks, without locks, which threads are inside the crash handlers and which one writes the
 * dump, as thread ids in namespace-level atomics. Each scope's constructor claims a zero slot or
 * word by compare-exchange, and its destructor stores 0 back only if it claimed one.
 */
#include "freshcoat/core/crash_guard.h"

#include <atomic>

namespace {

// 0: free. Windows never hands out thread id 0.
std::atomic<DWORD> threadsInside[kCrashHandlerThreads];
std::atomic<DWORD> dumpWriter{0};

} // namespace

CrashHandlerScope::CrashHandlerScope()
{
    const DWORD self = GetCurrentThreadId();
    // A re-entering thread leaves slot_ at -1, so its destructor cannot free the outer scope's
    // slot.
    for (const std::atomic<DWORD>& inside : threadsInside) {
        if (inside.load() == self)
            return;
    }
    for (int slot = 0; slot < kCrashHandlerThreads; ++slot) {
        DWORD expected = 0;
        if (threadsInside[slot].compare_exchange_strong(expected, self)) {
            slot_ = slot;
            return;
        }
    }
}

CrashHandlerScope::~CrashHandlerScope()
{
    if (slot_ >= 0)
        threadsInside[slot_].store(0);
}

DumpWriterScope::DumpWriterScope()
{
    const DWORD self = GetCurrentThreadId();
    if (dumpWriter.load() == self)
        return;
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD expected = 0;
        if (dumpWriter.compare_exchange_strong(expected, self)) {
            held_ = true;
            return;
        }
        // DWORD subtraction keeps the elapsed time right even when GetTickCount wraps.
        if (GetTickCount() - start >= kDumpWriterWaitMs)
            return;
        Sleep(1);
    }
}

DumpWriterScope::~DumpWriterScope()
{
    if (held_)
        dumpWriter.store(0);
}

void ResetCrashGuards()
{
    for (std::atomic<DWORD>& inside : threadsInside)
        inside.store(0);
    dumpWriter.store(0);
}
