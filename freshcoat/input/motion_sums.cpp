/*
 * Keeps lock-free running sums of relative mouse motion: AddMotion folds each delta into a 64-bit
 * atomic, TakeMotion hands the sum over and zeroes it in one step, and SaturateToLong narrows a
 * taken sum for a 32-bit field.
 */
#include "freshcoat/input/motion_sums.h"

#include <limits>

void AddMotion(std::atomic<std::int64_t>& sum, LONG delta)
{
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t current = sum.load(std::memory_order_relaxed);
    std::int64_t next;
    do {
        // The bound is tested before adding, so the sum itself never overflows: with current at
        // kMax - 3 and delta 5, next becomes kMax.
        if (delta > 0 && current > kMax - delta)
            next = kMax;
        else if (delta < 0 && current < kMin - delta)
            next = kMin;
        else
            next = current + delta;
    } while (!sum.compare_exchange_weak(current, next, std::memory_order_acq_rel,
                                        std::memory_order_relaxed));
}

std::int64_t TakeMotion(std::atomic<std::int64_t>& sum)
{
    // Reading and zeroing happen in one exchange, so no motion added between them is lost.
    return sum.exchange(0, std::memory_order_acq_rel);
}

LONG SaturateToLong(std::int64_t value)
{
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    if (value > kMax)
        return static_cast<LONG>(kMax);
    if (value < kMin)
        return static_cast<LONG>(kMin);
    return static_cast<LONG>(value);
}
