// The worker before its loop and while it waits for the game's "start"
// page: the key-text patch, the saved bindings, and the one start-up step.

#include "tests/bindery/failing_allocations.h"
#include "tests/bindery/front_end_world.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

class WorkerStartUpTest : public bindery_test::FrontEndWorld {
protected:
    std::vector<std::string> RegisteredNames()
    {
        std::vector<std::string> names;
        for (void* page : standin_game::RegisteredPages())
            names.push_back(standin_game::PageName(page));
        return names;
    }
    bool CustomPagesRegistered()
    {
        const auto names = RegisteredNames();
        return std::count(names.begin(), names.end(), "mymovementkeys") == 1 &&
               std::count(names.begin(), names.end(), "myactionkeys") == 1;
    }
};

TEST_F(WorkerStartUpTest, PatchesTheKeyTextCallAndLoadsTheSavedBindings)
{
    dir_.Write("Bindery.ini", "17=F\r\n9=MOUSE_X1\r\n");
    EXPECT_EQ(standin_game::MenuKeyText(17), u"KEY 17");
    WorkerStartUp();

    // The menu's call now reaches Bindery's key names, on the game's
    // 4-byte-aligned stack, with the menu's registers kept.
    EXPECT_EQ(standin_game::MenuKeyText(17), u"W");
    EXPECT_EQ(standin_game::MenuKeyText(0), u"*No Keybind Set*");
    EXPECT_EQ(standin_game::MenuKeyText(-1), u"PRESS A KEY");
    EXPECT_EQ(standin_game::CallTarget(standin_game::kKeyTextCall),
              reinterpret_cast<std::uintptr_t>(&KeyNameCallback));

    // Nothing beyond the call instruction was opened for writing, its E8
    // stays, and the page's protection is as it was.
    EXPECT_EQ(standin_game::ReadBytes(standin_game::kKeyTextCall, 1)[0], 0xE8);
    const auto protects = standin::VirtualProtectCalls();
    ASSERT_GE(protects.size(), 2u);
    for (const auto& call : protects) {
        EXPECT_GE(call.address, standin_game::kKeyTextCall);
        EXPECT_LE(call.address + call.size, standin_game::kKeyTextCall + 5);
    }
    EXPECT_EQ(protects.back().newProtect, protects.front().oldProtect) << "the protection is put back";

    EXPECT_EQ(defaultBindings.size(), 33u);
    EXPECT_TRUE(hasCustom[17]);
    EXPECT_EQ(customCode[17], 33);
    EXPECT_EQ(customCode[9], -28);
    EXPECT_FALSE(hasCustom[18]);
    EXPECT_EQ(standin_game::BindingCode(17), 17) << "applied only once the game shows its start page";
    EXPECT_FALSE(initialized);
}

TEST_F(WorkerStartUpTest, WaitsForTheStartPageThenCreatesTheFileBuildsAndLinksOnce)
{
    standin_game::SetBindingCode(17, 30);   // the game's table holds A for MOVE FORWARD
    WorkerStartUp();
    standin::ClearMemoryRecords();

    WaitingPass();
    WaitingPass();
    EXPECT_FALSE(initialized);
    EXPECT_FALSE(IniExists());
    EXPECT_FALSE(CustomPagesRegistered());
    EXPECT_EQ(standin_game::PageQueries(), (std::vector<std::string>{"start", "start"}));
    EXPECT_EQ(standin::SleepCalls(), (std::vector<DWORD>{200, 200}));

    // While the "controls" page is redirected the lock is held by the worker.
    int lookups = 0;
    standin_game::OnFindEntry([&] {
        ++lookups;
        EXPECT_EQ(bindingsLock.OwningThread,
                  reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(GetCurrentThreadId())));
        EXPECT_EQ(bindingsLock.RecursionCount, 1);
        EXPECT_FALSE(initialized);
    });
    ASSERT_TRUE(standin_game::ShowPage("start"));
    WaitingPass();
    EXPECT_TRUE(initialized);
    EXPECT_EQ(lookups, 2);
    EXPECT_EQ(bindingsLock.RecursionCount, 0);
    EXPECT_EQ(standin::SleepCalls().back(), 200u) << "the start-up pass ends with the usual pause";

    ASSERT_TRUE(IniExists());
    EXPECT_EQ(IniLine(17), "17=A ; MOVE_FORWARD") << "created from the game's own table";
    EXPECT_EQ(IniLine(9), "9=MOUSE_LEFT ; PUNCH_ATTACK");
    EXPECT_TRUE(CustomPagesRegistered());
    void* controls = standin_game::FindPage("controls");
    EXPECT_NE(standin_game::EntryNamed(controls, "mymovementkeys"), nullptr);
    EXPECT_NE(standin_game::EntryNamed(controls, "myactionkeys"), nullptr);
    EXPECT_EQ(standin_game::BindingCode(17), 30);
    EXPECT_EQ(standin::VirtualProtectCalls().size(), 0u) << "no code written after the patch";
}

TEST_F(WorkerStartUpTest, ExistingFileIsAppliedAndLeftAsItIs)
{
    const std::string saved = "# mine\r\n17=F\r\n29 = MOUSE_X1 ; run\r\n";
    dir_.Write("Bindery.ini", saved);
    WorkerStartUp();
    ASSERT_TRUE(standin_game::ShowPage("start"));
    WaitingPass();
    ASSERT_TRUE(initialized);
    EXPECT_EQ(ReadIni(), saved);
    EXPECT_EQ(standin_game::BindingCode(17), 33);
    EXPECT_EQ(standin_game::BindingCode(29), -28);
    EXPECT_EQ(standin_game::BindingCode(18), 31) << "actions the file does not name keep the game's code";
    EXPECT_FALSE(hasCustom[18]) << "no seeding when the file exists";
    // The pages show the applied bindings.
    EXPECT_EQ(standin_game::ViewEntry(standin_game::EntryNamed(movementPage, "17")).code, 33);
}

TEST_F(WorkerStartUpTest, DirectoryInPlaceOfTheFileIsTreatedAsMissingWithoutHarm)
{
    ASSERT_EQ(mkdir(IniPath().c_str(), 0755), 0);
    standin_game::SetBindingCode(21, 18);
    WorkerStartUp();
    ASSERT_TRUE(standin_game::ShowPage("start"));
    WaitingPass();
    EXPECT_TRUE(initialized);
    EXPECT_TRUE(std::filesystem::is_directory(IniPath()));
    EXPECT_TRUE(hasCustom[21]) << "seeded from the game's table";
    EXPECT_EQ(customCode[21], 18);
    EXPECT_EQ(standin_game::BindingCode(21), 18);
}

TEST_F(WorkerStartUpTest, NoFrontEndYetMeansNoPageIsActive)
{
    WorkerStartUp();
    ASSERT_TRUE(standin_game::ShowPage("start"));
    standin_game::SetFrontEndAbsent(true);
    EXPECT_FALSE(IsPageActive("start"));
    WaitingPass();
    EXPECT_FALSE(initialized);
    EXPECT_TRUE(standin_game::PageQueries().empty()) << "the game is not asked without its manager";
    EXPECT_EQ(standin_game::ManagerRequests(), 2u);

    standin_game::SetFrontEndAbsent(false);
    WaitingPass();
    EXPECT_TRUE(initialized);
    EXPECT_TRUE(CustomPagesRegistered());
}

TEST_F(WorkerStartUpTest, PageAnswersAreReadFromAlOnly)
{
    // The game's routine leaves junk above AL in both of its answers.
    ASSERT_TRUE(standin_game::ShowPage("controls"));
    EXPECT_TRUE(IsPageActive("controls"));
    EXPECT_FALSE(IsPageActive("start"));
    EXPECT_FALSE(IsPageActive("mymovementkeys"));
}

// Memory runs out at each allocation of the worker's start in turn: the
// start goes on with its other steps, and the first "start" page still
// brings the pages and the file.
TEST_F(WorkerStartUpTest, RunningOutOfMemoryWhileStartingIsSurvived)
{
    long failures = 0;
    for (long index = 0;; ++index) {
        SCOPED_TRACE(index);
        TearDown();
        SetUp();
        std::filesystem::remove(IniPath());
        dir_.Write("Bindery.ini", "17=F\r\n9=MOUSE_X1\r\n");

        bindery_test::FailAllocation(index);
        WorkerStartUp();
        const bool failed = bindery_test::StopFailingAllocations();
        EXPECT_EQ(standin_game::MenuKeyText(17), u"W") << "the key names are patched in";
        EXPECT_TRUE(defaultBindings.empty() || defaultBindings.size() == 33u) << defaultBindings.size();
        if (!failed) {
            EXPECT_EQ(defaultBindings.size(), 33u);
            EXPECT_EQ(customCode[9], -28);
            break;
        }
        ++failures;
        ASSERT_TRUE(standin_game::ShowPage("start"));
        WaitingPass();
        EXPECT_TRUE(initialized);
        EXPECT_TRUE(CustomPagesRegistered());
        if (HasFailure())
            break;
    }
    EXPECT_GT(failures, 10) << "the defaults, the path and the loaded lines allocate";
}

// Memory runs out at each allocation of the start-up step in turn: the pass
// survives it, and the next pass at "start" finishes the step without doing
// twice what was done (above all, without building or registering a page a
// second time).
TEST_F(WorkerStartUpTest, RunningOutOfMemoryAnywhereInTheStartUpStepIsSurvived)
{
    long failures = 0;
    for (long index = 0;; ++index) {
        SCOPED_TRACE(index);
        TearDown();
        SetUp();
        std::filesystem::remove(IniPath());
        standin_game::SetBindingCode(17, 30);
        WorkerStartUp();
        ASSERT_TRUE(standin_game::ShowPage("start"));
        standin_game::ClearFrontEndCalls();

        bindery_test::FailAllocation(index);
        WaitingPass();
        const bool failed = bindery_test::StopFailingAllocations();
        EXPECT_EQ(standin::SleepCalls().back(), 200u);
        if (!failed) {
            EXPECT_TRUE(initialized);
            break;
        }
        ++failures;
        EXPECT_FALSE(initialized);
        WaitingPass();
        ASSERT_TRUE(initialized);

        EXPECT_TRUE(CustomPagesRegistered());
        int registrations = 0;
        int constructions = 0;
        for (const standin_game::FrontEndCall& call : standin_game::FrontEndCalls()) {
            registrations += call.kind == standin_game::FrontEndCallKind::RegisterPage;
            constructions += call.kind == standin_game::FrontEndCallKind::ConstructPage;
        }
        EXPECT_EQ(registrations, 2);
        EXPECT_EQ(constructions, 2) << "no page is begun twice";
        EXPECT_EQ(movementEntries.size(), 14u);
        EXPECT_EQ(actionEntries.size(), 19u);
        EXPECT_EQ(standin_game::ViewEntry(standin_game::EntryNamed(movementPage, "17")).code, 30);
        void* controls = standin_game::FindPage("controls");
        EXPECT_NE(standin_game::EntryNamed(controls, "mymovementkeys"), nullptr);
        EXPECT_NE(standin_game::EntryNamed(controls, "myactionkeys"), nullptr);
        EXPECT_EQ(IniLine(17), "17=A ; MOVE_FORWARD");
        EXPECT_FALSE(std::filesystem::exists(IniPath() + ".tmp"));
        if (HasFailure())
            break;
    }
    EXPECT_GT(failures, 10) << "the file text and both pages allocate";
}

} // namespace
