// The stand-in game's timed-decal code: the call and its caller, the
// routines at their addresses with their conventions.

#include "testbed/game/decals.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include <cstring>

namespace {

using namespace standin_game::decals;

class GameDecals : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
};

TEST_F(GameDecals, UpdateCallsTheGamesOwnRoutineOnTheObject)
{
    EXPECT_EQ(standin_game::ReadBytes(kTimedDecalsCall, 1)[0], 0xE8);
    EXPECT_EQ(standin_game::CallTarget(kTimedDecalsCall), kOwnRoutine);
    // mov ecx, [esp+16] right before the call.
    EXPECT_EQ(standin_game::ReadBytes(kTimedDecalsCall - 4, 4), (std::vector<std::uint8_t>{0x8B, 0x4C, 0x24, 0x10}));
    for (std::uintptr_t routine : {kOwnRoutine, kTableBlockRoutine, kPlacerRoutine, kSourceRoutine, kSequenceRoutine,
                                   kVariantRoutine, kClockRoutine, kPlaceRoutine})
        EXPECT_EQ(standin_game::ReadBytes(routine, 1)[0], 0xE9) << std::hex << routine;
    EXPECT_EQ(standin_game::ReadDword(kSettingsCell), Objects().settings);

    const std::uintptr_t other = Objects().record;   // any object will do
    EXPECT_TRUE(RunUpdate(other));
    const auto calls = RoutineCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].routine, kOwnRoutine);
    EXPECT_EQ(calls[0].self, other);
}

TEST_F(GameDecals, PlacementRoutineIsAMemberThatRemovesItsFiveArguments)
{
    using namespace Xbyak::util;
    const Addresses objects = Objects();
    const float first = 1.25f;
    const float second = -2.5f;
    std::uint32_t firstBits = 0;
    std::uint32_t secondBits = 0;
    std::memcpy(&firstBits, &first, 4);
    std::memcpy(&secondBits, &second, 4);

    // The game's way: P in ECX, five arguments pushed last to first.
    Xbyak::CodeGenerator code(128);
    code.push(ebx);
    code.mov(ebx, esp);
    code.sub(esp, 8);
    code.push(0);
    code.push(dword, 0x12345678);
    code.push(dword, secondBits);
    code.push(dword, firstBits);
    code.push(dword, 0x0BADF00D);
    code.mov(ecx, objects.placer);
    code.call(reinterpret_cast<const void*>(kPlaceRoutine));
    code.add(esp, 8);
    code.mov(eax, ebx);
    code.sub(eax, esp);   // what the callee left: 0
    code.mov(esp, ebx);
    code.pop(ebx);
    code.ret();
    EXPECT_EQ(code.getCode<std::int32_t(__attribute__((cdecl)) *)()>()(), 0);

    const auto placed = Placements();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].placer, objects.placer);
    EXPECT_EQ(placed[0].owner, 0x0BADF00Du);
    EXPECT_EQ(placed[0].first, first);
    EXPECT_EQ(placed[0].second, second);
    EXPECT_EQ(placed[0].data, 0x12345678u);
    EXPECT_EQ(placed[0].last, 0u);
}

} // namespace
