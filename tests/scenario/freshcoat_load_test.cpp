// Freshcoat loaded into the stand-in game the way the plug-in loader does.
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Each test loads its own copy, so its process-wide state starts fresh.
std::string CopyModule(const TempDir& dir)
{
    // The copy goes into this test's temporary directory, the same place a test writes
    // Freshcoat.ini, so the module and its settings file sit side by side.
    const std::string target = dir.File("Freshcoat.asi");
    std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Freshcoat.asi", target);
    return target;
}

class FreshcoatLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
    TempDir dir;
};

TEST_F(FreshcoatLoad, EntryStartsOneWorkerThatFinishesTheInstaller)
{
    const standin_loader::LoadedModule module = standin_loader::LoadPlugin(CopyModule(dir));
    ASSERT_NE(module.handle, nullptr);
    EXPECT_TRUE(module.hasDllMain);
    EXPECT_EQ(module.dllMainResult, TRUE);
    EXPECT_FALSE(module.initializeCalled) << "Freshcoat exports no InitializeASI";
    EXPECT_FALSE(module.conventionBroken);
    // Thread notifications are turned off for this module alone: the list holds exactly its
    // handle.
    EXPECT_EQ(standin::DisabledThreadLibraryCalls(), std::vector<HMODULE>{module.handle});

    // Joining first means the worker has ended, so exit code 0 shows the installer ran to its end.
    standin::JoinAllThreads();
    const auto threads = standin::Threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_TRUE(threads[0].handleClosed) << "the entry closes the worker's handle at once";
    EXPECT_EQ(threads[0].exitCode, 0u);
}

TEST_F(FreshcoatLoad, GarbageSettingsFileStillInstalls)
{
    // One value of 1,048,576 (1 << 20) x characters, then 36 bytes passed by length so the leading
    // NUL is kept: two high bytes, an unclosed section header and a non-numeric value.
    std::string garbage = "[Freshcoat]\nFrameLimitHz=";
    garbage.append(1 << 20, 'x');
    garbage += std::string("\0\xff\xfe\n[Freshcoat\nEnableCrashDumps=yes\n", 36);
    dir.Write("Freshcoat.ini", garbage);

    const standin_loader::LoadedModule module = standin_loader::LoadPlugin(CopyModule(dir));
    ASSERT_NE(module.handle, nullptr);
    standin::JoinAllThreads();
    ASSERT_EQ(standin::Threads().size(), 1u);
    EXPECT_EQ(standin::Threads()[0].exitCode, 0u);
}

TEST_F(FreshcoatLoad, LaterProcessAndThreadNotificationsDoNothing)
{
    const standin_loader::LoadedModule module = standin_loader::LoadPlugin(CopyModule(dir));
    ASSERT_NE(module.handle, nullptr);
    standin::JoinAllThreads();
    // Each later notification, process detach included, is called directly on the loaded module
    // and must return TRUE.
    for (DWORD reason : {DWORD{DLL_THREAD_ATTACH}, DWORD{DLL_THREAD_DETACH},
                         DWORD{DLL_PROCESS_DETACH}})
        EXPECT_EQ(standin_loader::CallDllMain(module, reason), TRUE);
    // Joined again so a worker started by any of those calls would show in the count.
    standin::JoinAllThreads();
    EXPECT_EQ(standin::Threads().size(), 1u) << "no second worker";
}

} // namespace
