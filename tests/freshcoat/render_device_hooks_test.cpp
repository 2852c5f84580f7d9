// The CreateDevice, TestCooperativeLevel and Reset replacements around the
// stand-in runtime: retries, what the game's records hold afterwards, the
// shared lost-device streak and which lines each call composes.
#include "tests/freshcoat/render_test_support.h"
#include "tests/freshcoat/allocation_counting.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace render_test;
using standin::Direct3DMethod;

constexpr HRESULT kOutOfVideoMemory = static_cast<HRESULT>(0x8876017Cu);
HWND const kRemembered = reinterpret_cast<HWND>(0x5e6f);

// Formats in lowercase hex with no leading zeros and no "0x", as the hooks' message lines print hr
// and device values; zero gives "0", hence "hr=0x0".
std::string HexText(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}
// Formats a pointer through its low 32 bits, so a null device gives "0" and the expected
// "device=0x0".
std::string HexText(const void* value)
{
    return HexText(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value)));
}

// Adds nothing: direct3d, create, Start, SetUp and the shared hook state all come from
// RenderProbeTest.
class RenderDeviceHooksTest : public RenderProbeTest {};

// After the policy's interval one fails, the runtime is asked once more
// with the game's own record, which is what the game holds afterwards.
TEST_F(RenderDeviceHooksTest, CreateDeviceRetriesOnceWithTheGamesRecordAfterThePolicysChangeFails)
{
    struct Case {
        const char* what;
        bool refuseIntervalOne;
        std::vector<HRESULT> scripts;
        HRESULT result;
    };
    // In the first case the refusal fails the policy's attempt and the retry, at the game's
    // default interval, succeeds with 0. In the second both scripted results fail, and the game
    // sees the second one, kOutOfVideoMemory.
    const Case cases[] = {
        {"runtime refuses interval one", true, {}, 0},
        {"both calls fail", false, {kRefused, kOutOfVideoMemory}, kOutOfVideoMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp runs again for each case, so recorded calls, scripts and message lines start empty
        // every time.
        SetUp();
        if (c.refuseIntervalOne)
            standin::RefuseIntervalOne(kRefused);
        for (HRESULT script : c.scripts)
            standin::ScriptDirect3DResults(Direct3DMethod::CreateDevice, script);
        // games stays untouched, so both the retry's parameters and the record left afterwards can
        // be compared against it.
        const D3DPRESENT_PARAMETERS games = FullScreenRecord();
        D3DPRESENT_PARAMETERS record = games;
        void* device = nullptr;

        EXPECT_EQ(CallCreateDevice(direct3d, &record, &device), c.result);

        const auto calls = standin::Direct3DCalls(Direct3DMethod::CreateDevice);
        // Exactly two runtime calls: the policy's attempt and one retry, and no third even when
        // the retry fails too.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].parameters.PresentationInterval, 1u);
        EXPECT_TRUE(SameRecord(calls[1].parameters, games));
        // The retry repeats the first call's other arguments; only the record differs.
        EXPECT_EQ(calls[1].arguments, calls[0].arguments);
        EXPECT_TRUE(SameRecord(record, games));
        // A device is written only on success.
        EXPECT_EQ(device != nullptr, c.result == 0);
        // No line reports the retry. The result line shows the final hr, for example "hr=0x0"
        // after a good retry.
        EXPECT_EQ(standin::MessageLines(),
                  (std::vector<std::string>{
                      "IDirect3D9::CreateDevice presentation policy: default -> one",
                      "IDirect3D9::CreateDevice result hr=0x" +
                          HexText(static_cast<std::uint32_t>(c.result)) +
                          ", device=0x" + HexText(device)}));
    }
}

TEST_F(RenderDeviceHooksTest, AFailureWithoutAPolicyChangeIsCalledOnceAndReturnedUnchanged)
{
    struct Case {
        const char* what;
        D3DPRESENT_PARAMETERS record;
        bool policy;
        HRESULT script;       // 0: none, the runtime refuses interval one
        HRESULT result;
    };
    // The game's record already asks for interval one, so the policy has nothing to change and the
    // refusal gets no retry.
    D3DPRESENT_PARAMETERS gamesIntervalOne = FullScreenRecord();
    gamesIntervalOne.PresentationInterval = 1;
    // A windowed record and policy off also leave the record as it is, so each failure is passed
    // through after a single call.
    const Case cases[] = {
        {"windowed", WindowedRecord(), true, kOutOfVideoMemory, kOutOfVideoMemory},
        {"the game's own interval one", gamesIntervalOne, true, 0, kRefused},
        {"policy off", FullScreenRecord(), false, kOutOfVideoMemory, kOutOfVideoMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Start with fresh switches replaces SetUp's state; only the policy switch varies between
        // cases.
        RenderSwitches switches;
        switches.policy = c.policy;
        Start(switches);
        // The refusal is armed in every case, but only the interval-one case is answered by it;
        // the other cases return their scripted result.
        standin::RefuseIntervalOne(kRefused);
        if (c.script != 0)
            standin::ScriptDirect3DResults(Direct3DMethod::CreateDevice, c.script);
        D3DPRESENT_PARAMETERS record = c.record;
        // A non-null starting value shows that the out pointer ends up null after a failure rather
        // than being left alone.
        void* device = reinterpret_cast<void*>(0x1);

        EXPECT_EQ(CallCreateDevice(direct3d, &record, &device), c.result);

        const auto calls = standin::Direct3DCalls(Direct3DMethod::CreateDevice);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(SameRecord(calls[0].parameters, c.record));
        EXPECT_TRUE(SameRecord(record, c.record));
        EXPECT_EQ(device, nullptr);
        EXPECT_FALSE(deviceHooksPlaced);
    }
}

// Sanitation is for resets: a creation's record reaches the runtime as the
// game (and the policy) left it.
TEST_F(RenderDeviceHooksTest, CreateDeviceRunsNoSanitation)
{
    // If sanitation ran, this remembered window would replace the null hDeviceWindow below; the
    // checks show it stays null.
    rememberedDeviceWindow.store(kRemembered);
    D3DPRESENT_PARAMETERS record = WindowedRecord();
    // A refresh rate in a windowed record is what reset sanitation zeroes, but here it reaches the
    // runtime unchanged.
    record.FullScreen_RefreshRateInHz = 60;
    record.hDeviceWindow = nullptr;
    void* device = nullptr;

    // The runtime refuses a windowed refresh rate; the refusal reaches the
    // game as it is, without a retry.
    EXPECT_EQ(CallCreateDevice(direct3d, &record, &device), standin::kD3dErrInvalidCall);

    const auto calls = standin::Direct3DCalls(Direct3DMethod::CreateDevice);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].parameters.FullScreen_RefreshRateInHz, 60u);
    EXPECT_EQ(calls[0].parameters.hDeviceWindow, nullptr);
    EXPECT_EQ(record.FullScreen_RefreshRateInHz, 60u);
    EXPECT_EQ(device, nullptr);
    // Only the result line appears. The windowed record gives the policy nothing to change, and no
    // sanitation line is written.
    EXPECT_EQ(standin::MessageLines(),
              std::vector<std::string>{"IDirect3D9::CreateDevice result hr=0x8876086c, device=0x0"});
}

// A failed reset after the policy's change is retried with the game's
// values plus sanitation; the game's record gets what the device was reset
// with, or its own values back when the retry fails too.
TEST_F(RenderDeviceHooksTest, ResetRetriesWithTheGamesValuesPlusSanitation)
{
    struct Case {
        const char* what;
        std::vector<HRESULT> scripts;   // none: the runtime refuses interval one
        HRESULT result;
    };
    // For "retry succeeds" the refusal fails the interval-one attempt and the retry, at the game's
    // interval, succeeds. For "retry fails" two scripted failures apply, and the game sees
    // kD3dErrDeviceLost.
    const Case cases[] = {
        {"retry succeeds", {}, 0},
        {"retry fails", {kRefused, kD3dErrDeviceLost}, kD3dErrDeviceLost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // The window is remembered after MakeDevice, because a successful creation stores its own
        // window and would overwrite it.
        void* const device = MakeDevice();
        ASSERT_NE(device, nullptr);
        rememberedDeviceWindow.store(kRemembered);
        if (c.scripts.empty())
            standin::RefuseIntervalOne(kRefused);
        for (HRESULT script : c.scripts)
            standin::ScriptDirect3DResults(Direct3DMethod::Reset, script);
        D3DPRESENT_PARAMETERS games = FullScreenRecord();
        // A null device window is what sanitation fills in from the remembered one.
        games.hDeviceWindow = nullptr;
        D3DPRESENT_PARAMETERS record = games;

        EXPECT_EQ(CallReset(device, &record), c.result);

        // The retry carries the game's values plus sanitation's window. The first call adds the
        // policy's interval one to the same values, so sanitation applied to it too.
        D3DPRESENT_PARAMETERS retried = games;
        retried.hDeviceWindow = kRemembered;
        D3DPRESENT_PARAMETERS first = retried;
        first.PresentationInterval = 1;
        const auto calls = standin::Direct3DCalls(Direct3DMethod::Reset);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_TRUE(SameRecord(calls[0].parameters, first));
        EXPECT_TRUE(SameRecord(calls[1].parameters, retried));
        // On success the game's record holds what the device was reset with, window included; on
        // failure it gets back its own values, null window and all.
        EXPECT_TRUE(SameRecord(record, c.result == 0 ? retried : games));
        // Sanitation is logged once for the first attempt and once more, prefixed "retry", for the
        // second.
        std::vector<std::string> lines = {
            "IDirect3DDevice9::Reset presentation policy: default -> one",
            "IDirect3DDevice9::Reset reset sanitation: null device window -> 0x5e6f",
            "IDirect3DDevice9::Reset retry reset sanitation: null device window -> 0x5e6f",
            c.result == 0 ? "IDirect3DDevice9::Reset result hr=0x0"
                          : "IDirect3DDevice9::Reset result hr=0x88760868"};
        EXPECT_EQ(standin::MessageLines(), lines);
        // The retry's DEVICELOST counts once toward the streak; a good result leaves it at zero.
        EXPECT_EQ(lostDeviceStreak.load(), c.result == 0 ? 0u : 1u);
    }
}

// One streak for both methods: lost results of either count it up, and a
// good result of either clears it.
TEST_F(RenderDeviceHooksTest, ResetAndTestCooperativeLevelShareTheLostDeviceStreak)
{
    RenderSwitches switches;
    switches.log = true;
    // Each lost result sleeps this many milliseconds. Logging is on so the throttle and clearing
    // lines can be checked.
    switches.sleepMs = 5;
    Start(switches);
    void* const device = MakeDevice();
    ASSERT_NE(device, nullptr);
    // Two DEVICELOST results, one for each poll below; Reset is given NOTRESET and then
    // DEVICELOST.
    standin::ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, kD3dErrDeviceLost, 2);
    standin::ScriptDirect3DResults(Direct3DMethod::Reset, kD3dErrDeviceNotReset);
    standin::ScriptDirect3DResults(Direct3DMethod::Reset, kD3dErrDeviceLost);
    D3DPRESENT_PARAMETERS record = FullScreenRecord();
    // With the game's own interval one the policy changes nothing, so each Reset is a single
    // runtime call that uses exactly one script.
    record.PresentationInterval = 1;

    EXPECT_EQ(CallTestCooperativeLevel(device), kD3dErrDeviceLost);
    EXPECT_EQ(CallReset(device, &record), kD3dErrDeviceNotReset);
    EXPECT_EQ(CallTestCooperativeLevel(device), kD3dErrDeviceLost);
    EXPECT_EQ(CallReset(device, &record), kD3dErrDeviceLost);
    // Lost results from either method add one each, going 1, 2, 3, 4, and DEVICENOTRESET counts as
    // lost, as does DEVICELOST.
    EXPECT_EQ(lostDeviceStreak.load(), 4u);
    EXPECT_EQ(standin::SleepCalls(), (std::vector<DWORD>{5, 5, 5, 5}));
    EXPECT_TRUE(HasLine("IDirect3DDevice9::TestCooperativeLevel lost-device throttle: hr=DEVICELOST, "
                        "streak=1, sleep_ms=5"));

    EXPECT_EQ(CallReset(device, &record), 0);
    EXPECT_EQ(lostDeviceStreak.load(), 0u);
    EXPECT_TRUE(HasLine("IDirect3DDevice9::Reset cleared lost-device streak after 4 poll(s)"));

    // A new streak of 1 from Reset is cleared by a good TestCooperativeLevel, so either method
    // clears it. Only that one new lost result slept, making five sleeps in all.
    standin::ScriptDirect3DResults(Direct3DMethod::Reset, kD3dErrDeviceNotReset);
    EXPECT_EQ(CallReset(device, &record), kD3dErrDeviceNotReset);
    EXPECT_EQ(CallTestCooperativeLevel(device), 0);
    EXPECT_TRUE(HasLine("IDirect3DDevice9::TestCooperativeLevel cleared lost-device streak after 1 poll(s)"));
    EXPECT_EQ(standin::SleepCalls().size(), 5u);
}

// Dump and throttle lines only with LogRenderHooks; the creation, result,
// policy and sanitation lines always.
TEST_F(RenderDeviceHooksTest, OnlyDumpAndThrottleLinesDependOnLogRenderHooks)
{
    for (bool log : {false, true}) {
        SCOPED_TRACE(log ? "logging" : "not logging");
        RenderSwitches switches;
        switches.log = log;
        Start(switches);
        // A second creation after Start produces a Direct3DCreate9 line, which belongs to the
        // always set.
        void* const second = create(standin::kD3dSdkVersion);
        D3DPRESENT_PARAMETERS record = FullScreenRecord();
        void* device = nullptr;
        ASSERT_EQ(CallCreateDevice(direct3d, &record, &device), 0);
        // NOTRESET starts a streak of 1. With sleepMs left as it is, the throttle line shows
        // sleep_ms=1.
        standin::ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, kD3dErrDeviceNotReset);
        EXPECT_EQ(CallTestCooperativeLevel(device), kD3dErrDeviceNotReset);
        // Refresh 60 in a windowed record gives the "windowed refresh 60 -> 0" sanitation line.
        // The logged dump shows refresh=0, so the dump is written after sanitation.
        D3DPRESENT_PARAMETERS resetRecord = WindowedRecord();
        resetRecord.FullScreen_RefreshRateInHz = 60;
        // This good Reset clears the streak of 1, but that line is written only when logging.
        EXPECT_EQ(CallReset(device, &resetRecord), 0);

        const std::vector<std::string> always = {
            "Direct3DCreate9(sdk=0x20) -> 0x" + HexText(second),
            "IDirect3D9::CreateDevice presentation policy: default -> one",
            "IDirect3D9::CreateDevice result hr=0x0, device=0x" + HexText(device),
            "IDirect3DDevice9::Reset reset sanitation: windowed refresh 60 -> 0",
            "IDirect3DDevice9::Reset result hr=0x0",
        };
        const std::vector<std::string> logged = {
            "IDirect3D9::CreateDevice(adapter=0, type=HAL): hwnd=0x1a2b, flags=hwvp, "
            "backbuffer=1920x1080 fmt=X8R8G8B8, count=1, multisample=0:0, swap=discard, "
            "windowed=no, device_window=0x3c4d, autodepth=yes fmt=D24S8, flags=0x0, refresh=60, "
            "interval=one",
            "IDirect3DDevice9::TestCooperativeLevel lost-device throttle: hr=DEVICENOTRESET, "
            "streak=1, sleep_ms=1",
            "IDirect3DDevice9::Reset: hwnd=0x0, flags=0, backbuffer=1920x1080 fmt=X8R8G8B8, "
            "count=1, multisample=0:0, swap=discard, windowed=yes, device_window=0x3c4d, "
            "autodepth=yes fmt=D24S8, flags=0x0, refresh=0, interval=default",
            "IDirect3DDevice9::Reset cleared lost-device streak after 1 poll(s)",
        };
        for (const std::string& line : always)
            EXPECT_TRUE(HasLine(line)) << line;
        for (const std::string& line : logged)
            EXPECT_EQ(HasLine(line), log) << line;
        // The exact count rules out any line outside both lists.
        EXPECT_EQ(standin::MessageLines().size(), always.size() + (log ? logged.size() : 0));
    }
}

// The creation's dump names the adapter and device type; a missing record
// shows as ", params=<null>" and reaches the runtime as it is.
TEST_F(RenderDeviceHooksTest, DumpPrefixesNameAdapterAndTypeAndShowAMissingRecord)
{
    struct Case {
        UINT adapter;
        DWORD type;
        const char* prefix;
    };
    // Types 1 to 4 have names, while 0, 5 and all-ones print UNKNOWN. The adapter prints as
    // unsigned decimal, so 0xFFFFFFFF reads 4294967295.
    const Case cases[] = {
        {0, 1, "IDirect3D9::CreateDevice(adapter=0, type=HAL)"},
        {0, 2, "IDirect3D9::CreateDevice(adapter=0, type=REF)"},
        {0, 3, "IDirect3D9::CreateDevice(adapter=0, type=SW)"},
        {0, 4, "IDirect3D9::CreateDevice(adapter=0, type=NULLREF)"},
        {0, 0, "IDirect3D9::CreateDevice(adapter=0, type=UNKNOWN)"},
        {0, 5, "IDirect3D9::CreateDevice(adapter=0, type=UNKNOWN)"},
        {7, 1, "IDirect3D9::CreateDevice(adapter=7, type=HAL)"},
        {0xFFFFFFFF, 0xFFFFFFFF, "IDirect3D9::CreateDevice(adapter=4294967295, type=UNKNOWN)"},
    };
    RenderSwitches switches;
    switches.log = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        Start(switches);
        void* device = nullptr;

        EXPECT_EQ(CallCreateDevice(direct3d, nullptr, &device, kFocusWindow, 0x44, c.adapter, c.type),
                  standin::kD3dErrInvalidCall);

        EXPECT_EQ(standin::MessageLines(),
                  (std::vector<std::string>{
                      std::string(c.prefix) + ": hwnd=0x1a2b, flags=hwvp|mt, params=<null>",
                      "IDirect3D9::CreateDevice result hr=0x8876086c, device=0x0"}));
        const auto calls = standin::Direct3DCalls(Direct3DMethod::CreateDevice);
        ASSERT_EQ(calls.size(), 1u);
        // The null reached the runtime as it was and was not replaced by a record.
        EXPECT_FALSE(calls[0].hasParameters);
    }

    // Reset with a null record is dumped in the same way, passed on, and refused.
    void* const device = MakeDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(CallReset(device, nullptr), standin::kD3dErrInvalidCall);
    EXPECT_EQ(standin::MessageLines(),
              (std::vector<std::string>{"IDirect3DDevice9::Reset: hwnd=0x0, flags=0, params=<null>",
                                        "IDirect3DDevice9::Reset result hr=0x8876086c"}));
}

// For each call, records whether the hook passed an out pointer through.
std::vector<std::uint32_t> createDeviceArguments;
// Stands in for the runtime's CreateDevice, reporting success while writing a null device.
HRESULT WINAPI SucceedWithoutDevice(void*, UINT, DWORD, HWND, DWORD, D3DPRESENT_PARAMETERS*,
                                    void** device)
{
    createDeviceArguments.push_back(device != nullptr);
    if (device != nullptr)
        *device = nullptr;
    return 0;
}

// Without an out pointer, or with a success that gave no device, there is
// nothing to hook.
TEST_F(RenderDeviceHooksTest, NoDeviceToHookWithoutAnOutPointerOrADevice)
{
    D3DPRESENT_PARAMETERS record = WindowedRecord();
    EXPECT_EQ(CallCreateDevice(direct3d, &record, nullptr), standin::kD3dErrInvalidCall);
    standin::ScriptDirect3DResults(Direct3DMethod::CreateDevice, 0);
    EXPECT_EQ(CallCreateDevice(direct3d, &record, nullptr), 0);

    createDeviceArguments.clear();
    // The hook calls through previousCreateDevice, so this routes the next call to
    // SucceedWithoutDevice.
    __atomic_store_n(&previousCreateDevice, reinterpret_cast<void*>(&SucceedWithoutDevice),
                     __ATOMIC_RELEASE);
    void* device = reinterpret_cast<void*>(0x1);
    // The hook is called directly, not through the method table.
    EXPECT_EQ(Direct3DCreateDeviceHook(direct3d, 0, 1, kFocusWindow, 0, &record, &device), 0);

    EXPECT_EQ(createDeviceArguments, std::vector<std::uint32_t>{1});
    EXPECT_EQ(device, nullptr);
    EXPECT_FALSE(deviceHooksPlaced);
    // No slot was opened at all. The creation hook was placed when the fixture made direct3d, as
    // the next check shows.
    EXPECT_TRUE(standin::VirtualProtectCalls().empty());
    EXPECT_EQ(MethodTable(direct3d)[kDirect3D9CreateDeviceSlot], Code(&Direct3DCreateDeviceHook));
    EXPECT_EQ(standin::Device9MethodTable()[kDevice9ResetSlot],
              standin::OriginalDevice9Method(kDevice9ResetSlot));
    EXPECT_EQ(standin::MessageLines(),
              (std::vector<std::string>{"IDirect3D9::CreateDevice result hr=0x8876086c, device=0x0",
                                        "IDirect3D9::CreateDevice result hr=0x0, device=0x0",
                                        "IDirect3D9::CreateDevice result hr=0x0, device=0x0"}));
}

// Out of memory while composing a line: the line is lost, the game's calls
// go on as they would have. (The hooks are placed first, so that only the
// game's calls run while memory is refused.)
TEST_F(RenderDeviceHooksTest, ALineThatCannotBeComposedIsDroppedAndTheCallsGoOn)
{
    RenderSwitches switches;
    switches.log = true;
    Start(switches);
    void* const device = MakeDevice();
    ASSERT_NE(device, nullptr);
    // The refusal makes the creation below go through the retry, which gives the two CreateDevice
    // calls counted afterwards.
    standin::RefuseIntervalOne(kRefused);
    standin::ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, kD3dErrDeviceLost);
    D3DPRESENT_PARAMETERS record = FullScreenRecord();
    D3DPRESENT_PARAMETERS resetRecord = WindowedRecord();
    resetRecord.FullScreen_RefreshRateInHz = 60;
    void* second = nullptr;
    void* secondDevice = nullptr;
    HRESULT created = E_FAIL;
    HRESULT cooperative = E_FAIL;
    HRESULT reset = E_FAIL;

    // Returns how many allocations were refused; a positive count shows that lines were being
    // composed.
    const int refused = freshcoat_test::FailAllocationsDuring([&] {
        second = create(standin::kD3dSdkVersion);
        created = CallCreateDevice(direct3d, &record, &secondDevice);
        cooperative = CallTestCooperativeLevel(device);
        reset = CallReset(device, &resetRecord);
    });

    EXPECT_GT(refused, 0);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(created, 0);
    EXPECT_NE(secondDevice, nullptr);
    // The retry still ran and the game's record was restored, although no line was written.
    EXPECT_EQ(standin::Direct3DCalls(Direct3DMethod::CreateDevice).size(), 2u);
    EXPECT_TRUE(SameRecord(record, FullScreenRecord()));
    EXPECT_EQ(cooperative, kD3dErrDeviceLost);
    EXPECT_EQ(reset, 0);
    // Sanitation still zeroed the refresh rate even though its line was lost.
    EXPECT_EQ(resetRecord.FullScreen_RefreshRateInHz, 0u);
    // The good Reset cleared the streak that TestCooperativeLevel's lost result had started, and
    // that result's throttle sleep still happened once.
    EXPECT_EQ(lostDeviceStreak.load(), 0u);
    EXPECT_EQ(standin::SleepCalls().size(), 1u);
    // Every line was dropped whole; none was kept in part.
    EXPECT_TRUE(standin::MessageLines().empty());
}

} // namespace
