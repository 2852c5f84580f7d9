// The game's frame-time routine on the simulated clock: the time step each
// query moves the clock by, and the guard that ends a poll loop on a clock
// that never moves.

#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

namespace {

using FrameTime = std::uint32_t(__attribute__((cdecl)) *)(std::uint32_t);

class GameFrameClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }

    // Polls the game's routine until it reports `target`, as a pacing
    // routine spins out the end of a frame; returns the number of queries.
    // Gives up (0) after more queries than the guard needs for 3 ms.
    static std::uint32_t SpinUntil(std::uint32_t target)
    {
        const auto frameTime = reinterpret_cast<FrameTime>(standin_game::FrameTimeRoutine());
        for (std::uint32_t queries = 1; queries <= 3 * standin_game::kStalledQueryLimit + 3; ++queries)
            if (frameTime(standin_game::kFrameTimerArgument) >= target) return queries;
        return 0;
    }
};

TEST_F(GameFrameClock, EachQueryMovesTheClockByTheStep)
{
    const auto frameTime = reinterpret_cast<FrameTime>(standin_game::FrameTimeRoutine());
    EXPECT_EQ(frameTime(1), 0u);
    EXPECT_EQ(frameTime(1), 0u) << "without a step the simulated clock stands still";

    standin_game::SetFrameTimeQueryStep(250);
    EXPECT_EQ(frameTime(1), 250u);
    EXPECT_EQ(frameTime(1), 500u);
    standin::AdvanceClockMicroseconds(1000);
    EXPECT_EQ(frameTime(1), 1750u);

    standin_game::Build();
    EXPECT_EQ(frameTime(1), 0u);
    EXPECT_EQ(frameTime(1), 0u) << "Build puts the step back to 0";
}

// The game's own limiter sleeps 1 ms per round; a step shortens the wait
// and the frame still ends at or past its duration.
TEST_F(GameFrameClock, LimiterWithAStepEndsAfterFewerSleeps)
{
    struct Case {
        std::uint32_t step;
        std::size_t sleeps;
        std::uint32_t elapsed;
    };
    const Case cases[] = {
        {0, 17, 17000},       // 17 sleeps of 1 ms
        {1000, 8, 17000},     // each round: 1 ms from the query and 1 ms of sleep
        {16666, 0, 16666},    // the first query already reaches the duration
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        standin::Reset();
        standin_game::Build();
        standin_game::SetFrameTimeQueryStep(c.step);
        EXPECT_EQ(standin_game::RunFrameLimiterStep(), c.elapsed);
        EXPECT_EQ(standin::SleepCalls().size(), c.sleeps);
        EXPECT_EQ(standin_game::FrameTimeArguments().size(), c.sleeps + 1);
        EXPECT_EQ(standin_game::StalledFrameTimeQueries(), 0u);
        EXPECT_EQ(standin_game::CallerFaults(), 0u);
    }
}

TEST_F(GameFrameClock, AStoppedClockIsCountedAndMovedOnInsteadOfHanging)
{
    // 1500 us on a clock nobody moves: two stalls of kStalledQueryLimit
    // queries, each moving the clock on by 1 ms.
    EXPECT_EQ(SpinUntil(1500), 2 * standin_game::kStalledQueryLimit + 1);
    EXPECT_EQ(standin_game::StalledFrameTimeQueries(), 2u);

    // With a step the same wait needs no help.
    standin_game::Build();
    standin_game::SetFrameTimeQueryStep(1);
    EXPECT_EQ(SpinUntil(1500), 1500u);
    EXPECT_EQ(standin_game::StalledFrameTimeQueries(), 0u);
}

// Queries spread over frames, each frame's clock moving, never add up to a
// stall; nor does a clock that moves only through Sleep between queries.
TEST_F(GameFrameClock, AMovingClockIsNeverTakenForAStoppedOne)
{
    const auto frameTime = reinterpret_cast<FrameTime>(standin_game::FrameTimeRoutine());
    for (std::uint32_t i = 0; i < standin_game::kStalledQueryLimit + 10; ++i) {
        if (i % 1000 == 0) Sleep(1);
        frameTime(1);
    }
    EXPECT_EQ(standin_game::StalledFrameTimeQueries(), 0u);

    // A new frame starts the count again.
    for (std::uint32_t i = 0; i < 3; ++i) {
        for (std::uint32_t q = 0; q + 1 < standin_game::kStalledQueryLimit / 2; ++q) frameTime(1);
        standin_game::RestartFrameClock();
    }
    EXPECT_EQ(standin_game::StalledFrameTimeQueries(), 0u);
}

} // namespace
