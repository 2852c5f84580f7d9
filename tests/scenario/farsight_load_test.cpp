// Farsight loaded into the stand-in game the way the plug-in loader does,
// then the game's camera, aim and HUD code run through the patched calls.
#include "testbed/game/camera.h"
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/standin_control.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace game = standin_game::camera;

// Copies the built Farsight.asi into the given directory under the given name and returns the new
// path; std::filesystem::copy_file throws if that file already exists, so each load needs its own
// directory or name.
std::string CopyModule(const TempDir& dir, const std::string& name = "Farsight.asi")
{
    const std::string target = dir.File(name);
    std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Farsight.asi", target);
    return target;
}

// The module whose code a call reaches now.
HMODULE ModuleReachedBy(std::uintptr_t operand)
{
    // The operand is the 4-byte displacement of a call, which counts from the end of the
    // instruction, that is operand + 4. For example, operand 0x401001 holding 0x100 gives target
    // 0x401105, and unsigned wraparound handles backward displacements.
    const std::uintptr_t target = operand + 4 + standin_game::ReadDword(operand);
    HMODULE module = nullptr;
    // Looks up the module that contains the target address without adding a reference, so the
    // probe cannot keep a module loaded; the handle stays null when no module holds the target.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(target), &module);
    return module;
}

class FarsightLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        // Stores the actor's address, cast to 32 bits, in the game's player cell so the camera
        // code finds this player.
        standin_game::WriteDword(game::kPlayerCell, static_cast<std::uint32_t>(player.Address()));
    }
    void TearDown() override { standin::Reset(); }

    game::CallerReport RunCamera()
    {
        // Clears out before every run so that comparing it with out2 reflects only this run's
        // writes.
        out = {};
        return game::RunCameraUpdate(player, &out2, &base, &frame, &out);
    }

    TempDir dir;
    game::Actor player;
    game::Vec4 base{0.0f, 0.0f, 0.0f, 1.0f};
    game::Matrix frame = game::Identity();
    game::Vec4 out{};
    game::Vec4 out2{};
};

TEST_F(FarsightLoad, FirstStartWritesTheSettingsAndTakesOverAllThreeCalls)
{
    const standin_loader::LoadedModule module = standin_loader::LoadPlugin(CopyModule(dir));
    ASSERT_NE(module.handle, nullptr) << module.error;
    EXPECT_TRUE(module.hasDllMain);
    EXPECT_TRUE(module.initializeCalled);
    EXPECT_FALSE(module.conventionBroken);
    // Exactly one module, Farsight itself, asked to skip thread attach and detach notifications.
    EXPECT_EQ(standin::DisabledThreadLibraryCalls(), std::vector<HMODULE>{module.handle});
    EXPECT_TRUE(standin::Threads().empty()) << "Farsight starts no thread";

    const std::string ini = FileBytes(dir.File("Farsight.ini"));
    EXPECT_EQ(ini.substr(0, 12), "[Farsight]\r\n");
    // The file must end with this setting followed by a blank line, with nothing after it.
    const std::string tail = "\r\ncl_UseRetailAutoAim=0\r\n\r\n";
    ASSERT_GT(ini.size(), tail.size());
    EXPECT_EQ(ini.substr(ini.size() - tail.size()), tail);
    EXPECT_NE(ini.find("\r\ncl_CrosshairMode=1\r\n"), std::string::npos);

    // All three patched call sites now lead into this module's code.
    for (std::uintptr_t operand : {game::kAimApproachOperand, game::kCameraPitchOperand, game::kCrosshairOperand})
        EXPECT_EQ(ModuleReachedBy(operand), module.handle) << std::hex << operand;

    // The camera: the standard routine, pitch 15 at first, five arguments removed.
    const game::CallerReport camera = RunCamera();
    EXPECT_EQ(camera.stackDifference, 0);
    EXPECT_TRUE(camera.registersKept);
    EXPECT_EQ(camera.returned, reinterpret_cast<std::uintptr_t>(&out2));
    EXPECT_TRUE(game::GameCameraPitchCalls().empty());
    EXPECT_EQ(game::RotationCalls().at(0).degrees, 15.0f);
    EXPECT_EQ(player.Get<float>(game::kPitch), 15.0f);
    EXPECT_EQ(std::memcmp(&out, &out2, sizeof out), 0);
    // Arm (0, 0.3, -1.5) is long enough; pitched by 15 degrees about x.
    const float c = static_cast<float>(std::cos(15.0 * 3.14159265358979 / 180.0));
    const float s = static_cast<float>(std::sin(15.0 * 3.14159265358979 / 180.0));
    EXPECT_NEAR(out.y, 0.3f * c + 1.5f * s, 1e-5f);
    EXPECT_NEAR(out.z, 0.3f * s - 1.5f * c, 1e-5f);

    // Looking up for a frame.
    player.Set<float>(game::kLookY, 3.0f);
    game::WriteFloat(game::kFrameTimeFactor, 0.5f);
    RunCamera();
    // The expected pitch is 15 + 3 × 0.5 × 11 = 31.5, which grows with both the look input and the
    // frame factor.
    EXPECT_EQ(player.Get<float>(game::kPitch), 15.0f + 3.0f * 0.5f * 11.0f);

    // The aim snaps.
    float angle = 0.0f;
    float delta = 0.0f;
    // With these arguments a single step moves both the angle and its delta the whole way to 25,
    // and the game's own aim routine is not called.
    const game::CallerReport aim = game::RunAimStep(&angle, &delta, 25.0f, 1.0f, 0.0f);
    EXPECT_EQ(angle, 25.0f);
    EXPECT_EQ(delta, 25.0f);
    EXPECT_EQ(aim.stackDifference, 0);
    EXPECT_TRUE(game::GameAimCalls().empty());

    // Farsight's crosshair.
    const game::CallerReport hud = game::RunHud();
    EXPECT_EQ(hud.stackDifference, 0);
    EXPECT_EQ(game::LineCalls().size(), 8u);
    EXPECT_TRUE(game::RetailCrosshairRotations().empty());
}

TEST_F(FarsightLoad, PlayersSettingsChooseTheRoutines)
{
    dir.Write("Farsight.ini",
              "[Farsight]\r\ncl_AltCameraYAxis=1\r\ncl_CrosshairMode=0\r\ncl_UseRetailAutoAim=1\r\n");
    const auto crosshairCall = standin_game::ReadBytes(game::kCrosshairCall, 5);
    const standin_loader::LoadedModule module = standin_loader::LoadPlugin(CopyModule(dir));
    ASSERT_NE(module.handle, nullptr) << module.error;

    // Both limits are compared as raw dwords, so the exact float bits the module wrote are
    // checked.
    EXPECT_EQ(standin_game::ReadDword(game::kPitchLowerLimit), 0xC2480000u);
    EXPECT_EQ(standin_game::ReadDword(game::kPitchUpperLimit), 0x42700000u);
    // Crosshair mode 0 leaves the crosshair call exactly as the game built it.
    EXPECT_EQ(standin_game::ReadBytes(game::kCrosshairCall, 5), crosshairCall) << "mode 0 with rotation: the game's";

    // The alternative camera follows the player's own pitch, beyond the standard limits.
    player.Set<float>(game::kPitch, 55.0f);
    const game::CallerReport camera = RunCamera();
    EXPECT_EQ(camera.stackDifference, 0);
    EXPECT_EQ(camera.returned, reinterpret_cast<std::uintptr_t>(&out2));
    EXPECT_EQ(game::Calls().front(), "alt pitch condition");
    EXPECT_EQ(game::RotationCalls().at(0).degrees, 55.0f);

    // The aim steps at the game's rate.
    game::WriteFloat(game::kFrameTimeFactor, 0.5f);
    float angle = 0.0f;
    // With the same frame factor, this step ends at 2 rather than jumping to the target of 10.
    game::RunAimStep(&angle, nullptr, 10.0f, 4.0f, 0.5f);
    EXPECT_EQ(angle, 2.0f);

    // The game's own crosshair, rotating.
    game::RunHud();
    EXPECT_EQ(game::RetailCrosshairRotations().size(), 1u);
    EXPECT_TRUE(game::LineCalls().empty());
}

TEST_F(FarsightLoad, EachLoadedCopyPointsTheCallsAtItself)
{
    // Two copies are loaded from separate directories, and the copy loaded later owns all three
    // calls afterwards.
    const standin_loader::LoadedModule first = standin_loader::LoadPlugin(CopyModule(dir, "Farsight.asi"));
    ASSERT_NE(first.handle, nullptr) << first.error;
    TempDir other;
    const standin_loader::LoadedModule second = standin_loader::LoadPlugin(CopyModule(other));
    ASSERT_NE(second.handle, nullptr) << second.error;
    ASSERT_NE(first.handle, second.handle);
    for (std::uintptr_t operand : {game::kAimApproachOperand, game::kCameraPitchOperand, game::kCrosshairOperand})
        EXPECT_EQ(ModuleReachedBy(operand), second.handle);
    EXPECT_EQ(RunCamera().stackDifference, 0);
    // The HUD has not run yet, so no line has been drawn; RunHud then draws Farsight's 8 lines.
    EXPECT_EQ(game::LineCalls().size(), 0u);
    game::RunHud();
    EXPECT_EQ(game::LineCalls().size(), 8u);
}

TEST_F(FarsightLoad, AnotherGameBuildIsLeftToItself)
{
    // Replacing the camera call's opcode byte means the image no longer matches. Farsight then
    // leaves even the two intact calls alone and never changes any protection.
    standin_game::WriteBytes(game::kCameraPitchCall, {0x90});   // no call where Farsight expects one
    const auto aimCall = standin_game::ReadBytes(game::kAimApproachCall, 5);
    const auto crosshairCall = standin_game::ReadBytes(game::kCrosshairCall, 5);
    const standin_loader::LoadedModule module = standin_loader::LoadPlugin(CopyModule(dir));
    ASSERT_NE(module.handle, nullptr) << module.error;
    EXPECT_TRUE(module.initializeCalled);

    EXPECT_EQ(standin_game::ReadBytes(game::kAimApproachCall, 5), aimCall);
    EXPECT_EQ(standin_game::ReadBytes(game::kCrosshairCall, 5), crosshairCall);
    EXPECT_TRUE(standin::VirtualProtectCalls().empty());
    game::RunHud();
    EXPECT_EQ(game::RetailCrosshairRotations().size(), 1u);
    float angle = 0.0f;
    game::RunAimStep(&angle, nullptr, 10.0f, 4.0f, 0.5f);
    // The aim call still reaches the game's own routine exactly once.
    EXPECT_EQ(game::GameAimCalls().size(), 1u);
}

} // namespace
