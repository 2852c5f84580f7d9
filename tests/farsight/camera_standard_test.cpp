// The standard camera pitch routine behind the game's camera update.
#include "tests/farsight/camera_fixture.h"

#include <vector>

namespace farsight_test {
namespace {

// Each test sends the game's camera update through CameraPitchStandard, with frame time left as
// the fixture sets it unless a test writes its own.
class StandardCamera : public CameraTest {
protected:
    void SetUp() override
    {
        CameraTest::SetUp();
        RedirectCamera(reinterpret_cast<const void*>(&CameraPitchStandard));
    }
};

TEST_F(StandardCamera, CallsTheGameInOrderAndHandsBackOut2)
{
    standardPitch = 30.0f;
    const CameraRun run = Run();

    // The standard routine asks one condition, prepares, rotates the prepared matrix by the pitch,
    // transforms the arm twice and composes the result with base.
    EXPECT_EQ(game::Calls(), (std::vector<std::string>{"camera condition", "camera prepare", "rotation", "transform",
                                                       "transform", "compose"}));
    ASSERT_EQ(game::ConditionCalls().size(), 1u);
    EXPECT_EQ(game::ConditionCalls()[0].object, actor.Address());
    const auto prepare = game::PrepareCalls().at(0);
    EXPECT_EQ(prepare.object, actor.Address());
    EXPECT_EQ(prepare.base, reinterpret_cast<std::uintptr_t>(&base));
    EXPECT_EQ(prepare.frame, reinterpret_cast<std::uintptr_t>(&frame));
    EXPECT_EQ(prepare.third, 0u);

    // The matrix is handed over prepared: zeros and a final 1.0.
    const auto rotation = game::RotationCalls().at(0);
    EXPECT_EQ(rotation.axis, game::kPitchAxis);
    EXPECT_EQ(rotation.degrees, 30.0f);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(Bits(rotation.handedOver.m[i]), Bits(i == 15 ? 1.0f : 0.0f)) << i;

    // The arm is transformed in place, by the rotation, then by the frame.
    const auto transforms = game::TransformCalls();
    ASSERT_EQ(transforms.size(), 2u);
    EXPECT_EQ(transforms[0].result, transforms[0].input);
    EXPECT_EQ(transforms[0].matrix, rotation.matrix);
    EXPECT_EQ(transforms[1].result, transforms[0].result);
    EXPECT_EQ(transforms[1].input, transforms[0].result);
    EXPECT_EQ(transforms[1].matrix, reinterpret_cast<std::uintptr_t>(&frame));
    const auto compose = game::ComposeCalls().at(0);
    // With an identity frame, out works out to base plus the rotated arm, as the expectations
    // below trace.
    EXPECT_EQ(compose.base, reinterpret_cast<std::uintptr_t>(&base));

    // Arm (0, 0.3, -1.5) pitched by 30 degrees about x: (0, 0.3c + 1.5s, 0.3s - 1.5c).
    const float c = std::sqrt(3.0f) / 2.0f;
    const float s = 0.5f;
    EXPECT_NEAR(run.out.x, 1.0f, 1e-5f);
    EXPECT_NEAR(run.out.y, 2.0f + 0.3f * c + 1.5f * s, 1e-5f);
    EXPECT_NEAR(run.out.z, 3.0f + 0.3f * s - 1.5f * c, 1e-5f);
    // out2 receives a copy of out, unlike the alternative routine, which leaves out2 untouched.
    EXPECT_TRUE(SameBits(run.out2, run.out)) << run.out2;
    EXPECT_EQ(run.report.stackDifference, 0) << "five stack arguments removed";
    EXPECT_TRUE(run.report.registersKept);
    // GameCameraPitchCalls stays empty, so the game's own pitch routine is never reached.
    EXPECT_TRUE(game::GameCameraPitchCalls().empty());

    EXPECT_EQ(standin_game::ReadDword(game::kCameraWord1), 0u);
    EXPECT_EQ(standin_game::ReadDword(game::kCameraWord2), 0u);
}

TEST_F(StandardCamera, ReturnsOut2AndLeavesANullOut2Alone)
{
    game::Vec4 out{};
    game::Vec4 out2{};
    game::CallerReport report = game::RunCameraUpdate(actor, &out2, &base, &frame, &out);
    EXPECT_EQ(report.returned, reinterpret_cast<std::uintptr_t>(&out2));
    EXPECT_TRUE(SameBits(out2, out));

    // A null out2 gives a return of 0, and the stack and registers still come back as they were.
    report = game::RunCameraUpdate(actor, nullptr, &base, &frame, &out);
    EXPECT_EQ(report.returned, 0u);
    EXPECT_EQ(report.stackDifference, 0);
    EXPECT_TRUE(report.registersKept);
}

TEST_F(StandardCamera, PitchInput)
{
    struct Case {
        const char* name;
        float start;
        float input;
        float sensitivity;
        float frameTime;
        float expected;
    };
    // The expectations imply a step of input × sensitivity × frame time × 11, with limits of -29
    // and 42. For example 15 + 2 × 1 × 0.5 × 11 = 26, and 15 + 2 × 0.5 × 0.5 × 11 = 20.5. Zero
    // input, negative zero included, leaves even an out-of-range pitch alone, while any nonzero
    // input clamps it. A NaN input keeps the pitch, and an infinite one lands on 42.
    const Case cases[] = {
        {"zero input keeps the pitch", 15.0f, 0.0f, 1.0f, 0.5f, 15.0f},
        {"negative zero is zero", 15.0f, -0.0f, 1.0f, 0.5f, 15.0f},
        {"zero input keeps a pitch beyond the limits", 50.0f, 0.0f, 1.0f, 0.5f, 50.0f},
        {"up", 15.0f, 2.0f, 1.0f, 0.5f, 26.0f},
        {"down", 15.0f, -2.0f, 1.0f, 0.5f, 4.0f},
        {"sensitivity", 15.0f, 2.0f, 0.5f, 0.5f, 20.5f},
        {"frame time", 15.0f, 2.0f, 1.0f, 0.25f, 20.5f},
        {"clamped at 42", 40.0f, 2.0f, 1.0f, 0.5f, 42.0f},
        {"exactly 42", 31.0f, 2.0f, 1.0f, 0.5f, 42.0f},
        {"clamped at -29", -20.0f, -2.0f, 1.0f, 0.5f, -29.0f},
        {"any input clamps a pitch beyond the limits", 50.0f, 0.001f, 1.0f, 0.5f, 42.0f},
        {"no number keeps the pitch", 15.0f, NAN, 1.0f, 0.5f, 15.0f},
        {"infinite input clamps", 15.0f, INFINITY, 1.0f, 0.5f, 42.0f},
    };
    for (const Case& c : cases) {
        // The test writes Farsight's pitch directly, so each case starts from its own value
        // whatever the object holds.
        standardPitch = c.start;
        FarsightSettings.cameraYSensitivity = c.sensitivity;
        game::WriteFloat(game::kFrameTimeFactor, c.frameTime);
        actor.Set<float>(game::kLookY, c.input);
        game::ClearCalls();
        Run();
        // The result is stored as Farsight's pitch, handed to the rotation and written to the
        // object.
        EXPECT_EQ(standardPitch, c.expected) << c.name;
        EXPECT_EQ(PitchHandedOver(), c.expected) << c.name;
        EXPECT_EQ(actor.Get<float>(game::kPitch), c.expected) << c.name << ": the object gets the pitch";
    }
}

// States in which the object's own pitch wins, unclamped, with the
// standard offset; the input of the frame is dropped.
TEST_F(StandardCamera, HandBackStates)
{
    struct Case {
        const char* name;
        std::int32_t state;
        std::int32_t subState;
        bool f1;
        bool f2;
        std::uint32_t handBackWord;   // +0x1194
        std::uint8_t c1Byte;          // +0x548
        bool handsBack;
    };
    // The pitch is handed back in state 5 or 20, in state 8 with sub-state 4 and F1 clear, with F2
    // set, or on C1. C1 needs both the +0x1194 word and the +0x548 byte to be nonzero. State 10
    // with sub-state 4, and state 8 with F1 set, do not hand back.
    const Case cases[] = {
        {"state 5", 5, 0, false, false, 0, 0, true},
        {"state 20", 20, 3, true, false, 0, 0, true},
        {"state 8, sub-state 4", 8, 4, false, false, 0, 0, true},
        {"state 8, sub-state 4 with F1", 8, 4, true, false, 0, 0, false},
        {"state 10, sub-state 4", 10, 4, false, false, 0, 0, false},
        {"C1", 3, 0, false, false, 7, 1, true},
        {"word of C1 alone", 3, 0, false, false, 7, 0, false},
        {"byte of C1 alone", 3, 0, false, false, 0, 1, false},
        {"F2", 1, 0, false, true, 0, 0, true},
        {"F2 in a close state", 13, 2, true, true, 0, 0, true},
        {"ordinary", 0, 0, false, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Every case starts Farsight's pitch at 10 and the object's at 55.5, with input 1, so the
        // two outcomes differ.
        standardPitch = 10.0f;
        actor.Set<float>(game::kPitch, 55.5f);
        actor.Set<float>(game::kLookY, 1.0f);
        actor.Set<std::int32_t>(game::kState, c.state);
        actor.Set<std::int32_t>(game::kSubState, c.subState);
        actor.Set<std::uint32_t>(game::kPitchHandBack, c.handBackWord);
        actor.Set<std::uint8_t>(game::kC1Byte, c.c1Byte);
        game::WriteByte(game::kStateFlagF1, c.f1);
        game::WriteByte(game::kStateFlagF2, c.f2);
        game::WriteFloat(game::kFrameTimeFactor, 0.5f);
        game::ClearCalls();
        Run();

        // 10 + 1 × 0.5 × 11 = 15.5, which is within the limits.
        const float input = 10.0f + 1.0f * 0.5f * 11.0f;
        EXPECT_EQ(standardPitch, c.handsBack ? 55.5f : input) << c.name;
        EXPECT_EQ(PitchHandedOver(), standardPitch) << c.name;
        EXPECT_EQ(actor.Get<float>(game::kPitch), standardPitch) << c.name;
        // Every hand-back case also writes the standard offset triple.
        if (c.handsBack) {
            const game::Vec4 offset = Offset();
            EXPECT_EQ(offset.x, 0.03f) << c.name;
            EXPECT_EQ(offset.y, -0.31f) << c.name;
            EXPECT_EQ(offset.z, 0.55f) << c.name;
        }
    }

    // The state counts as the object holds it after the game's prepare call.
    standardPitch = 10.0f;
    actor.Set<float>(game::kPitch, 55.5f);
    actor.Set<std::int32_t>(game::kState, 0);
    game::WriteByte(game::kStateFlagF2, 0);
    // The prepare call turns state 0 into 20, and the pitch is handed back, so the state is read
    // after prepare. The alternative camera reads its hand-back word before prepare.
    game::SetPrepareAction([](game::Actor& object) { object.Set<std::int32_t>(game::kState, 20); });
    Run();
    EXPECT_EQ(standardPitch, 55.5f);
    EXPECT_EQ(PitchHandedOver(), 55.5f);
}

// The offset vector for states that keep Farsight's pitch (F2 and C1 clear).
TEST_F(StandardCamera, OffsetByStateAndSubState)
{
    struct Triple {
        float x, y, z;
    };
    const Triple standard{0.03f, -0.31f, 0.55f};
    const Triple far{0.01f, -0.31f, 0.55f};
    const Triple raised{0.0f, 0.0f, 0.02f};
    const Triple close8{-0.041f, -0.012f, 0.03f};
    const Triple close10{-0.04f, -0.012f, 0.03f};
    const Triple close13{-0.036f, -0.02f, 0.05f};
    const Triple close14{-0.036f, -0.012f, 0.05f};
    const Triple close17{-0.02f, -0.012f, 0.02f};
    struct Row {
        std::int32_t state;
        std::int32_t subState;
        bool f1;
        Triple expected;
    };
    // Sub-state 2 picks the state's close triple whatever F1 is. Sub-state 1 picks it only with F1
    // clear, and the raised triple with F1 set. Other sub-states in states 8 and 13 give raised
    // with F1 set and far without it. State 10 gives raised for sub-state 0 with F1, but far for
    // sub-states 3 and 4 either way. State 14 with sub-state 0 and state 17 with -1 give far.
    // State 3 always gives standard, and every other listed state gives far.
    const Row rows[] = {
        {3, 0, false, standard}, {3, 2, true, standard},
        {8, 2, false, close8}, {8, 2, true, close8}, {8, 1, false, close8}, {8, 1, true, raised},
        {8, 0, false, far}, {8, 0, true, raised}, {8, 3, false, far}, {8, 3, true, raised}, {8, 4, true, raised},
        {8, 9, true, raised},
        {10, 2, false, close10}, {10, 2, true, close10}, {10, 1, false, close10}, {10, 1, true, raised},
        {10, 0, true, raised}, {10, 3, false, far}, {10, 3, true, far}, {10, 4, false, far}, {10, 4, true, far},
        {13, 2, false, close13}, {13, 1, false, close13}, {13, 1, true, raised}, {13, 3, true, raised},
        {13, 4, false, far}, {13, 4, true, raised},
        {14, 2, true, close14}, {14, 1, false, close14}, {14, 1, true, raised}, {14, 0, false, far},
        {17, 2, false, close17}, {17, 1, false, close17}, {17, 1, true, raised}, {17, -1, false, far},
        {0, 2, false, far}, {1, 1, false, far}, {9, 2, true, far}, {12, 1, false, far}, {15, 2, false, far},
        {21, 2, true, far}, {-8, 2, false, far},
    };
    for (const Row& row : rows) {
        actor.Set<std::int32_t>(game::kState, row.state);
        actor.Set<std::int32_t>(game::kSubState, row.subState);
        game::WriteByte(game::kStateFlagF1, row.f1);
        // The vector is pre-filled with 9s and w = 1, so each row proves that x, y and z were
        // written and w was left alone.
        game::WriteVec4(game::kOffsetVector, {9.0f, 9.0f, 9.0f, 1.0f});
        Run();
        const game::Vec4 offset = Offset();
        EXPECT_TRUE(Bits(offset.x) == Bits(row.expected.x) && Bits(offset.y) == Bits(row.expected.y) &&
                    Bits(offset.z) == Bits(row.expected.z))
            << "S=" << row.state << " T=" << row.subState << " F1=" << row.f1 << ": got " << offset;
        EXPECT_EQ(offset.w, 1.0f) << "only x, y and z are written";
    }
}

TEST_F(StandardCamera, ShortArmsAreLengthenedTo105)
{
    struct Case {
        const char* name;
        game::Vec4 arm;
        game::Vec4 expected;
    };
    // Arms shorter than 1.05 are scaled to length 1.05, using x, y and z only: (0.6, 0, -0.8) has
    // length 1 and is multiplied by 1.05. Lengths of 2, 0 and 0.0009 pass unchanged.
    const Case cases[] = {
        {"0.5 becomes 1.05", {0.0f, 0.0f, 0.5f, 0.0f}, {0.0f, 0.0f, 1.05f, 0.0f}},
        {"length 1", {0.6f, 0.0f, -0.8f, 0.0f}, {0.63f, 0.0f, -0.84f, 0.0f}},
        {"w is not part of the length and not scaled", {0.0f, -0.5f, 0.0f, 7.0f}, {0.0f, -1.05f, 0.0f, 7.0f}},
        {"2 unchanged", {0.0f, 2.0f, 0.0f, 0.0f}, {0.0f, 2.0f, 0.0f, 0.0f}},
        {"0 unchanged", {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
        {"almost nothing unchanged", {0.0f, 0.0009f, 0.0f, 0.0f}, {0.0f, 0.0009f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        game::WriteVec4(game::kArmVector, c.arm);
        game::ClearCalls();
        Run();
        const game::Vec4 arm = ArmHandedOver();
        EXPECT_NEAR(arm.x, c.expected.x, 1e-6f) << c.name;
        EXPECT_NEAR(arm.y, c.expected.y, 1e-6f) << c.name;
        EXPECT_NEAR(arm.z, c.expected.z, 1e-6f) << c.name;
        EXPECT_EQ(arm.w, c.expected.w) << c.name;
    }
    game::WriteVec4(game::kArmVector, {0.0f, 0.0f, 0.5f, 0.0f});
    game::ClearCalls();
    Run();
    // The 0.5 arm must come out with exactly the bits of 1.05f, not merely close to it.
    EXPECT_EQ(Bits(ArmHandedOver().z), Bits(1.05f)) << "exactly 1.05";
}

// The threshold is the float with bits 0x3F8D1EB7 (1.05f squared), one step
// below 1.1025f: an arm whose squared length is exactly that stays as it is,
// one a step shorter is scaled by 1.05 / its length.
TEST_F(StandardCamera, ArmLengthThresholdBits)
{
    // An arm (0, y, z, 0) whose squared length, summed in single precision
    // as x*x + y*y + z*z, has the given bits.
    auto armWithSquaredLength = [](std::uint32_t bits) {
        // The search tries y in steps of 0.0001 and every float z from 1.0499 to 1.0501 until the
        // single-precision sum has the wanted bits. NaN means no match, and the ASSERTs below then
        // stop the test.
        for (int k = 0; k < 2000; ++k) {
            const float y = 0.0001f * static_cast<float>(k);
            for (float z = 1.0499f; z < 1.0501f; z = std::nextafter(z, 2.0f))
                if (Bits(0.0f * 0.0f + y * y + z * z) == bits)
                    return game::Vec4{0.0f, y, z, 0.0f};
        }
        return game::Vec4{NAN, NAN, NAN, NAN};
    };
    const game::Vec4 atThreshold = armWithSquaredLength(0x3F8D1EB7u);
    const game::Vec4 below = armWithSquaredLength(0x3F8D1EB6u);
    ASSERT_FALSE(std::isnan(atThreshold.z));
    ASSERT_FALSE(std::isnan(below.z));

    game::WriteVec4(game::kArmVector, atThreshold);
    Run();
    EXPECT_TRUE(SameBits(ArmHandedOver(), atThreshold)) << ArmHandedOver();

    game::WriteVec4(game::kArmVector, below);
    game::ClearCalls();
    Run();
    const float scale = 1.05f / std::sqrt(FromBits(0x3F8D1EB6u));
    // The scale must differ from 1, or the below case could not be told apart from an unscaled
    // arm.
    ASSERT_NE(Bits(scale), Bits(1.0f));
    const game::Vec4 arm = ArmHandedOver();
    // Each component is multiplied by this single-precision scale, and the result is checked bit
    // for bit.
    EXPECT_EQ(Bits(arm.y), Bits(below.y * scale));
    EXPECT_EQ(Bits(arm.z), Bits(below.z * scale));
}

TEST_F(StandardCamera, ArmsThatAreNotLengthened)
{
    struct Case {
        const char* name;
        std::int32_t state;
        std::uint8_t b1;
        bool special;
    };
    // A special view (view flag clear, object flag set) and state 20 each hand over the 0.5 arm
    // without lengthening it.
    const Case cases[] = {
        {"special view", 0, 0, true},
        {"state 20", 20, 0, false},
    };
    for (const Case& c : cases) {
        game::WriteVec4(game::kArmVector, {0.0f, 0.0f, 0.5f, 0.0f});
        actor.Set<std::int32_t>(game::kState, c.state);
        game::WriteByte(game::kViewFlag, c.special ? 0 : 1);
        actor.Set<std::uint8_t>(game::kSpecialView, c.special ? 1 : 0);
        game::ClearCalls();
        Run();
        EXPECT_EQ(ArmHandedOver().z, 0.5f) << c.name;
    }
}

// State 5 or B1: the bob arm from the record at +0xB8. The sine's argument
// 4a + b is single precision; the sine itself double.
TEST_F(StandardCamera, BobArm)
{
    const float a = 12345.678f;
    const float b = 0.1f;
    const float singleArgument = 4.0f * a + b;
    const double doubleArgument = 4.0 * double(a) + double(b);
    const float expected = static_cast<float>(std::fabs(std::sin(double(singleArgument)) * 0.05));
    // The value of a is large, so 4a + b rounded to float differs from the same sum in double. The
    // ASSERT proves that the two give heights at least 1e-6 apart.
    ASSERT_GT(std::fabs(expected - static_cast<float>(std::fabs(std::sin(doubleArgument) * 0.05))), 1e-6f)
        << "the case tells the two arguments apart";
    actor.SetBob(a, b);

    struct Case {
        const char* name;
        std::int32_t state;
        std::uint8_t b1;
        bool bob;
    };
    // The bob arm is used in state 5, or when B1 answers nonzero, 2 included. An answer of 0 gives
    // the ordinary arm.
    const Case cases[] = {
        {"state 5", 5, 0, true},
        {"B1", 3, 1, true},
        {"B1 answered as 2", 3, 2, true},
        {"neither (AL clear, the rest of EAX not)", 3, 0, false},
    };
    for (const Case& c : cases) {
        actor.Set<std::int32_t>(game::kState, c.state);
        game::SetAnswers({.cameraCondition = c.b1});
        game::ClearCalls();
        Run();
        const game::Vec4 arm = ArmHandedOver();
        if (c.bob) {
            EXPECT_EQ(arm.x, 0.0f) << c.name;
            EXPECT_NEAR(arm.y, expected, 2e-9f) << c.name;
            EXPECT_EQ(arm.z, -0.001f) << c.name;
            EXPECT_EQ(arm.w, 0.0f) << c.name;
        } else {
            EXPECT_TRUE(SameBits(arm, game::ReadVec4(game::kArmVector))) << c.name << " " << arm;
        }
    }

    // The height is the sine's magnitude.
    actor.SetBob(0.0f, -1.0f);
    actor.Set<std::int32_t>(game::kState, 5);
    game::ClearCalls();
    Run();
    EXPECT_NEAR(ArmHandedOver().y, std::sin(1.0) * 0.05, 1e-8);

    // An object without a record bobs as at rest rather than fault.
    actor.DropBobRecord();
    game::ClearCalls();
    Run();
    EXPECT_EQ(ArmHandedOver().y, 0.0f);
}

TEST_F(StandardCamera, SpecialView)
{
    standardPitch = 20.0f;
    game::WriteByte(game::kViewFlag, 0);
    actor.Set<std::uint8_t>(game::kSpecialView, 1);

    // First flag only (or none): the ordinary arm, the first flag set.
    Run();
    // Both special-view words stay 0, and the pitch of 20 goes over unchanged.
    EXPECT_EQ(standin_game::ReadDword(game::kSpecialViewWord1), 0u);
    EXPECT_EQ(standin_game::ReadDword(game::kSpecialViewWord2), 0u);
    EXPECT_EQ(game::ReadByte(game::kSpecialViewFlag1), 1);
    EXPECT_TRUE(SameBits(ArmHandedOver(), game::ReadVec4(game::kArmVector)));
    EXPECT_EQ(PitchHandedOver(), 20.0f);

    // Both flags: the special arm and the pitch turned over.
    game::WriteByte(game::kSpecialViewFlag2, 1);
    game::ClearCalls();
    Run();
    EXPECT_TRUE(SameBits(ArmHandedOver(), game::ReadVec4(game::kArmVectorSpecial)));
    // The rotation gets -20, but Farsight's pitch and the object's pitch stay 20. The turn-over
    // applies only to the value handed over.
    EXPECT_EQ(PitchHandedOver(), -20.0f);
    EXPECT_EQ(standardPitch, 20.0f);
    EXPECT_EQ(actor.Get<float>(game::kPitch), 20.0f);

    // A hand-back gives the object's pitch, not turned over.
    actor.Set<std::int32_t>(game::kState, 20);
    actor.Set<float>(game::kPitch, 12.0f);
    game::ClearCalls();
    Run();
    // State 20 hands back 12, which is passed over without being turned, even with both flags set.
    EXPECT_EQ(PitchHandedOver(), 12.0f);

    // The standard camera tests the flag's byte: a word with only its second
    // byte set is no special view; nor is a set view flag.
    actor.Set<std::int32_t>(game::kState, 0);
    actor.Set<std::uint32_t>(game::kSpecialView, 0x100);
    game::ClearCalls();
    Run();
    EXPECT_GT(PitchHandedOver(), 0.0f);
    actor.Set<std::uint32_t>(game::kSpecialView, 1);
    game::WriteByte(game::kViewFlag, 1);
    game::ClearCalls();
    Run();
    EXPECT_GT(PitchHandedOver(), 0.0f);
}

} // namespace
} // namespace farsight_test
