// InitializeASI: the one write into the game, and the games it leaves alone.

#include "stainward/timed_decals.h"

#include "testbed/game/decals.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/support/instruction_cache.h"

#include <gtest/gtest.h>

#include <functional>

// The entry the plug-in loader calls after the load; the tests call it directly.
extern "C" void InitializeASI();

namespace {

using namespace standin_game::decals;

class StainwardInitialize : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
};

TEST_F(StainwardInitialize, SendsTheGamesCallToPlaceTimedDecals)
{
    // A snapshot of the update routine taken before the write, to compare against afterwards.
    const auto before = standin_game::ReadBytes(kUpdateRoutine, 0x20);
    InitializeASI();

    const std::uintptr_t routine = reinterpret_cast<std::uintptr_t>(&PlaceTimedDecals);
    // The operand counts from the end of its four bytes, so the stored value is the routine's
    // address less the address just past them.
    EXPECT_EQ(standin_game::ReadDword(kTimedDecalsOperand), static_cast<std::uint32_t>(routine - 0x5AD85C));
    EXPECT_EQ(standin_game::CallTarget(kTimedDecalsCall), routine);
    // Only the four operand bytes changed.
    auto after = standin_game::ReadBytes(kUpdateRoutine, 0x20);
    // Copying the old operand bytes back means the equality below fails on any change outside
    // those four bytes.
    const std::size_t operand = kTimedDecalsOperand - kUpdateRoutine;
    for (std::size_t i = 0; i < 4; ++i) after[operand + i] = before[operand + i];
    EXPECT_EQ(after, before);

    // The write was opened for those four bytes (the call's E8 may come
    // along) and closed again.
    const auto protects = standin::VirtualProtectCalls();
    // Two protection calls: one opening the bytes for the write and one restoring them.
    ASSERT_EQ(protects.size(), 2u);
    // The opened span starts somewhere from the call's opcode up to the operand and always ends
    // exactly at the operand's last byte.
    EXPECT_LE(protects[0].address, kTimedDecalsOperand);
    EXPECT_GE(protects[0].address, kTimedDecalsCall);
    EXPECT_EQ(protects[0].address + protects[0].size, kTimedDecalsOperand + 4);
    EXPECT_EQ(protects[0].newProtect, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
    EXPECT_EQ(protects[1].address, protects[0].address);
    EXPECT_EQ(protects[1].size, protects[0].size);
    EXPECT_EQ(protects[1].newProtect, protects[0].oldProtect);
    EXPECT_EQ(protects[1].newProtect, static_cast<DWORD>(PAGE_EXECUTE_READ));

    // The game's update now places the due decals through Stainward.
    SetEntry(Table::First, 0, 0, 0.0f, 1.0f, 2.0f);
    SetCount(Table::First, 0, 1);
    EXPECT_TRUE(RunUpdate());
    ASSERT_EQ(Placements().size(), 1u);
    EXPECT_EQ(Placements()[0].first, 1.0f);
    for (const RoutineCall& call : RoutineCalls()) EXPECT_NE(call.routine, kOwnRoutine);
}

TEST_F(StainwardInitialize, TheWrittenOperandIsFlushedFromTheInstructionCache)
{
    InitializeASI();
    ASSERT_EQ(standin_game::CallTarget(kTimedDecalsCall), reinterpret_cast<std::uintptr_t>(&PlaceTimedDecals));
    // The four operand bytes must have been flushed from the instruction cache, so the processor
    // runs the new target.
    EXPECT_TRUE(FlushedFromInstructionCache(kTimedDecalsOperand, 4));
}

TEST_F(StainwardInitialize, WritesNothingIntoAGameItDoesNotRecognise)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    using standin_game::HeaderFault;
    // Builds the game with the given header fault in place of a normal image.
    auto image = [](HeaderFault fault) {
        standin_game::ImageOptions options;
        options.fault = fault;
        standin_game::Build(options);
    };
    const Case cases[] = {
        {"no MZ", [&] { image(HeaderFault::BadDosSignature); }},
        {"no PE", [&] { image(HeaderFault::BadPeSignature); }},
        {"headers out of place", [&] { image(HeaderFault::LfanewOutsideImage); }},
        {"a jump where the call was", [] { standin_game::WriteBytes(kTimedDecalsCall, {0xE9}); }},
        {"the call one byte later", [] {
             // A one-byte no-op ahead of the E8 shifts the call off its expected address.
             standin_game::WriteBytes(kTimedDecalsCall, {0x90, 0xE8});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a clean game before its own change is applied.
        standin_game::Build();
        c.arrange();
        const auto before = standin_game::ReadBytes(kUpdateRoutine, 0x20);
        // Records are cleared after arranging, so only memory calls made by InitializeASI are
        // checked.
        standin::ClearMemoryRecords();
        InitializeASI();
        // The routine's bytes, protection and instruction cache are all left as they were.
        EXPECT_EQ(standin_game::ReadBytes(kUpdateRoutine, 0x20), before);
        EXPECT_TRUE(standin::VirtualProtectCalls().empty());
        EXPECT_TRUE(standin::FlushCalls().empty());
    }
}

} // namespace
