// The stand-in game's camera area as built: the three callers reach the
// game's own routines with their conventions, and the routines the camera
// code uses answer and compute as documented.

#include "testbed/game/camera.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/testbed/convention_cases.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace standin_game::camera;

class GameCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
};

TEST_F(GameCamera, CallersReachTheGamesOwnRoutines)
{
    for (std::uintptr_t call : {kCameraPitchCall, kAimApproachCall, kCrosshairCall})
        EXPECT_EQ(standin_game::ReadBytes(call, 1)[0], 0xE8) << std::hex << call;
    EXPECT_EQ(standin_game::CallTarget(kCameraPitchCall), kGameCameraPitch);
    EXPECT_EQ(standin_game::CallTarget(kAimApproachCall), kGameAimApproach);
    EXPECT_EQ(standin_game::CallTarget(kCrosshairCall), kRetailCrosshair);

    Actor actor;
    Vec4 base{}, out{}, out2{};
    Matrix frame = Identity();
    const CallerReport camera = RunCameraUpdate(actor, &out2, &base, &frame, &out);
    EXPECT_EQ(camera.stackDifference, 0);
    EXPECT_TRUE(camera.registersKept);
    EXPECT_EQ(camera.returned, reinterpret_cast<std::uintptr_t>(&out2));
    const auto pitchCalls = GameCameraPitchCalls();
    ASSERT_EQ(pitchCalls.size(), 1u);
    EXPECT_EQ(pitchCalls[0].object, actor.Address());
    EXPECT_EQ(pitchCalls[0].out2, reinterpret_cast<std::uintptr_t>(&out2));
    EXPECT_EQ(pitchCalls[0].base, reinterpret_cast<std::uintptr_t>(&base));
    EXPECT_EQ(pitchCalls[0].third, kCameraThirdArgument);
    EXPECT_EQ(pitchCalls[0].frame, reinterpret_cast<std::uintptr_t>(&frame));
    EXPECT_EQ(pitchCalls[0].out, reinterpret_cast<std::uintptr_t>(&out));

    float angle = 0.0f;
    float delta = 0.0f;
    WriteFloat(kFrameTimeFactor, 0.5f);
    const CallerReport aim = RunAimStep(&angle, &delta, 10.0f, 4.0f, 0.5f);
    EXPECT_EQ(aim.stackDifference, 0);
    EXPECT_TRUE(aim.registersKept);
    EXPECT_EQ(angle, 2.0f) << "the game steps";
    EXPECT_EQ(delta, 10.0f);
    ASSERT_EQ(GameAimCalls().size(), 1u);
    EXPECT_EQ(GameAimCalls()[0].rate, 4.0f);

    const CallerReport hud = RunHud();
    EXPECT_EQ(hud.stackDifference, 0);
    EXPECT_EQ(RetailCrosshairRotations(), std::vector<std::uint32_t>{0x3F400000u});   // 0.75
}

// A callee that removes too much, or too little, shows in the report.
TEST_F(GameCamera, CallersMeasureTheirStack)
{
    // cdecl in place of the camera's member routine: the five arguments stay.
    auto leaves = [](std::uintptr_t at) {
        const std::uint8_t ret[] = {0xC3};
        standin_game::WriteBytes(at, std::vector<std::uint8_t>(ret, ret + 1));
    };
    leaves(kGameCameraPitch);
    Actor actor;
    Vec4 v{};
    Matrix m = Identity();
    EXPECT_EQ(RunCameraUpdate(actor, &v, &v, &m, &v).stackDifference, -20);

    // A callee removing the aim step's arguments itself: ret 20.
    standin_game::WriteBytes(kGameAimApproach, {0xC2, 0x14, 0x00});
    float angle = 0.0f;
    EXPECT_EQ(RunAimStep(&angle, nullptr, 1.0f, 1.0f, 1.0f).stackDifference, 20);
}

// ESP at the entry of whatever a caller's call reaches.
std::uint32_t entryEsp = 0;

// Each caller calls on a stack only 4-byte aligned, as the game may, and
// notices a callee that loses one of EBX, ESI, EDI and EBP.
TEST_F(GameCamera, CallersUseAFourByteAlignedStackAndCheckTheRegisters)
{
    struct Caller {
        const char* name;
        std::uintptr_t routine;   // what the call reaches as built
        std::vector<std::uint8_t> ret;   // its convention's return
        std::function<CallerReport()> run;
    };
    Actor actor;
    Vec4 v{};
    Matrix m = Identity();
    float angle = 0.0f;
    const Caller callers[] = {
        {"camera", kGameCameraPitch, {0xC2, 0x14, 0x00}, [&] { return RunCameraUpdate(actor, &v, &v, &m, &v); }},
        {"aim", kGameAimApproach, {0xC3}, [&] { return RunAimStep(&angle, nullptr, 1.0f, 1.0f, 1.0f); }},
        {"hud", kRetailCrosshair, {0xC3}, [] { return RunHud(); }},
    };
    const std::vector<std::uint8_t> noteEsp = convention_test::NoteEspBytes(&entryEsp);
    // Nothing lost, then each of EBX, ESI, EDI and EBP.
    std::vector<std::vector<std::uint8_t>> losses = {{}};
    losses.insert(losses.end(), convention_test::kRegisterLossBytes.begin(), convention_test::kRegisterLossBytes.end());
    for (const Caller& caller : callers) {
        for (std::size_t loss = 0; loss < losses.size(); ++loss) {
            SCOPED_TRACE(testing::Message() << caller.name << ", loss " << loss);
            standin_game::Build();
            std::vector<std::uint8_t> routine = noteEsp;
            routine.insert(routine.end(), losses[loss].begin(), losses[loss].end());
            routine.insert(routine.end(), caller.ret.begin(), caller.ret.end());
            standin_game::WriteBytes(caller.routine, routine);
            entryEsp = 0;
            const CallerReport report = caller.run();
            EXPECT_EQ(report.stackDifference, 0);
            EXPECT_EQ(report.registersKept, loss == 0);
            EXPECT_EQ((entryEsp + 4) % 16, 4u);
        }
    }
}

TEST_F(GameCamera, RoutinesAnswerWithGarbageAboveTheByte)
{
    Actor actor;
    SetAnswers({.cameraCondition = 1, .altPitchCondition = 0, .altBobCondition = 2, .crosshairAllowed = 0});
    using Cdecl = std::uint32_t(__attribute__((cdecl)) *)(void*);
    using Member = std::uint32_t(__attribute__((thiscall)) *)(void*);
    EXPECT_EQ(reinterpret_cast<Cdecl>(kCameraCondition)(actor.body), 0xA5A5A501u);
    EXPECT_EQ(reinterpret_cast<Member>(kAltPitchCondition)(actor.body), 0xA5A5A500u);
    EXPECT_EQ(reinterpret_cast<Member>(kAltBobCondition)(actor.body), 0xA5A5A502u);
    EXPECT_EQ(reinterpret_cast<Member>(kCrosshairAllowed)(actor.body), 0xA5A5A500u);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"camera condition", "alt pitch condition", "alt bob condition",
                                                 "crosshair allowed"}));
}

TEST_F(GameCamera, MatrixWork)
{
    // Rotation about x by 90 degrees turns (0, 0, 1) to (0, -1, 0).
    Matrix m{};
    m.m[15] = 1.0f;
    using RotationFn = void(__attribute__((thiscall)) *)(Matrix*, const void*, float);
    reinterpret_cast<RotationFn>(kRotationMatrix)(&m, reinterpret_cast<const void*>(kPitchAxis), 90.0f);
    const Vec4 turned = Transform({0.0f, 0.0f, 1.0f, 0.0f}, m);
    EXPECT_NEAR(turned.x, 0.0f, 1e-6f);
    EXPECT_NEAR(turned.y, -1.0f, 1e-6f);
    EXPECT_NEAR(turned.z, 0.0f, 1e-6f);

    // The transform may be asked to replace its own input.
    Vec4 v{0.0f, 2.0f, 0.0f, 0.0f};
    using TransformFn = void(__attribute__((thiscall)) *)(Vec4*, const Vec4*, const Matrix*);
    reinterpret_cast<TransformFn>(kTransformVector)(&v, &v, &m);
    EXPECT_NEAR(v.y, 0.0f, 1e-6f);
    EXPECT_NEAR(v.z, 2.0f, 1e-6f);

    // Translation reaches points (w = 1), not directions (w = 0).
    Matrix move = Identity();
    move.m[12] = 5.0f;
    EXPECT_EQ(Transform({1.0f, 0.0f, 0.0f, 1.0f}, move).x, 6.0f);
    EXPECT_EQ(Transform({1.0f, 0.0f, 0.0f, 0.0f}, move).x, 1.0f);

    Vec4 out{};
    const Vec4 base{1.0f, 2.0f, 3.0f, 9.0f};
    const Vec4 arm{0.5f, 0.25f, -1.0f, 0.0f};
    using ComposeFn = void(__attribute__((cdecl)) *)(Vec4*, const Vec4*, const Vec4*);
    reinterpret_cast<ComposeFn>(kCameraCompose)(&out, &base, &arm);
    EXPECT_EQ(out.x, 1.5f);
    EXPECT_EQ(out.y, 2.25f);
    EXPECT_EQ(out.z, 2.0f);
    EXPECT_EQ(out.w, 1.0f);
}

} // namespace
