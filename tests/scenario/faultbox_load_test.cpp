// Faultbox loaded into the stand-in game the way the plug-in loader does,
// then an exception nobody handles.

#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/exceptions_and_dialogs_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"
#include "tests/testbed/game_call_probe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Every filter passed to HookedSetFilter is recorded here. SetUp clears it, so an empty vector
// after loading shows that nothing went through the game's import entry.
std::vector<std::uintptr_t> hookedCalls;

// What another plug-in's hook of the game's import looks like.
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI HookedSetFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter)
{
    hookedCalls.push_back(reinterpret_cast<std::uintptr_t>(filter));
    return nullptr;
}

LONG WINAPI GameFilter(EXCEPTION_POINTERS*)
{
    // Once GameFilter replaces Faultbox's filter, a raised exception comes back unhandled and no
    // box is shown.
    return EXCEPTION_CONTINUE_SEARCH;
}

class FaultboxLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        hookedCalls.clear();
        entry = standin_game::ImportEntryAddress("KERNEL32.dll", "SetUnhandledExceptionFilter");
        ASSERT_NE(entry, 0u);
    }

    standin_loader::LoadedModule Load()
    {
        const std::string target = dir.File("Faultbox.asi");
        // std::filesystem::copy_file throws if the target already exists. Each test gets a fresh
        // TempDir and calls Load at most once.
        std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Faultbox.asi", target);
        standin_loader::LoadedModule module = standin_loader::LoadPlugin(target);
        // Only EXPECT is used here, so the module is still returned for the caller's own checks.
        EXPECT_FALSE(module.conventionBroken);
        return module;
    }

    static HMODULE ModuleAt(const void* address)
    {
        HMODULE module = nullptr;
        // FROM_ADDRESS finds the module containing the address, and UNCHANGED_REFCOUNT means no
        // FreeLibrary is owed. If the lookup fails, module keeps its nullptr.
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(address), &module);
        return module;
    }

    std::uintptr_t entry = 0;
    TempDir dir;
};

TEST_F(FaultboxLoad, InstallsItsFilterThroughItsOwnImport)
{
    // The game's import entry is hooked, as another plug-in may have done.
    standin_game::WriteDword(entry, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&HookedSetFilter)));

    const auto module = Load();
    ASSERT_NE(module.handle, nullptr) << module.error;
    EXPECT_TRUE(module.hasDllMain);
    EXPECT_TRUE(module.initializeCalled);
    // Loading disables thread library calls for exactly this module and starts no thread.
    EXPECT_EQ(standin::DisabledThreadLibraryCalls(), std::vector<HMODULE>{module.handle});
    EXPECT_TRUE(standin::Threads().empty());

    EXPECT_TRUE(hookedCalls.empty()) << "the game's import was used";
    // The slot still holds the hook, so Faultbox left the game's import table as it found it.
    EXPECT_EQ(standin_game::ReadDword(entry), reinterpret_cast<std::uintptr_t>(&HookedSetFilter));
    const auto calls = standin::UnhandledExceptionFilterCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), calls[0]);
    // The installed filter's code lies inside Faultbox's own module.
    EXPECT_EQ(ModuleAt(reinterpret_cast<const void*>(calls[0])), module.handle);
    EXPECT_TRUE(standin::MessageBoxes().empty()) << "nothing is shown before a crash";
}

TEST_F(FaultboxLoad, CrashShowsCodeAndAddressThenTheProcessEnds)
{
    // Reading the slot before loading lets the later check show the load did not change it.
    const std::uint32_t gameEntry = standin_game::ReadDword(entry);
    ASSERT_NE(Load().handle, nullptr);
    EXPECT_EQ(standin_game::ReadDword(entry), gameEntry) << "the game's import table is not touched";

    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    // The box prints this address without leading zeros, as 0x40ABCD, while the code appears in
    // lowercase hex, c0000005.
    record.ExceptionAddress = reinterpret_cast<PVOID>(0x0040ABCD);
    record.NumberParameters = 2;
    record.ExceptionInformation[1] = 0x10;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    context.Eip = 0x0040ABCD;
    EXCEPTION_POINTERS pointers{&record, &context};
    EXPECT_EQ(standin::RaiseUnhandledException(&pointers), EXCEPTION_EXECUTE_HANDLER);

    const auto boxes = standin::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(boxes[0].text, u"Unhandled exception: c0000005\nAt address:\t0x40ABCD");
    EXPECT_EQ(boxes[0].caption, u"Unhandled exception");
    EXPECT_EQ(boxes[0].type, MB_OK);
    EXPECT_EQ(boxes[0].answer, IDOK);
}

TEST_F(FaultboxLoad, StackOverflowShowsItsBoxFromAnotherThread)
{
    ASSERT_NE(Load().handle, nullptr);

    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_STACK_OVERFLOW;
    // A stack overflow is non-continuable. The expected box comes from a thread other than the one
    // raising it.
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = reinterpret_cast<PVOID>(0x005B0511);
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&record, &context};
    EXPECT_EQ(standin::RaiseUnhandledException(&pointers), EXCEPTION_EXECUTE_HANDLER);

    const auto boxes = standin::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Unhandled exception: c00000fd\nAt address:\t0x5B0511");
    EXPECT_EQ(boxes[0].caption, u"Unhandled exception");
    EXPECT_EQ(boxes[0].answer, IDOK);
    EXPECT_NE(boxes[0].threadId, GetCurrentThreadId());
    const auto threads = standin::Threads();
    ASSERT_EQ(threads.size(), 1u);
    // The single thread has finished by the time RaiseUnhandledException returns.
    EXPECT_TRUE(threads[0].finished) << "the filter waited for the box";
}

TEST_F(FaultboxLoad, GameThatSetsItsFilterLaterOwnsIt)
{
    ASSERT_NE(Load().handle, nullptr);
    const LPTOP_LEVEL_EXCEPTION_FILTER faultbox = standin::CurrentUnhandledExceptionFilter();
    ASSERT_NE(faultbox, nullptr);

    // The game calls through its own import table, as it does at start-up.
    const auto outcome = game_call_probe::Call(
        entry, true, {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&GameFilter))});
    // A stackLeft of 0 means the call through the entry removed its single argument.
    EXPECT_EQ(outcome.stackLeft, 0);
    // The game gets Faultbox's filter back as the previous one, so that filter stays reachable.
    EXPECT_EQ(outcome.result, reinterpret_cast<std::uintptr_t>(faultbox));
    EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), &GameFilter);

    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_BREAKPOINT;
    EXCEPTION_POINTERS pointers{&record, nullptr};
    // With GameFilter current, only its answer is seen, and Faultbox shows nothing.
    EXPECT_EQ(standin::RaiseUnhandledException(&pointers), EXCEPTION_CONTINUE_SEARCH);
    EXPECT_TRUE(standin::MessageBoxes().empty());
}

} // namespace
