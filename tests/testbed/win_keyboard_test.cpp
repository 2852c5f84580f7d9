// The scripted keyboard and mouse behind the stand-in GetAsyncKeyState.

#include "testbed/win/keyboard_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

std::uint16_t Query(int key)
{
    return static_cast<std::uint16_t>(GetAsyncKeyState(key));
}

class Keyboard : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }
};

// Bit 0 is one-shot: the first query after a press reports it and also clears it, so a key held
// down reads 0x8001 once and then 0x8000.
TEST_F(Keyboard, DownSetsBit15AndAPressSinceTheLastQuerySetsBit0Once)
{
    EXPECT_EQ(Query('K'), 0x0000);
    standin::PressKey('K');
    EXPECT_EQ(Query('K'), 0x8001) << "down, and pressed since the last query";
    EXPECT_EQ(Query('K'), 0x8000) << "still down; the press was reported";
    EXPECT_EQ(Query('J'), 0x0000) << "another key";
    standin::ReleaseKey('K');
    EXPECT_EQ(Query('K'), 0x0000);

    // A press and release between two queries shows only in bit 0.
    standin::PressKey(VK_LBUTTON);
    standin::ReleaseKey(VK_LBUTTON);
    // Released before any query, the key is up, so bit 15 is clear, but its press has not been
    // reported yet: 0x0001 now, then 0x0000 once that query has read it.
    EXPECT_EQ(Query(VK_LBUTTON), 0x0001);
    EXPECT_EQ(Query(VK_LBUTTON), 0x0000);
}

TEST_F(Keyboard, CodesOutsideTheKeyRangeAreNeverDown)
{
    // Every code from 1 to 255 is pressed first, so the zeros below cannot come from keys that are
    // simply up.
    for (int key = 1; key < 256; ++key)
        standin::PressKey(key);
    for (int key : {-1, 256, 1000, 0x10000})
        EXPECT_EQ(Query(key), 0) << key;
    EXPECT_EQ(Query(0), 0) << "0 names no key";
    // 255 is the highest code that reads down, which makes 256 the first code outside the range.
    EXPECT_EQ(Query(255) & 0x8000, 0x8000);
}

TEST_F(Keyboard, GenericModifiersReportEitherSideAndPressTheLeftOne)
{
    // Only the right shift is down, yet the generic VK_SHIFT reads down because either side
    // counts; VK_LSHIFT stays up.
    standin::PressKey(VK_RSHIFT);
    EXPECT_EQ(Query(VK_SHIFT) & 0x8000, 0x8000);
    EXPECT_EQ(Query(VK_LSHIFT) & 0x8000, 0);
    EXPECT_EQ(Query(VK_RSHIFT) & 0x8000, 0x8000);

    // Pressing the generic VK_CONTROL presses the left control, as the VK_LCONTROL and VK_RCONTROL
    // checks below show.
    standin::PressKey(VK_CONTROL);
    EXPECT_EQ(Query(VK_LCONTROL) & 0x8000, 0x8000);
    EXPECT_EQ(Query(VK_CONTROL) & 0x8000, 0x8000);
    EXPECT_EQ(Query(VK_RCONTROL) & 0x8000, 0);
    // Releasing the side-specific left code also clears the generic code, and the full 0 shows
    // that the queries above already used up its press bit.
    standin::ReleaseKey(VK_LCONTROL);
    EXPECT_EQ(Query(VK_CONTROL), 0) << "released through its side-specific code";

    EXPECT_EQ(Query(VK_MENU), 0);
    // A press of VK_RMENU also sets the press bit of the generic VK_MENU, which was queried as 0
    // just before.
    standin::PressKey(VK_RMENU);
    EXPECT_EQ(Query(VK_MENU), 0x8001);
}

TEST_F(Keyboard, ScheduledKeysFollowTheTickCount)
{
    const DWORD start = GetTickCount();
    // The key is down from tick start+100 until tick start+200, and AdvanceClockMicroseconds moves
    // the clock that GetTickCount reads. The advance of 99'000 µs stops one tick short of
    // start+100, and the next 1'000 µs reaches it exactly.
    standin::ScheduleKeyDown(VK_SPACE, start + 100, start + 200);
    EXPECT_EQ(Query(VK_SPACE), 0);
    standin::AdvanceClockMicroseconds(99'000);
    EXPECT_EQ(Query(VK_SPACE), 0);
    standin::AdvanceClockMicroseconds(1'000);
    EXPECT_EQ(Query(VK_SPACE), 0x8001) << "down from its first tick";
    EXPECT_EQ(Query(VK_SPACE), 0x8000);
    EXPECT_TRUE(standin::IsKeyDown(VK_SPACE));
    // This brings the clock to start+200, the last tick, where the key already reads up.
    standin::AdvanceClockMicroseconds(100'000);
    EXPECT_EQ(Query(VK_SPACE), 0) << "up at its last tick";

    // A scheduled press that began and ended between two queries.
    standin::ScheduleKeyDown(VK_SPACE, start + 250, start + 260);
    // The clock is now at start+300, past the whole window from 250 to 260, so that press shows
    // only in bit 0.
    standin::AdvanceClockMicroseconds(100'000);
    EXPECT_EQ(Query(VK_SPACE), 0x0001);
    EXPECT_EQ(Query(VK_SPACE), 0x0000);
}

TEST_F(Keyboard, QueriesAreCountedAndResetForgetsEverything)
{
    standin::PressKey('A');
    standin::ScheduleKeyDown('B', GetTickCount(), GetTickCount() + 1000);
    Query('A');
    Query('A');
    // 300 is outside the key range but still counts toward the total: 3 queries in all, against 2
    // for 'A'.
    Query(300);
    EXPECT_EQ(standin::KeyQueryCount('A'), 2u);
    EXPECT_EQ(standin::TotalKeyQueries(), 3u);

    standin::Reset();
    EXPECT_EQ(standin::TotalKeyQueries(), 0u);
    EXPECT_EQ(standin::KeyQueryCount('A'), 0u);
    // After Reset the pressed 'A' and the scheduled 'B', whose window still covers the current
    // tick, both read 0.
    EXPECT_EQ(Query('A'), 0);
    EXPECT_EQ(Query('B'), 0);
}

} // namespace
