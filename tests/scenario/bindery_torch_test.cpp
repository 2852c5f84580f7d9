// Bindery loaded into the stand-in game: the torch key bound in the
// bindings file switches the torch of the weapon in hand, and the module's
// worker survives weapons whose torch routine or fields fault.
#include "testbed/game/front_end.h"
#include "testbed/game/player.h"
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/keyboard_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/thread_pacing_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace player = standin_game::player;

class BinderyTorchScenario : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
    void TearDown() override { standin::Reset(); }

    // Loads the module with "48=G" in its file and runs its worker, paced,
    // past the game's start page into the game itself.
    void LoadIntoRunningGame()
    {
        dir_.Write("Bindery.ini", "48=G\r\n");
        const std::string target = dir_.File("Bindery.asi");
        std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Bindery.asi", target);
        standin::PaceNewThreads(true);
        const standin_loader::LoadedModule module = standin_loader::LoadPlugin(target);
        standin::PaceNewThreads(false);
        ASSERT_NE(module.handle, nullptr) << module.error;
        ASSERT_FALSE(standin::Threads().empty());
        worker_ = standin::Threads().back().id;
        ASSERT_TRUE(standin::WaitUntilParked(worker_));
        ASSERT_TRUE(standin_game::ShowPage("start"));
        ASSERT_TRUE(standin::Step(worker_));
        ASSERT_EQ(standin_game::BindingCode(48), 34) << "G, from the file";
        standin_game::ShowNoPage();
    }

    // One worker pass in the game (50 ms).
    void Pass()
    {
        DWORD slept = 0;
        ASSERT_TRUE(standin::Step(worker_, &slept)) << "the worker is alive";
        EXPECT_EQ(slept, 50u);
    }

    TempDir dir_;
    DWORD worker_ = 0;
};

TEST_F(BinderyTorchScenario, TorchKeySwitchesTheWeaponInHand)
{
    LoadIntoRunningGame();
    player::PutPlayerInGame();
    void* weapon = player::MakeWeapon();
    player::EquipWeapon(weapon, 1);

    standin::PressKey('G');
    Pass();
    EXPECT_TRUE(player::LightOn(weapon));
    standin::ReleaseKey('G');
    for (int i = 0; i < 6; ++i)
        Pass();
    standin::PressKey('G');
    Pass();
    EXPECT_FALSE(player::LightOn(weapon));

    const auto calls = player::TorchCalls();
    ASSERT_EQ(calls.size(), 3u) << "on, once re-asserted at 300 ms, off";
    EXPECT_TRUE(calls[0].on);
    EXPECT_TRUE(calls[1].on);
    EXPECT_FALSE(calls[2].on);
    const auto printed = player::PrintCalls();
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_EQ(printed[0].channel, 1109);
    EXPECT_EQ(printed[0].text.compare(0, 24, "[KM] Torch toggle: ON (w"), 0) << printed[0].text;
}

TEST_F(BinderyTorchScenario, TheWorkerSurvivesFaultingWeapons)
{
    LoadIntoRunningGame();
    // The search meets the broken weapons first.
    void* faulting = player::PutBrokenInventoryInGame();

    standin::PressKey('G');
    for (int i = 0; i < 8; ++i)
        Pass();
    standin::ReleaseKey('G');
    Pass();
    standin::PressKey('G');
    Pass();

    const auto calls = player::TorchCalls();
    ASSERT_EQ(calls.size(), 3u) << "on, re-asserted at 300 ms, then off";
    for (const player::TorchCall& call : calls)
        EXPECT_EQ(call.weapon, faulting);
    EXPECT_FALSE(calls.back().on);
    EXPECT_EQ(player::PrintCalls().size(), 2u);

    // The inventory itself goes bad: slots 0 to 15 are still searched, and
    // the weapon there switches.
    void* good = player::MakeWeapon();
    player::PutWeaponInSlot(1, nullptr);
    player::PutWeaponInSlot(5, good);
    player::SetInventoryPointer(player::UnmappedAddress());
    standin::ReleaseKey('G');
    Pass();
    standin::PressKey('G');
    Pass();
    EXPECT_TRUE(player::LightOn(good));
}

} // namespace
