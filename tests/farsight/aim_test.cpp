// AimApproach behind the game's aim step.
#include "tests/farsight/farsight_fixture.h"

namespace farsight_test {
namespace {

// Every test here runs with the game's aim step redirected to Farsight's routine. The closing
// check that GameAimCalls stays empty shows the game's own step is not reached.
class Aim : public FarsightTest {
protected:
    void SetUp() override
    {
        FarsightTest::SetUp();
        RedirectAim();
    }
};

TEST_F(Aim, SnapsOrStepsTowardTheTarget)
{
    struct Case {
        const char* name;
        bool retail;
        float angle;
        float target;
        float rate;
        float snapThreshold;
        float frameTime;
        float expected;
    };
    // With retail aim off, the angle snaps to the target whatever the rate. With it on, the step
    // is rate × frame time: 4 × 0.5 = 2 going from 0 toward 10. The angle snaps to the target when
    // the gap is at most the threshold (|10 - 9| = 1 ≤ 1.0), when rate or frame time is not
    // positive, or when one step would reach or pass the target (8.5 + 2 > 10).
    const Case cases[] = {
        {"snaps", false, 3.0f, -40.0f, 4.0f, 0.0f, 0.5f, -40.0f},
        {"snaps whatever the rate", false, 3.0f, 40.0f, 0.0f, 0.0f, 0.5f, 40.0f},
        {"steps 2 toward +10", true, 0.0f, 10.0f, 4.0f, 0.5f, 0.5f, 2.0f},
        {"steps 2 toward -10", true, 0.0f, -10.0f, 4.0f, 0.5f, 0.5f, -2.0f},
        {"within the threshold", true, 9.0f, 10.0f, 4.0f, 1.5f, 0.5f, 10.0f},
        {"at the threshold", true, 9.0f, 10.0f, 0.5f, 1.0f, 0.5f, 10.0f},
        {"rate 0", true, 0.0f, 10.0f, 0.0f, 0.5f, 0.5f, 10.0f},
        {"negative rate", true, 0.0f, 10.0f, -4.0f, 0.5f, 0.5f, 10.0f},
        {"no frame time", true, 0.0f, 10.0f, 4.0f, 0.5f, 0.0f, 10.0f},
        {"one step reaches", true, 8.5f, 10.0f, 4.0f, 0.5f, 0.5f, 10.0f},
        {"one step exactly", true, 8.0f, 10.0f, 4.0f, 0.5f, 0.5f, 10.0f},
        {"negative threshold, already there", true, 10.0f, 10.0f, 4.0f, -1.0f, 0.5f, 10.0f},
        {"frame time scales the step", true, 0.0f, 10.0f, 4.0f, 0.5f, 0.25f, 1.0f},
    };
    for (const Case& c : cases) {
        FarsightSettings.useRetailAutoAim = c.retail;
        game::WriteFloat(game::kFrameTimeFactor, c.frameTime);
        float angle = c.angle;
        // Seeded with 99, so the check below proves that delta is overwritten with the target
        // minus the starting angle.
        float delta = 99.0f;
        const game::CallerReport report = game::RunAimStep(&angle, &delta, c.target, c.rate, c.snapThreshold);
        EXPECT_EQ(angle, c.expected) << c.name;
        EXPECT_EQ(delta, c.target - c.angle) << c.name << ": the difference before the move";
        EXPECT_EQ(report.returned, reinterpret_cast<std::uintptr_t>(&angle)) << c.name;
        EXPECT_EQ(report.stackDifference, 0) << c.name << ": the caller removes the arguments";
        EXPECT_TRUE(report.registersKept) << c.name;
    }
    EXPECT_TRUE(game::GameAimCalls().empty());
}

TEST_F(Aim, NullPointers)
{
    // In both modes, a null delta still lets the angle move. A null angle gives a return of 0 and
    // leaves delta untouched.
    for (bool retail : {false, true}) {
        FarsightSettings.useRetailAutoAim = retail;
        float angle = 1.0f;
        EXPECT_EQ(game::RunAimStep(&angle, nullptr, 5.0f, 0.0f, 0.0f).returned,
                  reinterpret_cast<std::uintptr_t>(&angle));
        EXPECT_EQ(angle, 5.0f);

        float delta = 99.0f;
        const game::CallerReport report = game::RunAimStep(nullptr, &delta, 5.0f, 1.0f, 0.0f);
        EXPECT_EQ(report.returned, 0u);
        EXPECT_EQ(delta, 99.0f) << "nothing written without an angle";
        EXPECT_EQ(report.stackDifference, 0);
    }
}

} // namespace
} // namespace farsight_test
