/*
 * Reads the performance counter and turns counter spans into whole milliseconds, using the
 * frequency and start kept in StartupClock.
 */
#include "freshcoat/profiler/startup_events.h"
#include "freshcoat/profiler/startup_hooks.h"

std::uint64_t ReadStartupCounter()
{
    LARGE_INTEGER value{};
    if (!QueryPerformanceCounter(&value))
        return 0;
    return static_cast<std::uint64_t>(value.QuadPart);
}

std::uint32_t ElapsedMs(std::uint64_t t0, std::uint64_t t1)
{
    const std::uint64_t frequency = StartupClock.qpcFrequency.load(std::memory_order_relaxed);
    if (frequency == 0 || t1 < t0)
        return 0;
    // Truncates: 25,000,000 ticks at a frequency of 10,000,000 give 25,000,000,000 / 10,000,000 =
    // 2500 ms.
    return static_cast<std::uint32_t>((t1 - t0) * 1000u / frequency);
}

std::uint32_t StartupElapsedMs()
{
    const std::uint64_t start = StartupClock.qpcStart.load(std::memory_order_relaxed);
    return ElapsedMs(start, ReadStartupCounter());
}
