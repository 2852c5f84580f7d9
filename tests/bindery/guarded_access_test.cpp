// Guarded reads and calls survive faults, leave the caller's registers and
// the thread's fault handling as they were, and nest.
#include "bindery/guarded_access.h"
#include "tests/bindery/machine_code.h"
#include "testbed/game/player.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

namespace player = standin_game::player;
using bindery_test::ClobberThenRead;
using bindery_test::CallMarked;

std::uintptr_t AddressOf(const void* object)
{
    return reinterpret_cast<std::uintptr_t>(object);
}

TEST(GuardedRead, ReadsWhatIsThereAndFailsWithoutTouchingTheResultWhereNothingIs)
{
    const std::uint32_t cell = 0x12345678;
    struct Case {
        const char* what;
        std::uintptr_t address;
        bool readable;
    };
    // Address 0 and the last four bytes of the address space must also fail rather than end the
    // process.
    const Case cases[] = {
        {"a readable cell", AddressOf(&cell), true},
        {"an unmapped page", player::UnmappedAddress(), false},
        {"address 0", 0, false},
        {"the last bytes of the address space", 0xFFFFFFFC, false},
    };
    for (const Case& c : cases) {
        std::uint32_t value = 0xA5A5A5A5;
        EXPECT_EQ(GuardedRead32(c.address, value), c.readable) << c.what;
        // A failed read must leave the 0xA5A5A5A5 marker in place, so the result is only written
        // on success.
        EXPECT_EQ(value, c.readable ? cell : 0xA5A5A5A5u) << c.what;
    }
}

TEST(GuardedRead, EveryFaultInALongRunIsSurvived)
{
    // A handler that left the fault signal blocked, or a record left armed,
    // would end the process at the second fault.
    const std::uint32_t cell = 7;
    // Alternates faulting and normal reads 500 times, so a blocked signal or a leftover armed
    // record shows up within the run.
    for (int i = 0; i < 500; ++i) {
        std::uint32_t value = 0;
        ASSERT_FALSE(GuardedRead32(player::UnmappedAddress(), value)) << "round " << i;
        ASSERT_TRUE(GuardedRead32(AddressOf(&cell), value)) << "round " << i;
        ASSERT_EQ(value, 7u);
    }
}

TEST(GuardedRead, ThreadsFaultingAtTheSameTimeEachComeBackOnTheirOwnStack)
{
    std::atomic<int> wrong{0};
    auto work = [&wrong](std::uint32_t seed) {
        std::uint32_t cell = seed;
        for (int i = 0; i < 200; ++i) {
            std::uint32_t value = 0;
            // Each thread counts any wrong outcome. A guard that came back on another thread's
            // stack would show as a wrong value or a crash.
            if (GuardedRead32(player::UnmappedAddress(), value)) ++wrong;
            if (!GuardedRead32(AddressOf(&cell), value) || value != seed) ++wrong;
            cell = ++seed;
        }
    };
    std::vector<std::thread> threads;
    // Seeds 0, 1000, 2000 and 3000 keep the threads' cell values distinct.
    for (std::uint32_t t = 0; t < 4; ++t)
        threads.emplace_back(work, t * 1000);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(GuardedRun, CallerRegistersSurviveABodyThatClobbersThemAndFaults)
{
    // Both bodies clobber registers and then read: one at an address that faults, the other at a
    // cell holding 5.
    const ClobberThenRead faulting(player::UnmappedAddress());
    const std::uint32_t readable = 5;
    const ClobberThenRead clean(AddressOf(&readable));

    // CallMarked plants marker values, calls RunGuarded with the body, and reports whether the
    // markers and the stack pointer came back. Only the low byte of the result carries the bool.
    const bindery_test::MarkedCall faulted =
        CallMarked(reinterpret_cast<const void*>(&RunGuarded), AddressOf(faulting.Code()), 0);
    EXPECT_EQ(faulted.result & 0xFF, 0u) << "a fault answers false";
    EXPECT_TRUE(faulted.marksKept) << "EBX, ESI, EDI and EBP of the caller";
    EXPECT_TRUE(faulted.stackKept);

    const bindery_test::MarkedCall returned =
        CallMarked(reinterpret_cast<const void*>(&RunGuarded), AddressOf(clean.Code()), 0);
    EXPECT_EQ(returned.result & 0xFF, 1u);
    EXPECT_TRUE(returned.marksKept);
    EXPECT_TRUE(returned.stackKept);
}

// Context shared by the nested bodies: which of them should fault, and a step count showing how
// far each body got.
struct NestedRun {
    bool innerFaults;
    bool outerFaultsAfterwards;
    int innerResult = -1;
    int stepsDone = 0;
};

// Two steps around an optional fault; a fault skips the second step.
void InnerBody(void* context)
{
    auto* run = static_cast<NestedRun*>(context);
    ++run->stepsDone;
    if (run->innerFaults)
        (void)*reinterpret_cast<const volatile std::uint32_t*>(player::UnmappedAddress());
    ++run->stepsDone;
}

void OuterBody(void* context)
{
    auto* run = static_cast<NestedRun*>(context);
    // The inner guard's result is kept, and the outer body goes on after an inner fault.
    run->innerResult = RunGuarded(&InnerBody, run) ? 1 : 0;
    ++run->stepsDone;
    if (run->outerFaultsAfterwards)
        (void)*reinterpret_cast<const volatile std::uint32_t*>(player::UnmappedAddress());
    ++run->stepsDone;
}

TEST(GuardedRun, NestedGuardsEachCatchTheirOwnFault)
{
    struct Case {
        bool innerFaults;
        bool outerFaults;
        bool outerResult;
        int innerResult;
        int stepsDone;   // the steps before a fault stay done
    };
    // With no fault the steps are inner 2 plus outer 2, which is 4. An inner fault loses the inner
    // second step (3). An outer fault loses the last outer step (3). Both faults lose one step
    // each (2).
    const Case cases[] = {
        {false, false, true, 1, 4},
        {true, false, true, 0, 3},
        {false, true, false, 1, 3},
        {true, true, false, 0, 2},
    };
    for (const Case& c : cases) {
        NestedRun run{c.innerFaults, c.outerFaults};
        EXPECT_EQ(RunGuarded(&OuterBody, &run), c.outerResult) << c.innerFaults << c.outerFaults;
        EXPECT_EQ(run.innerResult, c.innerResult) << c.innerFaults << c.outerFaults;
        EXPECT_EQ(run.stepsDone, c.stepsDone) << c.innerFaults << c.outerFaults;
    }
    // Nothing stays armed: a fault now is again caught by a fresh guard.
    std::uint32_t value = 0;
    EXPECT_FALSE(GuardedRead32(player::UnmappedAddress(), value));
}

// thiscall routines that GuardedMemberCall must survive: a trap instruction, and an integer
// division whose volatile divisor keeps it from being folded away.
__attribute__((thiscall, noinline)) void Trap(void*)
{
    __builtin_trap();
}

volatile int zero = 0;
__attribute__((thiscall, noinline)) void DivideByZero(void* object)
{
    *static_cast<volatile int*>(object) = 100 / zero;
}

// NoteObject sets this to the int it was given, which shows the object pointer reached the
// routine.
int thiscallObjectSeen = 0;
__attribute__((thiscall, noinline)) void NoteObject(void* object)
{
    thiscallObjectSeen = *static_cast<int*>(object);
}

TEST(GuardedMemberCall, PassesTheObjectAndSurvivesEveryKindOfFault)
{
    int object = 41;
    EXPECT_TRUE(GuardedMemberCall(AddressOf(reinterpret_cast<const void*>(&NoteObject)), &object));
    EXPECT_EQ(thiscallObjectSeen, 41);

    struct Case {
        const char* what;
        std::uintptr_t routine;
    };
    const Case faults[] = {
        {"illegal instruction", AddressOf(reinterpret_cast<const void*>(&Trap))},
        {"integer division by zero", AddressOf(reinterpret_cast<const void*>(&DivideByZero))},
        {"a routine in unmapped memory", player::UnmappedAddress()},
        {"a null routine", 0},
    };
    // Illegal instructions, division faults, jumps into unmapped memory and a null routine must
    // all return false.
    for (const Case& c : faults)
        EXPECT_FALSE(GuardedMemberCall(c.routine, &object)) << c.what;
}

class GuardedTorchRoutines : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
};

TEST_F(GuardedTorchRoutines, TheGameRoutinesRunAndAFaultInsideThemIsCaught)
{
    void* working = player::MakeWeapon(player::WeaponKind::Torch);
    // The faulting kind's torch routine records its call before it faults.
    void* faulting = player::MakeWeapon(player::WeaponKind::TorchRoutineFaults);

    EXPECT_TRUE(GuardedMemberCall(player::kTorchOnRoutine, working));
    EXPECT_TRUE(player::LightOn(working));
    EXPECT_FALSE(GuardedMemberCall(player::kTorchOnRoutine, faulting));
    EXPECT_TRUE(GuardedMemberCall(player::kTorchOffRoutine, working));
    EXPECT_FALSE(player::LightOn(working));

    const auto calls = player::TorchCalls();
    // The three calls, in order: on for working, the faulting call, and off for working.
    ASSERT_EQ(calls.size(), 3u) << "the faulting routine got as far as recording its call";
    EXPECT_EQ(calls[0].weapon, working);
    EXPECT_TRUE(calls[0].on);
    EXPECT_EQ(calls[1].weapon, faulting);
    EXPECT_EQ(calls[2].weapon, working);
    EXPECT_FALSE(calls[2].on);
}

TEST(GuardedAccessDeathTest, AFaultOutsideAnyGuardStillEndsTheProcess)
{
    // The handler is in place once a guard has run; a fault it does not
    // expect must get the default action, not be swallowed or looped on.
    std::uint32_t value = 0;
    // Runs one guard first so the fault handler is installed before the unguarded fault.
    ASSERT_FALSE(GuardedRead32(player::UnmappedAddress(), value));
    EXPECT_EXIT((void)*reinterpret_cast<const volatile std::uint32_t*>(player::UnmappedAddress()),
                ::testing::KilledBySignal(SIGSEGV), "");
}

} // namespace
