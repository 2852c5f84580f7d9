// Installer rows 14, 22 and 24: the affinity patch and the GetTickCount and
// Sleep hooks, each gated by its key and handed its settings.
#include "freshcoat/core/installer.h"
#include "freshcoat/core/startup_state.h"
#include "freshcoat/platform/affinity.h"
#include "freshcoat/platform/timer_hooks.h"

#include "testbed/game/standin_game.h"
#include "testbed/win/affinity_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Passed to RegisterModule as this handle and as the start of the module's range, and to
// RunInstaller as the module whose directory holds Freshcoat.ini.
HMODULE const kFreshcoat = reinterpret_cast<HMODULE>(0x10000000);

class PlatformRowsTest : public ::testing::Test {
protected:
    // Order matters: standin::Reset clears the earlier test's state before the game image is built
    // and Freshcoat is registered. ResetInstallerProgress lets RunInstaller go through its rows
    // again. mainThreadId is set to this thread so the Sleep hook treats the test thread as the
    // game's main thread.
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        standin::RegisterModule(kFreshcoat, dir.File("Freshcoat.asi"), 0x10000000, 0x10001000, nullptr);
        ResetInstallerProgress();
        mainThreadId.store(GetCurrentThreadId());
        // A test that sets LogAffinityPatch=1 leaves this flag on, so it is cleared here.
        affinityLogEnabled.store(false);
    }
    // Unregisters Freshcoat so the next SetUp can register the same handle again.
    void TearDown() override { standin::UnregisterModule(kFreshcoat); }

    // Writes the [Freshcoat] header followed by `lines`. An empty string leaves only the header,
    // so every key takes its default.
    void Install(const std::string& lines)
    {
        dir.Write("Freshcoat.ini", "[Freshcoat]\n" + lines);
        RunInstaller(kFreshcoat);
    }

    // Reads the dword now in the game's kernel32 import slot. Comparing it with Original tells
    // whether a row replaced the import.
    static std::uint32_t Entry(const char* function)
    {
        return standin_game::ReadDword(standin_game::ImportEntryAddress("kernel32.dll", function));
    }
    static std::uint32_t Original(const char* function)
    {
        return static_cast<std::uint32_t>(standin_game::OriginalImportTarget("kernel32.dll", function));
    }
    // Returns the index of the first exact match, or the line count when the line is absent. So `<
    // size()` checks that a line is present, and comparing two positions checks their order.
    static std::size_t LinePosition(const std::string& line)
    {
        const auto lines = standin::MessageLines();
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }

    TempDir dir;
};

TEST_F(PlatformRowsTest, DefaultsPatchTheAffinityCallAndLeaveTheTimerImportsAlone)
{
    Install("");

    EXPECT_EQ(standin_game::CallTarget(standin_game::kAffinityCall),
              reinterpret_cast<std::uintptr_t>(&AffinityReplacement));
    EXPECT_FALSE(affinityLogEnabled.load());
    EXPECT_EQ(Entry("GetTickCount"), Original("GetTickCount"));
    EXPECT_EQ(Entry("Sleep"), Original("Sleep"));
    EXPECT_EQ(standin_game::RunAffinityRequest(), TRUE);
    EXPECT_EQ(standin::ProcessAffinityMask(), 0xFFu);
}

TEST_F(PlatformRowsTest, EachRowFollowsItsKeysAndSettings)
{
    Install("EnableAffinityModernization=0\nEnableGetTickCountHook=1\nEnableSleepSpinFix=1\n");

    // With the affinity key off, the call site keeps the first two bytes the game image was built
    // with.
    EXPECT_EQ(standin_game::ReadBytes(standin_game::kAffinityCall, 2), (std::vector<std::uint8_t>{0xFF, 0x15}));
    EXPECT_EQ(Entry("GetTickCount"), reinterpret_cast<std::uintptr_t>(&TickCountHook));
    EXPECT_EQ(Entry("Sleep"), reinterpret_cast<std::uintptr_t>(&SleepHook));
    // SleepHook keeps the game's original Sleep target here.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(previousSleep), Original("Sleep"));
    const std::size_t tick = LinePosition("Patched KERNEL32.dll!GetTickCount");
    const std::size_t sleep = LinePosition("Patched KERNEL32.dll!Sleep");
    // The GetTickCount row logs before the Sleep row. Together with the next check (tick < sleep <
    // size), this proves both lines exist.
    EXPECT_LT(tick, sleep);
    EXPECT_LT(sleep, standin::MessageLines().size());

    // The hooks answer from the installer's time base and spin on the
    // thread the installer took for the game's main thread.
    standin::AdvanceClockMicroseconds(1'500'000);
    // 1,500,000 microseconds on the clock, divided by 1000, gives 1500 ms from the hook.
    EXPECT_EQ(reinterpret_cast<DWORD(WINAPI*)()>(Entry("GetTickCount"))(), 1500u);
    // Each counter read now advances the counter, so Sleep(3) on the main thread is met by
    // spinning. The hook never forwards to the system Sleep, which leaves SleepCalls empty.
    standin::SetCounterStepPerRead(100);
    reinterpret_cast<void(WINAPI*)(DWORD)>(Entry("Sleep"))(3);
    EXPECT_TRUE(standin::SleepCalls().empty());
}

TEST_F(PlatformRowsTest, LogAffinityPatchReachesTheReplacement)
{
    Install("LogAffinityPatch=1\n");

    EXPECT_TRUE(affinityLogEnabled.load());
    standin_game::RunAffinityRequest();
    // The replacement logs both the mask the game asked for and the mask that took effect. This
    // only happens when LogAffinityPatch reached affinityLogEnabled.
    EXPECT_LT(LinePosition("Affinity patch requested mask=0x1, process_mask=0xff, system_mask=0xff, "
                           "effective_mask=0xff"),
              standin::MessageLines().size());
}

} // namespace
