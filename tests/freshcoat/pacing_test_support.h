// Shared pieces of the frame pacing tests: the game window as raw input
// would record it, two window handles, and the stand-in's clock in
// microseconds.
#pragma once

#include "freshcoat/input/input_state.h"
#include "winapi/winapi.h"

#include <cstdint>

namespace pacing_test {

// Handles only compared with what GetForegroundWindow answers.
inline const HWND kGameWindow = reinterpret_cast<HWND>(0x00010A20);
inline const HWND kOtherWindow = reinterpret_cast<HWND>(0x00020B30);

// Records `window` (null: none) as raw input does, under its lock.
inline void RecordGameWindow(HWND window)
{
    AcquireSRWLockExclusive(&inputLock);
    subclassedWindow = window;
    ReleaseSRWLockExclusive(&inputLock);
}

// The stand-in's performance counter in microseconds.
inline std::uint64_t ClockMicroseconds()
{
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<std::uint64_t>(counter.QuadPart) * 1'000'000u /
           static_cast<std::uint64_t>(frequency.QuadPart);
}

} // namespace pacing_test
