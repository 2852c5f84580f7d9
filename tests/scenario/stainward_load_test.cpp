// Stainward loaded into the stand-in game the way the plug-in loader does,
// and the game's decal update running through the patched call.

#include "testbed/game/decals.h"
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace standin_game::decals;

class StainwardLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }

    // Each load maps its own copy, at an address of the loader's choosing.
    standin_loader::LoadedModule Load(const std::string& name = "Stainward.dll")
    {
        const std::string target = dir.File(name);
        std::filesystem::create_directories(std::filesystem::path(target).parent_path());
        std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Stainward.dll", target);
        standin_loader::LoadedModule module = standin_loader::LoadPlugin(target);
        EXPECT_FALSE(module.conventionBroken);
        return module;
    }

    // Finds the module that contains an address; UNCHANGED_REFCOUNT means no reference is taken
    // that would need releasing, and module starts null so a failed lookup yields null.
    static HMODULE ModuleAt(std::uintptr_t address)
    {
        HMODULE module = nullptr;
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(address), &module);
        return module;
    }

    TempDir dir;
};

TEST_F(StainwardLoad, EntryOnlyTurnsOffThreadNotificationsAndInitializeRedirectsTheCall)
{
    const auto module = Load();
    ASSERT_NE(module.handle, nullptr) << module.error;
    EXPECT_TRUE(module.hasDllMain);
    EXPECT_EQ(module.dllMainResult, TRUE);
    EXPECT_TRUE(module.initializeCalled);
    // Thread notifications are turned off for this module alone, and exactly once.
    EXPECT_EQ(standin::DisabledThreadLibraryCalls(), std::vector<HMODULE>{module.handle});
    // The entry starts no thread.
    EXPECT_TRUE(standin::Threads().empty());

    // The call now lands inside the loaded module, not on the game's own routine.
    const std::uintptr_t target = standin_game::CallTarget(kTimedDecalsCall);
    EXPECT_NE(target, kOwnRoutine);
    EXPECT_EQ(ModuleAt(target), module.handle);
    // A near call's operand is a displacement counted from the end of its four bytes, so operand
    // address + 4 + displacement gives the target.
    EXPECT_EQ(kTimedDecalsOperand + 4 + standin_game::ReadDword(kTimedDecalsOperand), target);

    // Later notifications all return TRUE.
    for (DWORD reason : {DWORD{DLL_THREAD_ATTACH}, DWORD{DLL_THREAD_DETACH}, DWORD{DLL_PROCESS_DETACH}})
        EXPECT_EQ(standin_loader::CallDllMain(module, reason), TRUE);
    // Still one entry: the later notifications do not turn thread notifications off again.
    EXPECT_EQ(standin::DisabledThreadLibraryCalls().size(), 1u);
    EXPECT_EQ(standin_game::CallTarget(kTimedDecalsCall), target) << "nothing is undone";
}

TEST_F(StainwardLoad, CopiesLoadedAtDifferentAddressesEachLandOnTheirRoutine)
{
    const auto first = Load("first/Stainward.dll");
    ASSERT_NE(first.handle, nullptr) << first.error;
    const std::uintptr_t firstTarget = standin_game::CallTarget(kTimedDecalsCall);

    // Rebuilding restores the game's original call, so the second copy patches fresh code.
    standin_game::Build();
    const auto second = Load("second/Stainward.dll");
    ASSERT_NE(second.handle, nullptr) << second.error;
    const std::uintptr_t secondTarget = standin_game::CallTarget(kTimedDecalsCall);

    ASSERT_NE(first.handle, second.handle);
    EXPECT_EQ(ModuleAt(firstTarget), first.handle);
    EXPECT_EQ(ModuleAt(secondTarget), second.handle);
    // Both targets sit at the same offset from their module's base, so the displacement is worked
    // out from where each copy was actually loaded.
    EXPECT_EQ(secondTarget - reinterpret_cast<std::uintptr_t>(second.handle),
              firstTarget - reinterpret_cast<std::uintptr_t>(first.handle));

    // The call reaches a working routine.
    SetEntry(Table::Second, 0, 0, 0.0f, 4.0f, 5.0f);
    SetCount(Table::Second, 0, 1);
    EXPECT_TRUE(RunUpdate());
    EXPECT_EQ(Placements().size(), 1u);
}

TEST_F(StainwardLoad, GameUpdatesPlaceEachDecalWhenItIsDue)
{
    ASSERT_NE(Load().handle, nullptr);
    // A blood pool of sequence 12, variant 1: two decals of the object's
    // record, one of its own.
    SetSequenceIndex(12);
    SetVariantIndex(1);
    const int row = Row(12, 1);
    SetEntry(Table::First, row, 0, 0.1f, 1.0f, 1.5f);
    SetEntry(Table::First, row, 1, 0.5f, 2.0f, 2.5f);
    SetCount(Table::First, row, 2);
    SetEntry(Table::Second, row, 0, 0.2f, 3.0f, 3.5f);
    SetCount(Table::Second, row, 1);
    const Addresses objects = Objects();

    // The clock value for one update and how many decals should have been placed by then.
    struct Frame {
        float now;
        std::size_t placedSoFar;
    };
    // Due times 0.1 and 0.5 sit in the first table and 0.2 in the second: at 0 nothing is due,
    // 0.15 places 0.1, 0.3 places 0.2, a second 0.3 adds nothing, 0.5 places 0.5, and 9.0 finds
    // nothing left.
    for (const Frame& frame : {Frame{0.0f, 0}, Frame{0.15f, 1}, Frame{0.3f, 2}, Frame{0.3f, 2}, Frame{0.5f, 3},
                               Frame{9.0f, 3}}) {
        SCOPED_TRACE(frame.now);
        SetNow(frame.now);
        EXPECT_TRUE(RunUpdate()) << "the stack is as the game left it";
        EXPECT_EQ(Placements().size(), frame.placedSoFar);
    }
    const auto placed = Placements();
    ASSERT_EQ(placed.size(), 3u);
    // Placements follow their due times across tables; first-table decals belong to the object's
    // record, second-table ones to the object itself.
    EXPECT_EQ(placed[0].owner, objects.record);
    EXPECT_EQ(placed[0].first, 1.0f);
    EXPECT_EQ(placed[0].second, 1.5f);
    EXPECT_EQ(placed[1].owner, objects.object);
    EXPECT_EQ(placed[1].first, 3.0f);
    EXPECT_EQ(placed[2].owner, objects.record);
    // The data handed to the placer is four bytes into the second entry of the row.
    EXPECT_EQ(placed[2].data, EntryAddress(Table::First, row, 1) + 4);
    EXPECT_EQ(PlacedCount(Table::First), 2u);
    EXPECT_EQ(PlacedCount(Table::Second), 1u);
    // With the game's setting word at its default, no recorded call reaches the game's own
    // routine.
    for (const RoutineCall& call : RoutineCalls()) EXPECT_NE(call.routine, kOwnRoutine);

    // With the game's setting on, its own routine takes the call again.
    ClearRecords();
    // A non-zero setting word makes the patched call go back to the game's routine, with the
    // object as its receiver.
    SetSettingsWord(1);
    EXPECT_TRUE(RunUpdate());
    ASSERT_EQ(RoutineCalls().size(), 1u);
    EXPECT_EQ(RoutineCalls()[0].routine, kOwnRoutine);
    EXPECT_EQ(RoutineCalls()[0].self, objects.object);
}

TEST_F(StainwardLoad, AnotherGameBuildKeepsItsOwnRoutine)
{
    standin_game::ImageOptions options;
    // A broken PE signature makes the image unrecognised, so InitializeASI runs but leaves the
    // call and memory protection untouched.
    options.fault = standin_game::HeaderFault::BadPeSignature;
    standin_game::Build(options);
    const auto module = Load();
    ASSERT_NE(module.handle, nullptr);
    EXPECT_TRUE(module.initializeCalled);
    EXPECT_EQ(standin_game::CallTarget(kTimedDecalsCall), kOwnRoutine);
    EXPECT_TRUE(standin::VirtualProtectCalls().empty());

    SetEntry(Table::First, 0, 0, 0.0f, 1.0f, 1.0f);
    SetCount(Table::First, 0, 1);
    EXPECT_TRUE(RunUpdate());
    // The game's own routine takes the update, so nothing is placed through the placer, even with
    // a due entry.
    EXPECT_TRUE(Placements().empty());
    ASSERT_EQ(RoutineCalls().size(), 1u);
    EXPECT_EQ(RoutineCalls()[0].routine, kOwnRoutine);
}

} // namespace
