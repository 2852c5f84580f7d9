// The simulated clocks of the stand-in Windows layer.

#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

namespace {

TEST(Clocks, SleepAdvancesCounterAndTickCountTogether)
{
    standin::Reset();
    LARGE_INTEGER frequency{}, before{}, after{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    // 10,000,000 counts per second, which is 10 counts per microsecond.
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    EXPECT_NE(before.QuadPart, 0);
    const DWORD ticks = GetTickCount();
    Sleep(16);
    standin::AdvanceClockMicroseconds(2500);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    // The sleep plus the advance is 16 ms + 2.5 ms = 18,500 µs, which at 10 counts per µs is
    // 185,000 counts. The tick count in whole milliseconds moves by 18.
    EXPECT_EQ(after.QuadPart - before.QuadPart, 185'000);
    EXPECT_EQ(GetTickCount() - ticks, 18u);
    EXPECT_EQ(standin::SleepCalls(), std::vector<DWORD>{16});
}

TEST(Clocks, FailingCounterLeavesTheValueAlone)
{
    standin::Reset();
    // One switch fails both the counter and the frequency query.
    standin::FailPerformanceCounter(true);
    LARGE_INTEGER value{};
    value.QuadPart = 1234;
    EXPECT_FALSE(QueryPerformanceCounter(&value));
    EXPECT_FALSE(QueryPerformanceFrequency(&value));
    // Neither failing call wrote to the LARGE_INTEGER, so the 1234 set before the calls survives.
    EXPECT_EQ(value.QuadPart, 1234);
    standin::Reset();
    EXPECT_TRUE(QueryPerformanceCounter(&value));
}

} // namespace
