// Values captured at start-up and read by the timing Parts.
#pragma once

#include "winapi/winapi.h"

#include <atomic>
#include <cstdint>

// The thread that ran the process attach: Freshcoat treats it as the
// game's main thread.
extern std::atomic<DWORD> mainThreadId;

// Performance-counter frequency and value at installation. Each half is one
// 64-bit atomic, so a reader on another thread never sees a torn value.
struct InstallTimeBaseRecord {
    std::atomic<std::uint64_t> qpcFrequency{0};
    std::atomic<std::uint64_t> qpcAtInstall{0};
};
extern InstallTimeBaseRecord InstallTimeBase;

// Naturally aligned, so that both compilers emit one 8-byte access.
static_assert(alignof(std::atomic<std::uint64_t>) == 8 && __atomic_always_lock_free(8, nullptr),
              "64-bit time values must be stored in one instruction");
