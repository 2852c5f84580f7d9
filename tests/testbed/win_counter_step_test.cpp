// The simulated counter's step per read, which lets code that waits by
// polling QueryPerformanceCounter see time pass.

#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

namespace {

std::int64_t Read()
{
    LARGE_INTEGER value{};
    EXPECT_TRUE(QueryPerformanceCounter(&value));
    return value.QuadPart;
}

TEST(CounterStep, EachReadMovesTheCounterOnAfterTheValueItReads)
{
    standin::Reset();
    standin::SetPerformanceFrequency(3'000'000);
    const std::int64_t first = Read();
    standin::SetCounterStepPerRead(1); // 3 counts per microsecond
    EXPECT_EQ(Read(), first);
    EXPECT_EQ(Read(), first + 3);
    EXPECT_EQ(Read(), first + 6);
    // The tick count follows the counter and does not move it.
    const DWORD ticks = GetTickCount();
    EXPECT_EQ(GetTickCount(), ticks);
    EXPECT_EQ(Read(), first + 9);

    standin::SetCounterStepPerRead(0);
    EXPECT_EQ(Read(), first + 12);
    EXPECT_EQ(Read(), first + 12);
}

TEST(CounterStep, StepsBelowOneCountAddUp)
{
    standin::Reset();
    standin::SetPerformanceFrequency(1000); // one count per millisecond
    const std::int64_t first = Read();
    standin::SetCounterStepPerRead(250);
    for (int i = 0; i < 8; ++i)
        Read();
    EXPECT_EQ(Read(), first + 2);
}

TEST(CounterStep, AFailedReadDoesNotMoveTheCounterAndResetEndsTheStep)
{
    standin::Reset();
    const std::int64_t first = Read();
    standin::SetCounterStepPerRead(100);
    standin::FailPerformanceCounter(true);
    LARGE_INTEGER value{};
    EXPECT_FALSE(QueryPerformanceCounter(&value));
    standin::FailPerformanceCounter(false);
    EXPECT_EQ(Read(), first);

    standin::Reset();
    const std::int64_t afterReset = Read();
    EXPECT_EQ(Read(), afterReset);
}

TEST(CounterStep, RealModeIgnoresTheStep)
{
    standin::Reset();
    standin::SetClockMode(standin::ClockMode::Real);
    standin::SetCounterStepPerRead(1'000'000'000); // 1000 s per read
    const std::int64_t first = Read();
    const std::int64_t second = Read();
    EXPECT_LT(second - first, 60 * 10'000'000);
    standin::Reset();
}

} // namespace
