// The render installer: its results, the state it starts from, its one
// line, and its installer row with the settings from Freshcoat.ini.
#include "tests/freshcoat/render_test_support.h"

#include "freshcoat/core/installer.h"
#include "freshcoat/core/startup_state.h"
#include "tests/freshcoat/fake_pe_image.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace render_test;

// Checks that Install and the installer row built on it reset the render state, redirect the
// game's GetProcAddress import entry to GetProcAddressHook only for a usable host image, and write
// the throttle line only then. RenderInstallTest rebuilds the game image and empties the standin
// records, and the table tests call SetUp again for each case because gtest runs it once per test.
// RenderRowTest adds a module registered inside a temporary directory, writes an ini file there
// and runs RunInstaller, so each setting travels from the file into the switches the render code
// reads.
void* const kStale = reinterpret_cast<void*>(0x1234);

// What an earlier session may have left behind.
void LeaveStaleState()
{
    // Every value is left non-zero, true or kStale so that each one Install clears shows as a
    // failed expectation; the test expects all of them cleared for every host, the failing ones
    // included.
    lostDeviceStreak.store(7);
    rememberedDeviceWindow.store(kFocusWindow);
    creationHookPlaced = true;
    deviceHooksPlaced = true;
    previousDirect3DCreate9 = kStale;
    previousCreateDevice = kStale;
    previousTestCooperativeLevel = kStale;
    previousReset = kStale;
}

class RenderInstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
};

TEST_F(RenderInstallTest, ResultsAndTheThrottleLineFollowTheHostImageAndTheThrottleSwitch)
{
    // Null hands Install no module, WithoutKernel32 a fake image whose GetProcAddress comes from
    // USER32.dll, WithoutImportDirectory the game image rebuilt with a header fault, and Game the
    // game image as built.
    enum class Host { Null, WithoutKernel32, WithoutImportDirectory, Game };
    struct Case {
        const char* what;
        Host host;
        bool throttle;
        bool log;
        HRESULT result;
    };
    // Only the three bad hosts fail, a null one with kEHandle and the other two with E_FAIL; log
    // is varied on the game host to show the throttle line appears whether or not render logging
    // is on.
    const Case cases[] = {
        {"null host", Host::Null, true, true, kEHandle},
        {"no KERNEL32.dll", Host::WithoutKernel32, true, true, E_FAIL},
        {"no import directory", Host::WithoutImportDirectory, true, true, E_FAIL},
        {"game, throttle on, not logging", Host::Game, true, false, 0},
        {"game, throttle on, logging", Host::Game, true, true, 0},
        {"game, throttle off, logging", Host::Game, false, true, 0},
        {"game, throttle off, not logging", Host::Game, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // GetProcAddress imported, but from another DLL: not the entry.
        FakePeImage withoutKernel32;
        withoutKernel32.AddDescriptor("USER32.dll", {{"GetProcAddress"}, {"MessageBoxA"}});
        // Taken before Install and compared at the end: a rejected image must be left byte for
        // byte as it was.
        const std::vector<std::uint8_t> untouched = withoutKernel32.Snapshot();
        if (c.host == Host::WithoutImportDirectory) {
            standin_game::ImageOptions options;
            options.fault = standin_game::HeaderFault::NoImportDirectory;
            standin_game::Build(options);
        }
        HMODULE host = c.host == Host::Null              ? nullptr
                       : c.host == Host::WithoutKernel32 ? withoutKernel32.Module()
                                                         : standin_game::Image();
        // kStale here tells writes apart: failing hosts must leave it in place, while a hooked
        // game must replace it with the import's original target.
        previousGetProcAddress = kStale;
        LeaveStaleState();
        standin::ClearMemoryRecords();
        RenderSwitches switches;
        switches.throttle = c.throttle;
        switches.log = c.log;
        // 100 ms is asked for but 16 is expected in every case, failing hosts included, so the
        // clamped value is stored whatever the host.
        switches.sleepMs = 100;

        EXPECT_EQ(Install(switches, host), c.result);

        EXPECT_EQ(lostDeviceSleepMs.load(), 16u);
        EXPECT_EQ(lostDeviceThrottleEnabled.load(), c.throttle);
        EXPECT_EQ(lostDeviceStreak.load(), 0u);
        EXPECT_EQ(rememberedDeviceWindow.load(), nullptr);
        EXPECT_FALSE(creationHookPlaced);
        EXPECT_FALSE(deviceHooksPlaced);
        EXPECT_EQ(previousDirect3DCreate9, nullptr);
        EXPECT_EQ(previousCreateDevice, nullptr);
        EXPECT_EQ(previousTestCooperativeLevel, nullptr);
        EXPECT_EQ(previousReset, nullptr);
        // Derived from the expected result, so the entry check asserts both that success writes
        // the hook into the entry and that each failure leaves it alone.
        const bool hooked = c.result == 0;
        EXPECT_EQ(standin_game::ReadDword(GetProcAddressEntry()) ==
                      reinterpret_cast<std::uintptr_t>(&GetProcAddressHook),
                  hooked);
        if (hooked) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(previousGetProcAddress),
                      standin_game::OriginalImportTarget("KERNEL32.dll", "GetProcAddress"));
        } else {
            EXPECT_EQ(previousGetProcAddress, kStale);
            EXPECT_TRUE(standin::VirtualProtectCalls().empty());
        }
        EXPECT_EQ(withoutKernel32.Snapshot(), untouched);
        // The line needs the hook placed and the throttle on; its sleep_ms shows the stored 16,
        // not the 100 asked for.
        const bool line = hooked && c.throttle;
        EXPECT_EQ(standin::MessageLines(),
                  line ? std::vector<std::string>{"Enabled render lost-device throttle: sleep_ms=16"}
                       : std::vector<std::string>{});
    }
}

// A second run finds its own hook in the entry: what it keeps as the real
// GetProcAddress must stay the system's, or every lookup would call itself.
TEST_F(RenderInstallTest, ASecondInstallKeepsTheSystemsGetProcAddress)
{
    ASSERT_EQ(Install(), 0);
    ASSERT_EQ(Install(), 0);

    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(previousGetProcAddress),
              standin_game::OriginalImportTarget("KERNEL32.dll", "GetProcAddress"));
    // Both calls go through the game's import entry after two installs: an ordinary name must
    // still reach the system's answer, and Direct3DCreate9 must still yield the wrapper.
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    EXPECT_EQ(GamesGetProcAddress()(kernel32, "Sleep"), GetProcAddress(kernel32, "Sleep"));
    EXPECT_EQ(Code(LookUpDirect3DCreate9()), Code(&Direct3DCreate9Wrapper));
}

// The same handle goes to RegisterModule and to RunInstaller, so the installer finds this module's
// file, and the ini file beside it, under this handle.
HMODULE const kFreshcoat = reinterpret_cast<HMODULE>(0x10000000);

// Row 17 as the installer runs it, with the settings read from the file.
class RenderRowTest : public RenderInstallTest {
protected:
    void SetUp() override
    {
        RenderInstallTest::SetUp();
        standin::RegisterModule(kFreshcoat, dir.File("Freshcoat.asi"), 0x10000000, 0x10001000,
                                nullptr);
        ResetInstallerProgress();
        mainThreadId.store(GetCurrentThreadId());
    }
    void TearDown() override { standin::UnregisterModule(kFreshcoat); }

    // Within RenderRowTest tests this member hides the free Install: it writes the given key lines
    // under a [Freshcoat] section and runs the whole installer.
    void Install(const std::string& lines)
    {
        dir.Write("Freshcoat.ini", "[Freshcoat]\n" + lines);
        RunInstaller(kFreshcoat);
    }

    TempDir dir;
};

TEST_F(RenderRowTest, TheSleepSettingIsStoredBetweenOneAndSixteen)
{
    struct Case {
        const char* setting;
        std::uint32_t stored;
    };
    // Stored values are clamped to 1..16: 0 rises to 1, 17 and 100 fall to 16, -5 also ends at 16,
    // and the throttle line repeats the stored value.
    const Case cases[] = {{"0", 1}, {"1", 1}, {"5", 5}, {"16", 16}, {"17", 16}, {"100", 16}, {"-5", 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        // SetUp and TearDown run per case because gtest runs them once around the whole loop, and
        // each case needs its own ini file and registration.
        SetUp();
        Install(std::string("RenderDeviceLostSleepMs=") + c.setting + "\n");

        EXPECT_EQ(lostDeviceSleepMs.load(), c.stored);
        EXPECT_TRUE(HasLine("Enabled render lost-device throttle: sleep_ms=" + std::to_string(c.stored)));
        TearDown();
    }
}

// Each key reaches its own switch: one on at a time, so two arguments
// handed on in each other's place show.
TEST_F(RenderRowTest, EachKeyReachesItsSwitch)
{
    const char* const keys[] = {"LogRenderHooks", "EnableRenderPresentationPolicy",
                                "RenderForceFullscreenIntervalOne", "EnableRenderResetSanitation",
                                "EnableRenderDeviceLostThrottle"};
    // Parallel to keys: the key at an index must set the switch at the same index and no other.
    const std::atomic<bool>* const switches[] = {&logRenderHooks, &presentationPolicyEnabled,
                                                 &forceFullscreenIntervalOne, &resetSanitationEnabled,
                                                 &lostDeviceThrottleEnabled};
    // on runs one past the last key, so the final pass writes every key as 0 and expects every
    // switch off.
    for (std::size_t on = 0; on <= std::size(keys); ++on) {
        SCOPED_TRACE(on < std::size(keys) ? keys[on] : "all off");
        SetUp();
        std::string lines = "RenderDeviceLostSleepMs=9\n";
        for (std::size_t key = 0; key < std::size(keys); ++key)
            lines += std::string(keys[key]) + (key == on ? "=1\n" : "=0\n");
        Install(lines);

        for (std::size_t key = 0; key < std::size(keys); ++key)
            EXPECT_EQ(switches[key]->load(), key == on) << keys[key];
        EXPECT_EQ(lostDeviceSleepMs.load(), 9u);
        // The hook is placed in every pass, including the one with all switches off, so placing it
        // does not rest on these five keys.
        EXPECT_EQ(standin_game::ReadDword(GetProcAddressEntry()),
                  reinterpret_cast<std::uintptr_t>(&GetProcAddressHook));
        TearDown();
    }
}

TEST_F(RenderRowTest, WithoutEnableD3D9ProbeTheGameGetsTheRealDirect3DCreate9)
{
    // With EnableD3D9Probe=0 the entry keeps its original target, the game's lookup gets
    // d3d9.dll's own export, and no throttle line is written.
    Install("EnableD3D9Probe=0\n");

    EXPECT_EQ(standin_game::ReadDword(GetProcAddressEntry()),
              standin_game::OriginalImportTarget("KERNEL32.dll", "GetProcAddress"));
    const FARPROC exported = GetProcAddress(LoadLibraryA("d3d9.dll"), "Direct3DCreate9");
    ASSERT_NE(exported, nullptr);
    EXPECT_EQ(Code(LookUpDirect3DCreate9()), reinterpret_cast<const void*>(exported));
    EXPECT_FALSE(HasLineStartingWith("Enabled render lost-device throttle"));
}

} // namespace
