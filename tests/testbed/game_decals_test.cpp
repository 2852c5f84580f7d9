// The stand-in game's timed-decal code: the call and its caller, the
// routines at their addresses with their conventions.

#include "testbed/game/decals.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/testbed/convention_cases.h"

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

// ESP at the entry of whatever the update's call reaches.
std::uint32_t entryEsp = 0;

// The update calls as the game does and notices a callee that does not
// give back what it must: each case puts a routine of a few bytes where
// the call leads.
TEST_F(GameDecals, UpdateCallsOnAFourByteAlignedStackAndChecksWhatComesBack)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> routine;
        bool clean;
        std::int32_t stackDifference;
    };
    const std::vector<std::uint8_t> noteEsp = convention_test::NoteEspBytes(&entryEsp);
    auto with = [&noteEsp](std::vector<std::uint8_t> tail) {
        std::vector<std::uint8_t> bytes = noteEsp;
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    const Case cases[] = {
        {"keeps everything", with({0xC3}), true, 0},
        {"EBP lost", with({0x31, 0xED, 0xC3}), false, 0},   // xor ebp, ebp
        {"removes 4 bytes it has no right to", with({0xC2, 0x04, 0x00}), false, 4},
    };
    const std::uintptr_t probe = 0x5AD980;   // free code, past the update routine
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_game::Build();
        standin_game::WriteBytes(probe, c.routine);
        standin_game::WriteDword(kTimedDecalsOperand, static_cast<std::uint32_t>(probe - (kTimedDecalsOperand + 4)));
        entryEsp = 0;
        const UpdateReport report = RunUpdateReport();
        EXPECT_EQ(report.Clean(), c.clean);
        EXPECT_EQ(report.stackDifference, c.stackDifference);
        EXPECT_EQ(RunUpdate(), c.clean);
        // Four bytes off a 16-byte boundary at the call, as the game may be.
        EXPECT_EQ((entryEsp + 4) % 16, 4u);
    }
    // Each loss of EBX, ESI, EDI and EBP is told apart.
    for (std::size_t reg = 0; reg < 4; ++reg) {
        standin_game::Build();
        std::vector<std::uint8_t> routine = convention_test::kRegisterLossBytes[reg];
        routine.push_back(0xC3);
        standin_game::WriteBytes(probe, routine);
        standin_game::WriteDword(kTimedDecalsOperand, static_cast<std::uint32_t>(probe - (kTimedDecalsOperand + 4)));
        const UpdateReport report = RunUpdateReport();
        EXPECT_FALSE(report.Clean());
        EXPECT_EQ(report.stackDifference, 0);
        const bool kept[] = {report.ebxKept, report.esiKept, report.ediKept, report.ebpKept};
        for (std::size_t other = 0; other < 4; ++other)
            EXPECT_EQ(kept[other], other != reg) << "register " << reg << " lost, " << other << " looked at";
    }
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
