// The alternative camera pitch routine behind the game's camera update.
#include "tests/farsight/camera_fixture.h"

#include <algorithm>
#include <vector>

namespace farsight_test {
namespace {

// Each test sends the game's camera update through CameraPitchAlternative, with a frame time of
// 0.5 unless a test writes its own.
class AlternativeCamera : public CameraTest {
protected:
    void SetUp() override
    {
        CameraTest::SetUp();
        RedirectCamera(reinterpret_cast<const void*>(&CameraPitchAlternative));
        game::WriteFloat(game::kFrameTimeFactor, 0.5f);
    }
};

TEST_F(AlternativeCamera, CallsTheGameAndLeavesOut2Unwritten)
{
    actor.Set<float>(game::kPitch, 30.0f);
    const CameraRun run = Run();

    // Unlike the standard routine, this one asks the alt pitch condition before prepare and the
    // alt bob condition after it. It leaves out2 holding the sentinel, and it leaves the offset
    // and both camera words at zero.
    EXPECT_EQ(game::Calls(), (std::vector<std::string>{"alt pitch condition", "camera prepare", "alt bob condition",
                                                       "rotation", "transform", "transform", "compose"}));
    const auto prepare = game::PrepareCalls().at(0);
    EXPECT_EQ(prepare.object, actor.Address());
    EXPECT_EQ(prepare.base, reinterpret_cast<std::uintptr_t>(&base));
    EXPECT_EQ(prepare.frame, reinterpret_cast<std::uintptr_t>(&frame));
    EXPECT_EQ(prepare.third, 0u);
    for (const auto& condition : game::ConditionCalls())
        EXPECT_EQ(condition.object, actor.Address());
    const auto rotation = game::RotationCalls().at(0);
    EXPECT_EQ(rotation.axis, game::kPitchAxis);
    EXPECT_EQ(rotation.degrees, 30.0f);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(Bits(rotation.handedOver.m[i]), Bits(i == 15 ? 1.0f : 0.0f)) << i;
    EXPECT_EQ(game::TransformCalls().at(1).matrix, reinterpret_cast<std::uintptr_t>(&frame));

    // The arm (0, 0.3, -1.5) is pitched 30 degrees about x, with sin 30 = 0.5, and then added to
    // base (1, 2, 3).
    const float c = std::sqrt(3.0f) / 2.0f;
    EXPECT_NEAR(run.out.y, 2.0f + 0.3f * c + 1.5f * 0.5f, 1e-5f);
    EXPECT_NEAR(run.out.z, 3.0f + 0.3f * 0.5f - 1.5f * c, 1e-5f);
    EXPECT_TRUE(SameBits(run.out2, kOut2Sentinel)) << "out2 is returned, never written";
    EXPECT_EQ(run.report.stackDifference, 0) << "five stack arguments removed";
    EXPECT_TRUE(run.report.registersKept);

    const game::Vec4 offset = Offset();
    EXPECT_EQ(Bits(offset.x), 0u);
    EXPECT_EQ(Bits(offset.y), 0u);
    EXPECT_EQ(Bits(offset.z), 0u);
    EXPECT_EQ(standin_game::ReadDword(game::kCameraWord1), 0u);
    EXPECT_EQ(standin_game::ReadDword(game::kCameraWord2), 0u);

    // This time out2 starts zeroed, and the return value is still out2's address even though
    // nothing is written through it.
    game::Vec4 out{};
    game::Vec4 out2{};
    EXPECT_EQ(game::RunCameraUpdate(actor, &out2, &base, &frame, &out).returned, reinterpret_cast<std::uintptr_t>(&out2));
}

TEST_F(AlternativeCamera, PitchInputAndItsLimits)
{
    struct Case {
        const char* name;
        float objectPitch;
        float input;
        float sensitivity;
        float expected;
    };
    // The expectations imply a step of input × sensitivity × frame time × 30, with limits of -50
    // and 60. For example 12 + 1 × 1 × 0.5 × 30 = 27, 12 - 1 × 0.5 × 0.5 × 30 = 4.5, and 50 + 15
    // clamps to 60. The clamp applies even with zero input, and a NaN input leaves the pitch as it
    // was.
    const Case cases[] = {
        {"zero input", 12.0f, 0.0f, 1.0f, 12.0f},
        {"up", 12.0f, 1.0f, 1.0f, 27.0f},
        {"down with sensitivity", 12.0f, -1.0f, 0.5f, 4.5f},
        {"clamped at 60", 50.0f, 1.0f, 1.0f, 60.0f},
        {"clamped at -50", -40.0f, -1.0f, 1.0f, -50.0f},
        {"a pitch beyond the limits is clamped even without input", 75.0f, 0.0f, 1.0f, 60.0f},
        {"no number keeps the pitch", 12.0f, NAN, 1.0f, 12.0f},
    };
    for (const Case& c : cases) {
        game::Actor object;
        altPitchOwner = nullptr;   // each case's object may reuse the last one's address
        object.Set<float>(game::kPitch, c.objectPitch);
        object.Set<float>(game::kLookY, c.input);
        FarsightSettings.cameraYSensitivity = c.sensitivity;
        game::ClearCalls();
        Run(object);
        // Farsight's pitch, the object's pitch and the angle handed to the rotation all carry the
        // same value.
        EXPECT_EQ(altPitch, c.expected) << c.name;
        EXPECT_EQ(object.Get<float>(game::kPitch), c.expected) << c.name;
        EXPECT_EQ(PitchHandedOver(), c.expected) << c.name;
    }
}

// Farsight keeps one pitch and takes it over from whichever object the
// camera follows when that object changes.
TEST_F(AlternativeCamera, PitchBelongsToTheObjectFollowed)
{
    game::Actor first;
    game::Actor second;
    first.Set<float>(game::kPitch, 10.0f);
    second.Set<float>(game::kPitch, -20.0f);

    Run(first);
    EXPECT_EQ(altPitch, 10.0f);
    // The first run on a new object adopts that object's pitch and records its body as the owner.
    EXPECT_EQ(altPitchOwner, static_cast<void*>(first.body));

    // The same object again: Farsight's own pitch goes on, whatever the
    // object now holds.
    first.Set<float>(game::kPitch, 33.0f);
    first.Set<float>(game::kLookY, 1.0f);
    Run(first);
    // 10 + 1 × 0.5 × 30 = 25. The object's 33 is ignored because the owner has not changed.
    EXPECT_EQ(altPitch, 25.0f);

    Run(second);
    EXPECT_EQ(altPitch, -20.0f);
    EXPECT_EQ(altPitchOwner, static_cast<void*>(second.body));

    first.Set<float>(game::kLookY, 0.0f);
    first.Set<float>(game::kPitch, 5.0f);
    // Back on first after second, the owner has changed again. So the object's 5 is taken over,
    // and input 0 adds nothing.
    Run(first);
    EXPECT_EQ(altPitch, 5.0f);
}

// The object's pitch wins (unclamped, and not written back) in state 20,
// with +0x1194 set as it was before the prepare call, or with B2.
TEST_F(AlternativeCamera, HandBack)
{
    struct Case {
        const char* name;
        std::int32_t state;
        std::uint32_t handBackWord;
        std::uint8_t b2;
        bool handsBack;
    };
    // Every case starts at 75 with input -1. A hand-back keeps 75 unclamped; otherwise 75 - 15 =
    // 60 lands on the upper limit. The condition's answer counts whenever it is nonzero, 0x80
    // included. State 5 hands back for the standard camera but not here.
    const Case cases[] = {
        {"state 20", 20, 0, 0, true},
        {"hand-back word", 3, 1, 0, true},
        {"B2", 3, 0, 1, true},
        {"B2 answered as 0x80", 3, 0, 0x80, true},
        {"state 5 keeps Farsight's pitch here", 5, 0, 0, false},
        {"none", 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Reset so that each case takes over the object's pitch rather than continuing the
        // previous case's pitch.
        altPitchOwner = nullptr;
        actor.Set<float>(game::kPitch, 75.0f);
        actor.Set<float>(game::kLookY, -1.0f);
        actor.Set<std::int32_t>(game::kState, c.state);
        actor.Set<std::uint32_t>(game::kPitchHandBack, c.handBackWord);
        game::SetAnswers({.altPitchCondition = c.b2});
        game::ClearCalls();
        Run();
        const float expected = c.handsBack ? 75.0f : 60.0f;
        EXPECT_EQ(altPitch, expected) << c.name;
        EXPECT_EQ(PitchHandedOver(), expected) << c.name;
        EXPECT_EQ(actor.Get<float>(game::kPitch), expected) << c.name;
    }

    // The word is read before the game's prepare call changes it.
    actor.Set<std::int32_t>(game::kState, 0);
    actor.Set<std::uint32_t>(game::kPitchHandBack, 0);
    actor.Set<float>(game::kPitch, 70.0f);
    actor.Set<float>(game::kLookY, 0.0f);
    game::SetAnswers({});
    altPitchOwner = nullptr;
    // The prepare call sets the hand-back word to 1. Yet the pitch of 70 is clamped to 60 and
    // written back, so the word that counted is the 0 read before prepare.
    game::SetPrepareAction([](game::Actor& object) { object.Set<std::uint32_t>(game::kPitchHandBack, 1); });
    Run();
    EXPECT_EQ(altPitch, 60.0f);
    EXPECT_EQ(actor.Get<float>(game::kPitch), 60.0f);
}

// A kick of amplitude A over its duration first raises the pitch by about
// A/2, then brings it back near where it started.
TEST_F(AlternativeCamera, KickRisesThenReturns)
{
    const float frameTime = 1.0f / 60.0f;
    // At 1/60 per frame, a 0.5 second kick takes about 30 runs. The loop itself lowers the
    // remaining time after each run.
    game::WriteFloat(game::kFrameTimeFactor, frameTime);
    actor.Set<float>(game::kPitch, 5.0f);
    actor.Set<float>(game::kKickDuration, 0.5f);
    actor.Set<float>(game::kKickAmplitude, 10.0f);
    actor.Set<float>(game::kKickRemaining, 0.5f);

    std::vector<float> pitches;
    while (actor.Get<float>(game::kKickRemaining) > 0.0f) {
        Run();
        pitches.push_back(altPitch);
        actor.Set<float>(game::kKickRemaining, actor.Get<float>(game::kKickRemaining) - frameTime);
    }
    ASSERT_GE(pitches.size(), 29u);
    const auto peak = std::max_element(pitches.begin(), pitches.end());
    EXPECT_NEAR(*peak, 10.0f, 0.5f) << "raised by about half the amplitude";
    EXPECT_GT(peak - pitches.begin(), 3) << "the rise takes several frames";
    EXPECT_NEAR(pitches.back(), 5.0f, 0.5f) << "back near the start";
    EXPECT_LT(pitches.back(), *peak - 4.0f);
    EXPECT_EQ(actor.Get<float>(game::kPitch), pitches.back());

    // No kick in sub-state 4, nor without time remaining.
    for (auto [subState, remaining] : {std::pair{4, 0.25f}, std::pair{0, 0.0f}, std::pair{0, -0.1f}}) {
        altPitchOwner = nullptr;
        actor.Set<float>(game::kPitch, 5.0f);
        actor.Set<std::int32_t>(game::kSubState, subState);
        actor.Set<float>(game::kKickRemaining, remaining);
        Run();
        EXPECT_EQ(altPitch, 5.0f) << "T=" << subState << " R=" << remaining;
    }
}

// One frame of a kick (D 1, A 10, frame time 0.1, phase (1 - R/D) x 90
// degrees): while the sine stays below one half the pitch follows it up; once
// it is past one half the pitch goes down by as much; the frame that crosses
// one half rises to it and falls back by what lies beyond.
TEST_F(AlternativeCamera, KickFrameByPhase)
{
    struct Case {
        const char* name;
        float remaining;
        float expected;
    };
    // The phase moves from (1 - R) × 90 to (1 - (R - 0.1)) × 90 degrees. For R = 0.7 that is 27 to
    // 36 degrees. Sin 27 ≈ 0.4540 rises 0.0460 to one half, and sin 36 ≈ 0.5878 lies 0.0878 beyond
    // it, giving a net fall of 0.0418 times A.
    const Case cases[] = {
        {"rising: sin 9 - sin 0", 1.0f, 5.0f + 10.0f * 0.1564345f},
        {"crossing one half: (1 - sin 27) - sin 36", 0.7f, 5.0f - 10.0f * 0.0417757f},
        {"past one half: sin 45 - sin 54", 0.5f, 5.0f - 10.0f * 0.1019102f},
    };
    game::WriteFloat(game::kFrameTimeFactor, 0.1f);
    actor.Set<float>(game::kKickDuration, 1.0f);
    actor.Set<float>(game::kKickAmplitude, 10.0f);
    for (const Case& c : cases) {
        altPitchOwner = nullptr;
        actor.Set<float>(game::kPitch, 5.0f);
        actor.Set<float>(game::kKickRemaining, c.remaining);
        Run();
        EXPECT_NEAR(altPitch, c.expected, 1e-4f) << c.name;
        // The kicked pitch is written back to the object as well.
        EXPECT_EQ(actor.Get<float>(game::kPitch), altPitch) << c.name;
    }
}

TEST_F(AlternativeCamera, KickIsClampedAndABrokenKickIsDropped)
{
    game::WriteFloat(game::kFrameTimeFactor, 1.0f / 60.0f);
    actor.Set<float>(game::kPitch, 58.0f);
    actor.Set<float>(game::kKickDuration, 0.5f);
    actor.Set<float>(game::kKickAmplitude, 100.0f);
    // With amplitude 100, the first frame moves the phase by 3 degrees. Sin 3 ≈ 0.052, so the
    // pitch would rise about 5.2 from 58, and the result is clamped to 60.
    actor.Set<float>(game::kKickRemaining, 0.5f);   // the first frame rises by about 5
    Run();
    EXPECT_EQ(altPitch, 60.0f);

    // A kick without duration would make the pitch no number for good.
    for (float duration : {0.0f, NAN}) {
        altPitchOwner = nullptr;
        actor.Set<float>(game::kPitch, 8.0f);
        actor.Set<float>(game::kKickDuration, duration);
        actor.Set<float>(game::kKickRemaining, 0.25f);
        Run();
        // With a duration of 0 or NaN the kick is skipped entirely, so a pitch of 8 is kept and
        // written back unchanged.
        EXPECT_EQ(altPitch, 8.0f) << duration;
        EXPECT_EQ(actor.Get<float>(game::kPitch), 8.0f) << duration;
    }
}

TEST_F(AlternativeCamera, ArmsAndSpecialView)
{
    const float a = 0.3f;
    const float b = 0.2f;
    actor.SetBob(a, b);
    // The alternative bob height is |sin(4(a + b))| / 20. Here 4 × 0.5 = 2, so |sin 2| / 20 ≈
    // 0.0455. The standard camera uses 4a + b instead.
    const float bob = static_cast<float>(std::fabs(std::sin(double(4.0f * (a + b))) / 20.0));

    struct Case {
        const char* name;
        std::int32_t state;
        std::uint8_t b3;
        bool bob;
    };
    // The bob arm is used in state 5, or in state 8 when B3 answers nonzero. B3 alone, outside
    // state 8, gives the ordinary arm.
    const Case cases[] = {
        {"state 5", 5, 0, true},
        {"state 8 with B3", 8, 1, true},
        {"state 8 without B3", 8, 0, false},
        {"B3 alone", 3, 1, false},
    };
    for (const Case& c : cases) {
        actor.Set<std::int32_t>(game::kState, c.state);
        game::SetAnswers({.altBobCondition = c.b3});
        game::ClearCalls();
        Run();
        const game::Vec4 arm = ArmHandedOver();
        if (c.bob) {
            EXPECT_EQ(arm.x, 0.0f) << c.name;
            EXPECT_NEAR(arm.y, bob, 1e-9f) << c.name;
            EXPECT_EQ(arm.z, -0.001f) << c.name;
            EXPECT_EQ(arm.w, 0.0f) << c.name;
        } else {
            EXPECT_TRUE(SameBits(arm, game::ReadVec4(game::kArmVector))) << c.name;
        }
    }

    // No minimum arm length here.
    game::SetAnswers({});
    actor.Set<std::int32_t>(game::kState, 0);
    game::WriteVec4(game::kArmVector, {0.0f, 0.0f, 0.5f, 0.0f});
    game::ClearCalls();
    Run();
    // Unlike the standard camera, an arm of length 0.5 is handed over without being lengthened to
    // 1.05.
    EXPECT_EQ(ArmHandedOver().z, 0.5f);

    // Special view: the object's flag as a 32-bit word; the pitch is never
    // turned over, and B3 is not asked.
    altPitchOwner = nullptr;
    actor.Set<float>(game::kPitch, 20.0f);
    game::WriteByte(game::kViewFlag, 0);
    game::WriteByte(game::kSpecialViewFlag1, 1);
    game::WriteByte(game::kSpecialViewFlag2, 1);
    // The value 0x100 leaves the flag's low byte clear. The alternative routine still treats it as
    // a special view because it reads the whole word.
    actor.Set<std::uint32_t>(game::kSpecialView, 0x100);
    game::ClearCalls();
    Run();
    EXPECT_TRUE(SameBits(ArmHandedOver(), game::ReadVec4(game::kArmVectorSpecial)));
    // The pitch of 20 is handed over as is, where the standard camera would give -20 with both
    // flags set.
    EXPECT_EQ(PitchHandedOver(), 20.0f);
    const auto calls = game::Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "alt bob condition"), 0);
    EXPECT_EQ(standin_game::ReadDword(game::kSpecialViewWord1), 0u);
    EXPECT_EQ(standin_game::ReadDword(game::kSpecialViewWord2), 0u);

    // With both flags cleared, the run sets the first flag again and uses the ordinary arm.
    game::WriteByte(game::kSpecialViewFlag2, 0);
    game::WriteByte(game::kSpecialViewFlag1, 0);
    game::ClearCalls();
    Run();
    EXPECT_TRUE(SameBits(ArmHandedOver(), game::ReadVec4(game::kArmVector)));
    EXPECT_EQ(game::ReadByte(game::kSpecialViewFlag1), 1);
}

} // namespace
} // namespace farsight_test
