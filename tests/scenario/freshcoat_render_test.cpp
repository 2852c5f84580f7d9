// Freshcoat's render probe in the stand-in game, loaded the way the plug-in
// loader does: the game's own Direct3D 9 start-up and frame check against
// the stand-in runtime, with the probe placing itself between them, and
// without it when it is off or when the game looked its function up before
// the probe was there.
#include "testbed/game/game_direct3d.h"
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/direct3d9_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/window_control.h"
#include "tests/support/present_records.h"
#include "tests/support/module_of_address.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using standin::Direct3DMethod;
using standin::PresentParameters;

// Byte-for-byte comparison, padding included, so a change to any field of the record makes the two
// differ, not only a change to the interval or refresh.
bool SameRecord(const PresentParameters& a, const PresentParameters& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// rfind(prefix, 0) only matches at position 0, so a prefix met in the middle of a line does not
// count; a prefix ending in "device=0x" matches whatever address follows it.
std::size_t LinesStartingWith(const std::string& prefix)
{
    const auto lines = standin::MessageLines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(prefix, 0) == 0;
    }));
}

std::uintptr_t RuntimeExport()
{
    return reinterpret_cast<std::uintptr_t>(GetProcAddress(standin::Direct3D9Module(), "Direct3DCreate9"));
}

// A record the runtime writes nothing into on success: sizes, format and
// count given.
PresentParameters FullScreenRecord(HWND deviceWindow)
{
    return FullScreenPresentRecord<PresentParameters>(deviceWindow);
}

// Built from the full-screen record so the format, count and other fields match, then made
// windowed at 1280x720 with refresh 0.
PresentParameters WindowedRecord(HWND deviceWindow)
{
    PresentParameters record = FullScreenRecord(deviceWindow);
    record.BackBufferWidth = 1280;
    record.BackBufferHeight = 720;
    record.Windowed = 1;
    record.FullScreen_RefreshRateInHz = 0;
    return record;
}

class FreshcoatRender : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        // Two separate windows let the reset tests tell whether the runtime got the creation's
        // device window or its focus window.
        focus = standin::CreateTestWindow(&DefWindowProcW);
        deviceWindow = standin::CreateTestWindow(&DefWindowProcW);
        ASSERT_NE(focus, nullptr);
        ASSERT_NE(deviceWindow, nullptr);
    }

    // Loads Freshcoat beside `settings` (written as they stand) and lets its
    // installer finish.
    void Load(const std::string& settings)
    {
        const std::string module = dir.File("Freshcoat.asi");
        std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Freshcoat.asi", module);
        dir.Write("Freshcoat.ini", settings);
        loaded = standin_loader::LoadPlugin(module);
        ASSERT_NE(loaded.handle, nullptr);
        // The installer runs on a worker thread; joining it before the game starts means any hooks
        // it places are already in place.
        standin::JoinAllThreads();
        ASSERT_EQ(standin::Threads().size(), 1u);
        ASSERT_EQ(standin::Threads()[0].exitCode, 0u);
    }

    // True when the address lies inside the loaded Freshcoat image, which tells a wrapper or a
    // redirected slot apart from the runtime's own code.
    bool InFreshcoat(std::uintptr_t address) const { return AddressInModule(address, loaded.handle); }
    bool InFreshcoat(const void* address) const { return InFreshcoat(reinterpret_cast<std::uintptr_t>(address)); }

    // Every redirected slot holds the runtime's own method.
    static void ExpectTablesUntouched()
    {
        // The three slots the probe redirects in the other tests, each compared with the runtime's
        // original method.
        EXPECT_EQ(standin::Direct3D9MethodTable()[16], standin::OriginalDirect3D9Method(16));
        EXPECT_EQ(standin::Device9MethodTable()[3], standin::OriginalDevice9Method(3));
        EXPECT_EQ(standin::Device9MethodTable()[16], standin::OriginalDevice9Method(16));
    }

    void ExpectWindowedResetSanitized(HWND creationWindow, HWND remembered);

    // Every test fails if a render call the game made faulted, whichever path it took through the
    // probe or the runtime.
    void TearDown() override { EXPECT_EQ(standin_game::RenderCallFaults(), 0u); }

    TempDir dir;
    standin_loader::LoadedModule loaded{};
    HWND focus = nullptr;
    HWND deviceWindow = nullptr;
};

TEST_F(FreshcoatRender, FullScreenCreationRefusedAtIntervalOneEndsWithTheGamesOwnRecordAndADevice)
{
    Load("");
    // From here the runtime refuses any creation asking for interval one, so the policy's first
    // attempt fails and the fallback to the game's record becomes visible.
    standin::RefuseIntervalOne(standin::kD3dErrNotAvailable);
    const PresentParameters game = FullScreenRecord(deviceWindow);
    const standin_game::RenderStartup startup = standin_game::RunRenderStartup(game, focus);

    EXPECT_EQ(startup.lookup.module, standin::Direct3D9Module());
    // The game's GetProcAddress lookup of Direct3DCreate9 was answered by Freshcoat, not by the
    // runtime's export.
    EXPECT_NE(startup.lookup.createFunction, RuntimeExport());
    EXPECT_TRUE(InFreshcoat(startup.lookup.createFunction)) << "the game was handed the wrapper";
    EXPECT_TRUE(InFreshcoat(standin::Direct3D9MethodTable()[16]));

    const auto creations = standin::Direct3DCalls(Direct3DMethod::CreateDevice);
    // Two creations: the policy's attempt at interval 1, refused, then a retry with the game's
    // record unchanged.
    ASSERT_EQ(creations.size(), 2u);
    EXPECT_EQ(creations[0].parameters.PresentationInterval, 1u) << "the policy's interval first";
    EXPECT_EQ(creations[0].result, standin::kD3dErrNotAvailable);
    EXPECT_TRUE(SameRecord(creations[1].parameters, game)) << "then the game's own record";
    EXPECT_EQ(creations[1].result, standin::kD3dOk);
    // The first attempt went to the same IDirect3D9 object the game holds, and both calls had
    // identical arguments, so the retry changed only the record.
    EXPECT_EQ(creations[0].object, startup.creation.direct3d);
    EXPECT_EQ(creations[0].arguments, creations[1].arguments) << "the same arguments both times";

    EXPECT_EQ(startup.creation.create, standin::kD3dOk);
    ASSERT_NE(startup.creation.device, nullptr);
    EXPECT_EQ(startup.creation.device, creations[1].created);
    // The interval the policy wrote for its first attempt does not stay in the game's record; it
    // ends equal to what the game passed.
    EXPECT_TRUE(SameRecord(startup.creation.record, game)) << "interval 0 as the game asked";
    // Once a device exists, both of its redirected slots lead into Freshcoat.
    EXPECT_TRUE(InFreshcoat(standin::Device9MethodTable()[3]));
    EXPECT_TRUE(InFreshcoat(standin::Device9MethodTable()[16]));
    EXPECT_EQ(LinesStartingWith("IDirect3D9::CreateDevice presentation policy: default -> one"), 1u);
    EXPECT_EQ(LinesStartingWith("IDirect3D9::CreateDevice result hr=0x0, device=0x"), 1u);
}

TEST_F(FreshcoatRender, LostPollsSleepTheConfiguredTimeUntilTheDeviceAnswersAgain)
{
    Load("[Freshcoat]\nRenderDeviceLostSleepMs=7\n");
    ASSERT_NE(standin_game::RunRenderStartup(WindowedRecord(deviceWindow), focus).creation.device, nullptr);
    constexpr int kLostPolls = 5;
    // The next five TestCooperativeLevel calls answer device lost; the sixth gets the runtime's
    // normal answer.
    standin::ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, standin::kD3dErrDeviceLost, kLostPolls);
    const std::size_t sleepsBefore = standin::SleepCalls().size();
    // Each lost poll returns the runtime's own result to the game, makes no reset, and costs one
    // Sleep of the configured 7 ms, so five polls add five Sleep(7) calls.
    for (int i = 0; i < kLostPolls; ++i) {
        const standin_game::RenderFrame frame = standin_game::RunRenderFrame();
        EXPECT_EQ(frame.cooperative, standin::kD3dErrDeviceLost) << "the game gets the runtime's answer";
        EXPECT_FALSE(frame.resetMade);
    }
    auto sleeps = standin::SleepCalls();
    EXPECT_EQ(std::vector<DWORD>(sleeps.begin() + sleepsBefore, sleeps.end()), std::vector<DWORD>(kLostPolls, 7));

    // Six cooperative-level calls reached the runtime in all: the throttle sleeps but never
    // swallows a poll, and a device that answers ok adds no sleep.
    EXPECT_EQ(standin_game::RunRenderFrame().cooperative, standin::kD3dOk);
    EXPECT_EQ(standin::SleepCalls().size(), sleepsBefore + kLostPolls) << "a device that answers is not throttled";
    EXPECT_EQ(standin::Direct3DCalls(Direct3DMethod::TestCooperativeLevel).size(), static_cast<std::size_t>(kLostPolls + 1));
}

// A windowed reset with refresh 60 and no device window, after a creation
// that named `creationWindow` as its device window (null: none): the
// runtime gets refresh 0 and `remembered`.
void FreshcoatRender::ExpectWindowedResetSanitized(HWND creationWindow, HWND remembered)
{
    Load("");
    const standin_game::RenderStartup startup =
        standin_game::RunRenderStartup(WindowedRecord(creationWindow), focus);
    ASSERT_EQ(startup.creation.create, standin::kD3dOk);

    // The game's reset names no device window and asks for refresh 60 even though it is windowed.
    PresentParameters game = WindowedRecord(nullptr);
    game.FullScreen_RefreshRateInHz = 60;
    // A single device-not-reset answer makes the game's frame call Reset with its record.
    standin::ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, standin::kD3dErrDeviceNotReset);
    const standin_game::RenderFrame frame = standin_game::RunRenderFrame(game);
    ASSERT_TRUE(frame.resetMade);
    EXPECT_EQ(frame.reset, standin::kD3dOk);

    const auto resets = standin::Direct3DCalls(Direct3DMethod::Reset);
    ASSERT_EQ(resets.size(), 1u) << "a reset the policy did not change is made once";
    // Expected record: the game's own, with refresh 0 and the remembered window, every other byte
    // unchanged.
    PresentParameters sanitized = game;
    sanitized.FullScreen_RefreshRateInHz = 0;
    sanitized.hDeviceWindow = remembered;
    EXPECT_TRUE(SameRecord(resets[0].parameters, sanitized));
    // The sanitized values are also written back into the record the game passed, so it matches
    // what the device got.
    EXPECT_EQ(frame.resetRecord.hDeviceWindow, remembered) << "the game's record holds what the device got";
    EXPECT_EQ(frame.resetRecord.FullScreen_RefreshRateInHz, 0u);
    EXPECT_EQ(LinesStartingWith("IDirect3DDevice9::Reset reset sanitation: windowed refresh 60 -> 0"), 1u);
    EXPECT_EQ(LinesStartingWith("IDirect3DDevice9::Reset reset sanitation: null device window -> 0x"), 1u);
}

TEST_F(FreshcoatRender, WindowedResetGetsNoRefreshAndTheCreationsDeviceWindow)
{
    // The creation named deviceWindow, so that is the window a later reset without one receives.
    ExpectWindowedResetSanitized(deviceWindow, deviceWindow);
}

TEST_F(FreshcoatRender, WindowedResetGetsTheCreationsFocusWindowWhenItNamedNoDeviceWindow)
{
    // The creation named no device window, so the focus window it was given is the one a later
    // reset receives.
    ExpectWindowedResetSanitized(nullptr, focus);
}

TEST_F(FreshcoatRender, WithTheProbeOffTheGameGetsTheRuntimesOwnFunctionAndNothingIsHooked)
{
    Load("[Freshcoat]\nEnableD3D9Probe=0\n");
    // With the probe off, the game's GetProcAddress import entry keeps its original target, so its
    // lookup goes straight to the system.
    EXPECT_EQ(standin_game::ReadDword(standin_game::ImportEntryAddress("KERNEL32.dll", "GetProcAddress")),
              standin_game::OriginalImportTarget("KERNEL32.dll", "GetProcAddress"));
    // The refusal stays in place so that a policy run would show as a second creation.
    standin::RefuseIntervalOne(standin::kD3dErrNotAvailable);
    const PresentParameters game = FullScreenRecord(deviceWindow);
    const standin_game::RenderStartup startup = standin_game::RunRenderStartup(game, focus);
    EXPECT_EQ(startup.lookup.createFunction, RuntimeExport());
    ASSERT_NE(startup.lookup.createFunction, 0u);

    const auto creations = standin::Direct3DCalls(Direct3DMethod::CreateDevice);
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_TRUE(SameRecord(creations[0].parameters, game)) << "no policy";
    EXPECT_NE(startup.creation.device, nullptr);
    ExpectTablesUntouched();

    // A lost poll with the probe off gets no sleep, and no probe log lines are written.
    standin::ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, standin::kD3dErrDeviceLost);
    const std::size_t sleepsBefore = standin::SleepCalls().size();
    EXPECT_EQ(standin_game::RunRenderFrame().cooperative, standin::kD3dErrDeviceLost);
    EXPECT_EQ(standin::SleepCalls().size(), sleepsBefore) << "no throttle";
    EXPECT_EQ(LinesStartingWith("Direct3DCreate9("), 0u);
    EXPECT_EQ(LinesStartingWith("Enabled render lost-device throttle"), 0u);
}

TEST_F(FreshcoatRender, AGameThatLookedUpBeforeTheProbeWasInstalledRunsUnhooked)
{
    // Looked up before Freshcoat is loaded, so the game holds the runtime's own export from the
    // start.
    const standin_game::RenderLookup early = standin_game::RunRenderLookup();
    ASSERT_EQ(early.createFunction, RuntimeExport());
    ASSERT_NE(early.createFunction, 0u);
    Load("");
    // The import entry now leads into Freshcoat, yet the game keeps using the pointer it already
    // holds.
    EXPECT_TRUE(InFreshcoat(standin_game::ReadDword(standin_game::ImportEntryAddress("KERNEL32.dll", "GetProcAddress"))))
        << "the probe is installed";

    // A driver that refuses interval one shows whether the policy ran.
    standin::RefuseIntervalOne(standin::kD3dErrNotAvailable);
    const PresentParameters game = FullScreenRecord(deviceWindow);
    const standin_game::RenderCreation creation = standin_game::RunRenderCreation(game, focus);
    // The early pointer reaches the runtime directly: exactly one Direct3DCreate9 and one
    // CreateDevice, both with the game's own record.
    ASSERT_EQ(standin::Direct3DCalls(Direct3DMethod::Direct3DCreate9).size(), 1u);
    const auto creations = standin::Direct3DCalls(Direct3DMethod::CreateDevice);
    ASSERT_EQ(creations.size(), 1u) << "the runtime's own CreateDevice: no policy, no retry";
    EXPECT_TRUE(SameRecord(creations[0].parameters, game));
    EXPECT_EQ(creation.create, standin::kD3dOk);
    ASSERT_NE(creation.device, nullptr);
    EXPECT_TRUE(SameRecord(creation.record, game));
    // The probe never saw this IDirect3D9 object, so neither the interface's slot nor the device's
    // slots were redirected.
    ExpectTablesUntouched();

    standin::ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, standin::kD3dErrDeviceLost);
    const std::size_t sleepsBefore = standin::SleepCalls().size();
    EXPECT_EQ(standin_game::RunRenderFrame().cooperative, standin::kD3dErrDeviceLost);
    EXPECT_EQ(standin::SleepCalls().size(), sleepsBefore);
    // No probe log line, since its Direct3DCreate9 wrapper was never called.
    EXPECT_EQ(LinesStartingWith("Direct3DCreate9("), 0u);

    // A lookup made now is the one the probe answers.
    EXPECT_TRUE(InFreshcoat(standin_game::RunRenderLookup().createFunction));
}

} // namespace
