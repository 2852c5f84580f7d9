// The game's code at the sites the plug-ins patch: the frame limiter, the
// audio start-up calls with their import thunks, and the affinity call.

#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/testbed/game_call_probe.h"
#include "tests/testbed/convention_cases.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <xbyak/xbyak.h>
#pragma GCC diagnostic pop

namespace {

class GameCode : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
};

TEST_F(GameCode, AudioCallSitesReachTheirMethodsThroughImportThunks)
{
    using standin_game::ReadBytes;
    for (const auto& site : standin_game::kAudioCallSites) {
        SCOPED_TRACE(site.method);
        EXPECT_EQ(ReadBytes(site.site, 1)[0], 0xE8);
        EXPECT_EQ(standin_game::CallTarget(site.site), site.thunk);
        const std::uintptr_t entry = standin_game::ImportEntryAddress("fmodex.dll", site.method);
        ASSERT_NE(entry, 0u);
        EXPECT_EQ(ReadBytes(site.thunk, 2), (std::vector<std::uint8_t>{0xFF, 0x25}));
        EXPECT_EQ(standin_game::ReadDword(site.thunk + 2), entry);

        // Executing the thunk lands in the method behind the entry.
        standin_game::ClearImportCalls();
        const auto outcome = game_call_probe::Call(site.thunk, false, {0x5E55, 1, 2, 3, 4, 5});
        ASSERT_EQ(standin_game::ImportCalls(), std::vector<std::string>{std::string("fmodex.dll!") + site.method});
        EXPECT_EQ(standin_game::ImportCallRecords()[0].arguments[0], 0x5E55u);
        EXPECT_GE(outcome.stackLeft, 0);   // the probe pushed more than any of these methods takes
    }
    // The six thunks lie 6 bytes apart, in the order the address map gives.
    EXPECT_EQ(standin_game::kAudioCallSites[0].thunk - standin_game::kAudioCallSites[5].thunk, 5u * 6u);
}

TEST_F(GameCode, FrameLimiterCallsTheFrameTimeRoutineAndComparesWithTheImmediate)
{
    EXPECT_EQ(standin_game::ReadBytes(0x40D29A, 1)[0], 0xE8);
    EXPECT_EQ(standin_game::CallTarget(0x40D29A), standin_game::FrameTimeRoutine());
    EXPECT_EQ(standin_game::ReadBytes(0x40D29F, 4), (std::vector<std::uint8_t>{0x83, 0xC4, 0x04, 0x3D}));
    EXPECT_EQ(standin_game::ReadDword(0x40D2A3), 16666u);

    // Simulated time: the game sleeps 1 ms at a time through its Sleep
    // import until the frame has lasted 16666 us.
    standin::AdvanceClockMicroseconds(5000);
    const std::uint32_t elapsed = standin_game::RunFrameLimiterStep();
    EXPECT_GE(elapsed, 16666u);
    EXPECT_LT(elapsed, 16666u + 1000u);
    EXPECT_EQ(standin::SleepCalls(), std::vector<DWORD>(12, 1));
    const auto arguments = standin_game::FrameTimeArguments();
    EXPECT_EQ(arguments, std::vector<std::uint32_t>(13, standin_game::kFrameTimerArgument));
    EXPECT_EQ(standin_game::CallerFaults(), 0u);

    // The next frame starts where the last one ended.
    standin::AdvanceClockMicroseconds(20000);
    EXPECT_EQ(standin_game::RunFrameLimiterStep(), 20000u);
    EXPECT_EQ(standin::SleepCalls().size(), 12u);
}

TEST_F(GameCode, FrameLimiterFollowsItsPatchedImmediateAndCall)
{
    standin_game::WriteDword(0x40D2A3, 2778);
    standin::AdvanceClockMicroseconds(500);
    EXPECT_EQ(standin_game::RunFrameLimiterStep(), 3500u);   // 500, 1500, 2500, then 3500 >= 2778
    EXPECT_EQ(standin::SleepCalls().size(), 3u);

    // A routine put in place of the frame-time call gets the game's argument
    // and its answer ends the wait.
    static std::vector<std::uint32_t> seen;
    struct Replacement {
        static __attribute__((cdecl)) std::uint32_t FrameTime(std::uint32_t argument)
        {
            seen.push_back(argument);
            return 3000;
        }
    };
    const auto routine = reinterpret_cast<std::uintptr_t>(&Replacement::FrameTime);
    standin_game::WriteDword(0x40D29B, static_cast<std::uint32_t>(routine - (0x40D29A + 5)));
    EXPECT_EQ(standin_game::RunFrameLimiterStep(), 3000u);
    EXPECT_EQ(seen, std::vector<std::uint32_t>{standin_game::kFrameTimerArgument});
    EXPECT_EQ(standin::SleepCalls().size(), 3u);
}

TEST_F(GameCode, LimiterTimesWithTheTickCountWhileTheCounterFails)
{
    standin::FailPerformanceCounter(true);
    standin_game::RestartFrameClock();
    const std::uint32_t elapsed = standin_game::RunFrameLimiterStep();
    EXPECT_GE(elapsed, 16666u);
    EXPECT_LT(elapsed, 16666u + 1000u);
    EXPECT_EQ(standin::SleepCalls().size(), 17u);
}

TEST_F(GameCode, LimiterGivesUpWhenTheClockStandsStill)
{
    struct Replacement {
        static void WINAPI Sleep(DWORD) {}
    };
    standin_game::WriteDword(standin_game::ImportEntryAddress("KERNEL32.dll", "Sleep"),
                             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&Replacement::Sleep)));
    EXPECT_EQ(standin_game::RunFrameLimiterStep(), 0u);
    EXPECT_EQ(standin_game::FrameTimeArguments().size(), 10000u);
}

TEST_F(GameCode, AffinityCallGoesThroughItsImportEntry)
{
    static std::vector<std::pair<HANDLE, DWORD_PTR>> requests;
    struct Replacement {
        static BOOL WINAPI SetAffinity(HANDLE process, DWORD_PTR mask)
        {
            requests.emplace_back(process, mask);
            return 77;
        }
    };
    standin_game::WriteDword(standin_game::kAffinityImportEntry,
                             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&Replacement::SetAffinity)));
    EXPECT_EQ(standin_game::RunAffinityRequest(), 77);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first, GetCurrentProcess());
    EXPECT_EQ(requests[0].second, 1u);
    EXPECT_EQ(standin_game::CallerFaults(), 0u);
}

// The game's routines notice a callee that breaks the convention, as the
// game would by misbehaving.
TEST_F(GameCode, CallersCountCalleesThatDoNotKeepRegistersOrStack)
{
    using namespace Xbyak::util;
    for (const convention_test::RegisterLoss& c : convention_test::kRegisterLosses) {
        SCOPED_TRACE(c.name);
        standin_game::Build();
        Xbyak::CodeGenerator frameTime(64);
        c.emit(frameTime);
        frameTime.mov(eax, 20000);
        frameTime.ret();
        standin_game::WriteDword(standin_game::kFrameTimeCall + 1,
                                 static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(frameTime.getCode()) -
                                                            (standin_game::kFrameTimeCall + 5)));
        EXPECT_EQ(standin_game::RunFrameLimiterStep(), 20000u);
        EXPECT_EQ(standin_game::CallerFaults(), 1u);
    }

    // A stdcall callee that removes one argument too many.
    standin_game::Build();
    Xbyak::CodeGenerator affinity(64);
    affinity.mov(eax, 1);
    affinity.ret(12);
    standin_game::WriteDword(standin_game::kAffinityImportEntry,
                             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(affinity.getCode())));
    EXPECT_EQ(standin_game::RunAffinityRequest(), 1);
    EXPECT_EQ(standin_game::CallerFaults(), 1u);
}

} // namespace
