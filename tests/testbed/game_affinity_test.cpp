// The game's affinity request reaches the stand-in layer's
// SetProcessAffinityMask through its import entry.

#include "testbed/game/standin_game.h"
#include "testbed/win/affinity_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

namespace {

// After Reset and Build, the game's import entry already holds the layer's SetProcessAffinityMask
// address, so the default request needs no patching to arrive there. It must leave exactly one
// recorded call, for this process with mask 1, and set the layer's mask to 1.
TEST(GameAffinity, TheRequestPinsTheProcessThroughTheLayer)
{
    standin::Reset();
    standin_game::Build();
    EXPECT_EQ(standin_game::ReadDword(standin_game::kAffinityImportEntry),
              reinterpret_cast<std::uintptr_t>(&SetProcessAffinityMask));

    EXPECT_EQ(standin_game::RunAffinityRequest(), TRUE);

    EXPECT_EQ(standin::ProcessAffinityMask(), 1u);
    const auto calls = standin::SetAffinityCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].process, GetCurrentProcess());
    EXPECT_EQ(calls[0].mask, 1u);
    // Nothing passes through the game's recorded import calls, so the entry led straight to the
    // layer.
    EXPECT_TRUE(standin_game::ImportCalls().empty());
    EXPECT_EQ(standin_game::CallerFaults(), 0u);
}

TEST(GameAffinity, ATestMayChooseTheRequestedMaskAtTheSameSite)
{
    standin::Reset();
    standin_game::Build();
    const auto site = standin_game::ReadBytes(standin_game::kAffinityCall, 6);

    EXPECT_EQ(standin_game::RunAffinityRequest(0x30), TRUE);
    EXPECT_EQ(standin_game::RunAffinityRequest(0x100), FALSE); // not a processor of the system

    EXPECT_EQ(site, (std::vector<std::uint8_t>{0xFF, 0x15, 0xB4, 0x81, 0x63, 0x00}));
    const auto calls = standin::SetAffinityCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].mask, 0x30u);
    EXPECT_EQ(calls[1].mask, 0x100u);
    // The refused 0x100 request was still recorded, but the mask stays at the last accepted value,
    // 0x30.
    EXPECT_EQ(standin::ProcessAffinityMask(), 0x30u);
    EXPECT_EQ(standin_game::CallerFaults(), 0u);
}

} // namespace
