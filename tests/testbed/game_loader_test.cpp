// The stand-in loader maps a plug-in as the Windows loader and the plug-in
// loader do: registered first, DllMain(DLL_PROCESS_ATTACH) under the loader
// lock with the load base as handle, then InitializeASI outside the lock.

#include "testbed/loader/standin_loader.h"
#include "testbed/win/standin_control.h"
#include "tests/testbed/fixture/fixture_module.h"
#include "tests/testbed/convention_cases.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <xbyak/xbyak.h>
#pragma GCC diagnostic pop

#include <dlfcn.h>

#include <cstdlib>

namespace {

const std::string kFixture = std::string(CORVELLE_MODULE_DIR) + "/FixtureModule.asi";

// The fixture stays mapped between tests of one process, and so does its
// event list: each test looks only at the events its own load added.
std::size_t EventsSoFar()
{
    // With RTLD_NOLOAD, dlopen only finds a fixture that an earlier test already mapped and never
    // maps it itself, so before the first load of the process the count is 0.
    void* loaded = dlopen(kFixture.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (loaded == nullptr) return 0;
    int count = 0;
    // When the fixture has no FixtureEvents export, the count stays 0 and every event seen later
    // counts as new.
    if (auto events = reinterpret_cast<FixtureEventsRoutine>(dlsym(loaded, "FixtureEvents")))
        events(&count);
    // A successful RTLD_NOLOAD dlopen takes a reference, and this dlclose gives it back so the
    // fixture's mapping count is left as it was.
    dlclose(loaded);
    return static_cast<std::size_t>(count);
}

// Returns only the events recorded after the first `skip`. For example, a count of 6 with skip 4
// yields events 4 and 5. If the count is below `skip`, the result is empty rather than a range
// that runs backwards.
std::vector<FixtureEvent> EventsOf(const standin_loader::LoadedModule& module, std::size_t skip)
{
    auto events = reinterpret_cast<FixtureEventsRoutine>(dlsym(module.dl, "FixtureEvents"));
    if (events == nullptr) return {};
    int count = 0;
    const FixtureEvent* first = events(&count);
    if (static_cast<std::size_t>(count) < skip) return {};
    // The range constructor copies the events, so the vector does not change when the fixture
    // records more.
    return std::vector<FixtureEvent>(first + skip, first + count);
}

class GameLoader : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
};

TEST_F(GameLoader, RunsDllMainUnderTheLockThenInitializeAsiOutsideIt)
{
    // Taken before the load, because the fixture's event list keeps the events of earlier tests in
    // this process.
    const std::size_t earlier = EventsSoFar();
    const auto module = standin_loader::LoadPlugin(kFixture);
    ASSERT_NE(module.handle, nullptr) << module.error;
    EXPECT_TRUE(module.hasDllMain);
    EXPECT_TRUE(module.dllMainResult);
    EXPECT_TRUE(module.initializeCalled);
    EXPECT_FALSE(module.conventionBroken);

    const auto events = EventsOf(module, earlier);
    // Exactly two new events, one attach call and one InitializeASI call, so any extra DllMain
    // call would fail here.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, FixtureEvent::DllMainCall);
    EXPECT_EQ(events[0].reason, static_cast<DWORD>(DLL_PROCESS_ATTACH));
    // DllMain must receive the same handle the loader hands back.
    EXPECT_EQ(events[0].module, module.handle);
    EXPECT_EQ(events[0].reserved, nullptr);
    EXPECT_TRUE(events[0].loaderLockHeld);
    EXPECT_EQ(events[1].kind, FixtureEvent::InitializeCall);
    EXPECT_FALSE(events[1].loaderLockHeld);
    // The lock must be released by the time LoadPlugin returns.
    EXPECT_FALSE(standin::LoaderLockHeldByThisThread());

    // A detach sent through CallDllMain adds a third event, which is again delivered under the
    // loader lock.
    EXPECT_TRUE(standin_loader::CallDllMain(module, DLL_PROCESS_DETACH));
    const auto after = EventsOf(module, earlier);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].reason, static_cast<DWORD>(DLL_PROCESS_DETACH));
    EXPECT_TRUE(after[2].loaderLockHeld);
}

// Each generated routine stores its ESP here as its first instruction, while ESP still points at
// the return address.
std::uint32_t loaderEntryEsp = 0;

// Entry points are called as the loaders call them, and what they give back
// is looked at: each case is a routine of a few instructions.
TEST_F(GameLoader, EntryPointsAreCalledOnAFourByteAlignedStackAndChecked)
{
    using namespace Xbyak::util;
    // returnPops is the byte count for `ret n`. Three 4-byte arguments make 12, which is right for
    // stdcall and wrong for cdecl. `stdcall` tells CallAsLoader how to call, and `kept` is the
    // verdict it is expected to report.
    struct Case {
        const char* name;
        void (*body)(Xbyak::CodeGenerator&);
        std::uint32_t returnPops;   // bytes the routine removes
        bool stdcall;
        bool kept;
    };
    std::vector<Case> cases = {
        {"stdcall that keeps everything", [](Xbyak::CodeGenerator&) {}, 12, true, true},
        {"cdecl that keeps everything", [](Xbyak::CodeGenerator&) {}, 0, false, true},
        {"stdcall that leaves its arguments", [](Xbyak::CodeGenerator&) {}, 0, true, false},
        {"cdecl that removes its arguments", [](Xbyak::CodeGenerator&) {}, 12, false, false},
    };
    // Each register-loss case pops its arguments correctly, so only the lost register can make its
    // verdict false.
    for (const convention_test::RegisterLoss& loss : convention_test::kRegisterLosses)
        cases.push_back({loss.name, loss.emit, 12, true, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Xbyak::CodeGenerator routine(64);
        // Recorded before the body runs, so the value does not depend on what the body does to
        // ESP.
        routine.mov(routine.ptr[&loaderEntryEsp], esp);
        c.body(routine);
        // With the return address at [esp], the arguments sit at esp+4, esp+8 and esp+12. A result
        // of 77 therefore shows that the arguments arrived in order.
        routine.mov(eax, dword[esp + 8]);   // the second argument
        if (c.returnPops != 0)
            routine.ret(c.returnPops);
        else
            routine.ret();
        // Starts at the opposite of the expected verdict, so the check below fails unless
        // CallAsLoader writes it.
        bool kept = !c.kept;

        EXPECT_EQ(standin_loader::CallAsLoader(routine.getCode(), {1, 77, 3}, c.stdcall, &kept), 77u);

        EXPECT_EQ(kept, c.kept);
        // ESP+4 is the caller's ESP before the call pushed the return address. For example, an
        // entry ESP ending in 0x1C gives 0x20, which is 16-byte aligned and fails.
        EXPECT_NE((loaderEntryEsp + 4) % 16, 0u) << "never 16-byte aligned at the call";
    }
}

TEST_F(GameLoader, TheHandleIsTheLoadBaseAndTheModuleIsKnownToWindows)
{
    // The fixture may already be mapped by an earlier test. The handle must still be the load
    // base.
    const auto module = standin_loader::LoadPlugin(kFixture);
    ASSERT_NE(module.handle, nullptr) << module.error;
    void* exported = dlsym(module.dl, "FixtureEvents");
    Dl_info info{};
    ASSERT_NE(dladdr(exported, &info), 0);
    // dladdr gives the base of the mapping that holds the export, and the handle must be that
    // base.
    EXPECT_EQ(static_cast<void*>(module.handle), info.dli_fbase);

    HMODULE owner = nullptr;
    // UNCHANGED_REFCOUNT makes the address lookup add no reference to the module.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   static_cast<LPCSTR>(exported), &owner));
    EXPECT_EQ(owner, module.handle);
    char path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(module.handle, path, MAX_PATH), 0u);
    EXPECT_EQ(std::string(path), kFixture);
    // GetProcAddress on the handle must resolve to the same address dlsym finds.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module.handle, "InitializeASI")),
              dlsym(module.dl, "InitializeASI"));
}

TEST_F(GameLoader, AModuleThatRefusesToAttachIsDetachedAndNotInitialised)
{
    const std::size_t earlier = EventsSoFar();
    // Set only around this load so no later load sees it. With it set, DllMain is expected to
    // report failure, as checked below.
    setenv("FIXTURE_DLLMAIN_RESULT", "0", 1);
    const auto module = standin_loader::LoadPlugin(kFixture);
    unsetenv("FIXTURE_DLLMAIN_RESULT");
    EXPECT_EQ(module.handle, nullptr);
    EXPECT_FALSE(module.dllMainResult);
    EXPECT_FALSE(module.initializeCalled);
    const auto events = EventsOf(module, earlier);
    // The attach is followed by a detach, and InitializeASI is never called.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].reason, static_cast<DWORD>(DLL_PROCESS_ATTACH));
    EXPECT_EQ(events[1].kind, FixtureEvent::DllMainCall);
    EXPECT_EQ(events[1].reason, static_cast<DWORD>(DLL_PROCESS_DETACH));
    // After the refused attach, the module can no longer be found by its name.
    EXPECT_EQ(GetModuleHandleA("FixtureModule.asi"), nullptr);
}

TEST_F(GameLoader, AMissingFileGivesANullHandle)
{
    const auto module = standin_loader::LoadPlugin(std::string(CORVELLE_MODULE_DIR) + "/NoSuchPlugin.asi");
    EXPECT_EQ(module.handle, nullptr);
    EXPECT_EQ(module.dl, nullptr);
    EXPECT_FALSE(module.error.empty());
    // CallDllMain refuses a module that never loaded.
    EXPECT_FALSE(standin_loader::CallDllMain(module, DLL_PROCESS_ATTACH));
}

} // namespace
