// DrawCrosshair behind the HUD's crosshair call.
#include "tests/farsight/farsight_fixture.h"

#include <cmath>
#include <vector>

namespace farsight_test {
namespace {

// Each arm runs from the gap s out to s plus this length, and the expected ends are compared bit
// for bit, so any change in how the sum is rounded shows up.
constexpr std::uint32_t kArmBits = 0x3C23D70B;   // one step above 0.01f

// Each test points the game's crosshair call at DrawCrosshair and gives the game a player before
// the HUD runs, so mode 1 has someone to draw for.
class Crosshair : public FarsightTest {
protected:
    void SetUp() override
    {
        FarsightTest::SetUp();
        RedirectCrosshair();
        // Only the low 32 bits of the actor's address fit the player cell;
        // ModeOneWithoutACrosshairNow writes 0 here to take the no-player path.
        standin_game::WriteDword(game::kPlayerCell, static_cast<std::uint32_t>(player.Address()));
    }

    // Runs the HUD and checks what holds for every mode: the convention and
    // the draw state left cleared.
    std::vector<game::LineCall> Draw()
    {
        // Clearing first means LineCalls holds only the lines from this one HUD run.
        game::ClearCalls();
        const game::CallerReport report = game::RunHud();
        // A zero stack difference with the registers kept shows DrawCrosshair returned to the
        // game's caller as its calling convention expects, whatever the mode.
        EXPECT_EQ(report.stackDifference, 0);
        EXPECT_TRUE(report.registersKept);
        return game::LineCalls();
    }

    static void ExpectDrawStateCleared(const char* what)
    {
        EXPECT_EQ(game::ReadByte(game::kDrawStateByte), 0) << what;
        EXPECT_EQ(standin_game::ReadDword(game::kDrawStateWord1), 0u) << what;
        EXPECT_EQ(standin_game::ReadDword(game::kDrawStateWord2), 0u) << what;
    }

    // The eight lines for a gap s, as the table of arms gives them.
    static void ExpectArms(const std::vector<game::LineCall>& lines, float s)
    {
        // Each arm is two parallel lines, e on either side of its axis, so the pair lies 0.001
        // apart.
        const float e = 0.0005f;
        // t and u are summed in float exactly as the drawn ends must be, so the bit comparison
        // holds; for s = 0.005, t is 0.005 plus the arm length.
        const float t = s + FromBits(kArmBits);
        const float u = -s - FromBits(kArmBits);
        // Rows go in the order of the calls: the +y arm's pair, then -y, then -x, then +x.
        const float expected[8][4] = {
            {-e, s, -e, t}, {e, s, e, t}, {-e, -s, -e, u}, {e, -s, e, u},
            {-s, -e, u, -e}, {-s, e, u, e}, {s, -e, t, -e}, {s, e, t, e},
        };
        ASSERT_EQ(lines.size(), 8u);
        for (int i = 0; i < 8; ++i) {
            const game::LineCall& line = lines[i];
            // Comparing bits also tells -0.0 from +0.0, which matters for the fixed-0 case, where
            // -s is -0.0.
            EXPECT_EQ(Bits(line.x1), Bits(expected[i][0])) << "line " << i + 1;
            EXPECT_EQ(Bits(line.y1), Bits(expected[i][1])) << "line " << i + 1;
            EXPECT_EQ(Bits(line.x2), Bits(expected[i][2])) << "line " << i + 1;
            EXPECT_EQ(Bits(line.y2), Bits(expected[i][3])) << "line " << i + 1;
            // Every line is opaque grey (160, 160, 160, 255) with flag 1.
            EXPECT_EQ(line.red, 160);
            EXPECT_EQ(line.green, 160);
            EXPECT_EQ(line.blue, 160);
            EXPECT_EQ(line.alpha, 255);
            EXPECT_EQ(line.flag, 1);
            // While drawing: the state byte clear, the rotation's and the
            // word's bits copied in.
            EXPECT_EQ(line.stateByte, 0);
            EXPECT_EQ(line.stateWord1, Bits(0.75f));
            EXPECT_EQ(line.stateWord2, 0x00C0FFEEu);
        }
    }

    game::Actor player;
};

TEST_F(Crosshair, ModeTwoDrawsNothingAndClearsTheState)
{
    // Mode 2 must still clear the draw state even though it draws nothing.
    FarsightSettings.crosshairMode = 2;
    EXPECT_TRUE(Draw().empty());
    // Calls() being empty shows that no routine of the game was reached at all.
    EXPECT_TRUE(game::Calls().empty());
    ExpectDrawStateCleared("mode 2");
}

TEST_F(Crosshair, ModeZeroDrawsTheGamesOwn)
{
    FarsightSettings.crosshairMode = 0;
    // With rotation on, the game's crosshair is drawn once with the game's own rotation, and
    // Farsight adds no lines.
    FarsightSettings.retailCrosshairRotate = true;
    EXPECT_TRUE(Draw().empty());
    EXPECT_EQ(game::RetailCrosshairRotations(), std::vector<std::uint32_t>{Bits(0.75f)});

    // Frozen: drawn with rotation 0.0, and the game's value is back after,
    // bit for bit (here a NaN with a payload).
    FarsightSettings.retailCrosshairRotate = false;
    // A NaN with a payload proves the rotation is put back by copying bits, not by float
    // arithmetic that could quiet or change it.
    standin_game::WriteDword(game::kCrosshairRotation, 0x7FC12345);
    Draw();
    EXPECT_EQ(game::RetailCrosshairRotations(), std::vector<std::uint32_t>{0u});
    EXPECT_EQ(standin_game::ReadDword(game::kCrosshairRotation), 0x7FC12345u);
    // Unlike modes 1 and 2, mode 0 leaves the state byte as the game's crosshair set it.
    EXPECT_EQ(game::ReadByte(game::kDrawStateByte), 1) << "the game's crosshair keeps its own state";
}

TEST_F(Crosshair, ModeOneDrawsEightLinesAtTheGap)
{
    struct Case {
        const char* name;
        bool dynamic;
        float spread;
        float lookX, lookY, moveX, moveY;
        float expected;
    };
    // Dynamic gap: 0.05 times the spread plus a share of look and movement, capped at 0.025; for
    // "look widens", |(0.6, 0.8)| = 1 gives 0.005 + 0.005 = 0.01. Fixed gap: 0.05 times the
    // spread, with input ignored and no cap.
    const Case cases[] = {
        {"defaults at rest", true, 0.1f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f * 0.05f},
        {"look widens", true, 0.1f, 0.6f, 0.8f, 0.0f, 0.0f, 0.1f * 0.05f + 0.005f},
        {"move widens", true, 0.1f, 0.0f, 0.0f, -0.3f, 0.4f, 0.1f * 0.05f + 0.01f * 0.5f},
        {"never above 0.025", true, 0.1f, 3.0f, 4.0f, 0.0f, 0.0f, 0.025f},
        {"a wide base is held at 0.025 too", true, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.025f},
        {"no-number input gives the widest", true, 0.1f, NAN, 0.0f, 0.0f, 0.0f, 0.025f},
        {"fixed 1.0", false, 1.0f, 3.0f, 4.0f, 5.0f, 5.0f, 0.05f},
        {"fixed, no upper bound", false, 10.0f, 0.0f, 0.0f, 0.0f, 0.0f, 10.0f * 0.05f},
        {"fixed 0: the arms start at the centre", false, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FarsightSettings.dynamicCrosshair = c.dynamic;
        FarsightSettings.fixedCrosshairSpread = c.spread;
        player.Set<float>(game::kLookX, c.lookX);
        player.Set<float>(game::kLookY, c.lookY);
        player.Set<float>(game::kMoveX, c.moveX);
        player.Set<float>(game::kMoveY, c.moveY);
        const auto lines = Draw();
        ExpectArms(lines, c.expected);
        ExpectDrawStateCleared(c.name);
    }
    // With a gap of 0 the arms' ends are the length itself: its exact bits.
    const auto lines = Draw();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(Bits(lines[0].y2), kArmBits);
    // lines[2] ends at u = -0 - arm, the arm length with only the sign bit set.
    EXPECT_EQ(Bits(lines[2].y2), kArmBits | 0x80000000u);
}

TEST_F(Crosshair, ModeOneWithoutACrosshairNow)
{
    struct Case {
        const char* name;
        std::uint32_t enabled;
        bool player;
        std::uint8_t allowed;
        bool asksPlayer;
    };
    const Case cases[] = {
        {"the game's crosshair switched off", 0, true, 1, false},
        {"no player", 1, false, 1, false},
        {"the player may not aim (AL clear, the rest of EAX not)", 1, true, 0, true},
    };
    for (const Case& c : cases) {
        standin_game::WriteDword(game::kCrosshairEnabled, c.enabled);
        // The cases change shared cells in turn, so each writes all three conditions anew rather
        // than relying on the one before.
        standin_game::WriteDword(game::kPlayerCell, c.player ? static_cast<std::uint32_t>(player.Address()) : 0u);
        game::SetAnswers({.crosshairAllowed = c.allowed});
        EXPECT_TRUE(Draw().empty()) << c.name;
        // The player is asked whether it may aim only once the crosshair is enabled and a player
        // exists; the first two cases must return before that question.
        EXPECT_EQ(game::ConditionCalls().size(), c.asksPlayer ? 1u : 0u) << c.name;
        if (c.asksPlayer) {
            EXPECT_EQ(game::ConditionCalls()[0].object, player.Address());
        }
        ExpectDrawStateCleared(c.name);
        // Dirtying the state word before the next case makes that case's clearing check meaningful
        // again.
        standin_game::WriteDword(game::kDrawStateWord1, 0x66666666);
    }
}

} // namespace
} // namespace farsight_test
