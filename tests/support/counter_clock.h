// The performance counter in microseconds: the clock the game's frame code
// and Freshcoat's pacing read (the stand-in's simulated one in the test
// bed, the real one in the Windows lane).
#pragma once

#include "winapi/winapi.h"

#include <cstdint>

inline std::uint64_t CounterMicroseconds()
{
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return static_cast<std::uint64_t>(counter.QuadPart) * 1000000u / static_cast<std::uint64_t>(frequency.QuadPart);
}
