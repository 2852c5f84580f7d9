// The start-up profiler's process-wide record: its clock, what it has
// counted, the detail events held until the worker configures it, the first
// window, and the seven import hooks it owns. Zero (or the documented
// default) at process start and never freed.
#pragma once

#include "winapi/winapi.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct StartupClockRecord {
    std::atomic<std::uint64_t> qpcFrequency{0};
    std::atomic<std::uint64_t> qpcStart{0}; // the counter at the first install
};
extern StartupClockRecord StartupClock;

constexpr std::size_t kStartupEventCapacity = 32;
constexpr std::size_t kFileClassCount = 3;

// Counters and switches are atomics read without the lock; profilerLock (a
// plain, non-recursive lock) guards the event buffer with both counts, the
// slowest names and the first window's texts. It is never held across a
// call into the game's file, library or window functions, nor while a line
// is composed.
struct StartupProfilerRecord {
    // Until the worker configures the profiler: detail mode on, 3 ms.
    std::atomic<bool> detail_logs{true};
    std::atomic<std::uint32_t> slow_io_threshold_ms{3};
    std::atomic<bool> configured{false};

    std::atomic<std::uint32_t> file_opens{0};
    std::atomic<std::uint32_t> read_calls{0};
    std::atomic<std::uint64_t> read_bytes{0};
    std::atomic<std::uint32_t> dll_loads{0};
    std::atomic<std::uint32_t> slowest_file_open_ms{0};
    std::atomic<std::uint32_t> slowest_dll_load_ms{0};
    // One per file class: its stack event was made.
    std::array<std::atomic<bool>, kFileClassCount> classStackMade{};

    std::atomic<bool> firstWindowSeen{false};
    std::atomic<std::uint32_t> firstWindowMs{0};
    std::atomic<bool> summaryComposed{false};

    SRWLOCK profilerLock = SRWLOCK_INIT;
    // Guarded by profilerLock:
    std::string slowestFileOpenName;
    std::string slowestDllLoadName;
    std::array<std::string, kStartupEventCapacity> events;
    std::uint32_t bufferedCount = 0;
    std::uint32_t droppedCount = 0;
    std::string firstWindowClass;
    std::string firstWindowTitle;
};
extern StartupProfilerRecord startupProfiler;

// The seven import entries the profiler replaces, in the order they are
// hooked.
enum StartupHookIndex : std::size_t {
    kCreateFileAHook,
    kCreateFileWHook,
    kReadFileHook,
    kLoadLibraryAHook,
    kLoadLibraryWHook,
    kCreateWindowExAHook,
    kCreateWindowExWHook,
    kStartupHookCount
};

// A hook's installed flag (set once, so no entry is hooked twice) and the
// function its entry held before (null: unknown; written once, atomically).
struct StartupHookSlot {
    std::atomic<bool> installed{false};
    void* previous = nullptr;
};
extern std::array<StartupHookSlot, kStartupHookCount> startupHooks;

template <class Function>
Function PreviousStartupFunction(StartupHookIndex hook)
{
    return reinterpret_cast<Function>(__atomic_load_n(&startupHooks[hook].previous, __ATOMIC_ACQUIRE));
}
