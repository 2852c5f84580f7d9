// The four render operations on presentation records as the device
// replacements hand them over: the presentation policy, the reset
// sanitation, the lost-device throttle and the parameter dump.
#include "freshcoat/render/render_policies.h"
#include "freshcoat/render/render_state.h"

#include "testbed/win/standin_control.h"
#include "tests/freshcoat/allocation_counting.h"
#include "tests/support/present_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Calls the render policy functions directly on D3DPRESENT_PARAMETERS records and checks what they
// change, what they return and which lines they write into the standin message records. The
// switches and counters they read are shared globals: two switches each decide whether
// ApplyPresentationPolicy and ApplyResetSanitation touch a record, rememberedDeviceWindow supplies
// a missing window, and ThrottleLostDevice keeps lostDeviceStreak across calls and sleeps
// lostDeviceSleepMs on each lost poll. DumpPresentParameters writes one line only when
// logRenderHooks is on. The fixture clears all of these before and after each test so no setting
// leaks between tests.
constexpr const char* kCreate = "IDirect3D9::CreateDevice";
// Prefixes passed in by the caller; each written line begins with the one given, so the expected
// lines show which caller is named.
constexpr const char* kReset = "IDirect3DDevice9::Reset";
constexpr const char* kPoll = "IDirect3DDevice9::TestCooperativeLevel";
constexpr HRESULT kOk = 0;
// A failing code other than the two lost-device results; the throttle treats it as the end of a
// streak.
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005u);

// Lets windows in cases and expected lines be written as plain hex numbers.
HWND Window(std::uintptr_t value)
{
    return reinterpret_cast<HWND>(value);
}

// The record behind the documented example line.
D3DPRESENT_PARAMETERS ExampleRecord()
{
    // Window 0x1a2b and interval 1; the dump test shows the rest as 1920x1080 X8R8G8B8, one back
    // buffer, discard, D24S8 depth and refresh 60.
    D3DPRESENT_PARAMETERS p = FullScreenPresentRecord<D3DPRESENT_PARAMETERS>(Window(0x1a2b));
    p.PresentationInterval = 1;
    return p;
}

// Compares the whole record, so a change to any field the case did not expect fails, not just a
// wrong value in the one it names.
bool SameBytes(const D3DPRESENT_PARAMETERS& a, const D3DPRESENT_PARAMETERS& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class RenderPoliciesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        ClearRenderState();
    }
    // Cleared after each test too, so no setting is left in the globals for whatever runs next.
    void TearDown() override { ClearRenderState(); }

    // Every switch off, no streak and no remembered window; the sleep value is put at 1, inside
    // the 1..16 range the installer stores.
    static void ClearRenderState()
    {
        logRenderHooks = false;
        presentationPolicyEnabled = false;
        forceFullscreenIntervalOne = false;
        resetSanitationEnabled = false;
        lostDeviceThrottleEnabled = false;
        lostDeviceSleepMs = 1;
        lostDeviceStreak = 0;
        rememberedDeviceWindow = nullptr;
    }
};

// ---- Presentation policy ---------------------------------------------------

TEST_F(RenderPoliciesTest, PresentationPolicyAsksForIntervalOneOnlyForFullScreenDefault)
{
    struct Case {
        const char* what;
        bool policy;
        bool force;
        BOOL windowed;
        UINT interval;
        bool changes;
    };
    // Only Windowed 0 with interval 0 and both switches on becomes interval 1; any non-zero
    // Windowed, 2 and -1 included, counts as windowed, and intervals 0x80000000, 1, 2 and 3 are
    // kept.
    const Case cases[] = {
        {"full screen, default", true, true, 0, 0, true},
        {"windowed", true, true, 1, 0, false},
        {"windowed as 2", true, true, 2, 0, false},
        {"windowed as -1", true, true, -1, 0, false},
        {"immediate", true, true, 0, 0x80000000u, false},
        {"already one", true, true, 0, 1, false},
        {"two", true, true, 0, 2, false},
        {"custom value", true, true, 0, 3, false},
        {"policy off", false, true, 0, 0, false},
        {"interval-one switch off", true, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, because SetUp runs once around the whole loop.
        standin::ClearMessageLines();
        presentationPolicyEnabled = c.policy;
        forceFullscreenIntervalOne = c.force;
        D3DPRESENT_PARAMETERS record = ExampleRecord();
        record.Windowed = c.windowed;
        record.PresentationInterval = c.interval;
        // The expected record differs from the input at most in the interval, so SameBytes also
        // proves no other field moved.
        D3DPRESENT_PARAMETERS expected = record;
        if (c.changes)
            expected.PresentationInterval = 1;

        EXPECT_EQ(ApplyPresentationPolicy(&record, kCreate), c.changes);
        EXPECT_TRUE(SameBytes(record, expected));
        // The line opens with the prefix given; default -> one names the old and new interval.
        EXPECT_EQ(standin::MessageLines(),
                  c.changes ? Lines{"IDirect3D9::CreateDevice presentation policy: default -> one"} : Lines{});
    }
}

TEST_F(RenderPoliciesTest, PresentationPolicyWithoutARecordDoesNothing)
{
    presentationPolicyEnabled = true;
    forceFullscreenIntervalOne = true;
    // A null record gives false and no line, even with both switches on.
    EXPECT_FALSE(ApplyPresentationPolicy(nullptr, kReset));
    EXPECT_TRUE(standin::MessageLines().empty());
}

// ---- Reset sanitation ------------------------------------------------------

TEST_F(RenderPoliciesTest, ResetSanitationClearsWindowedRefreshAndFillsAMissingWindow)
{
    struct Case {
        const char* what;
        bool enabled;
        BOOL windowed;
        UINT refresh;
        std::uintptr_t deviceWindow;
        std::uintptr_t remembered;
        UINT expectRefresh;
        std::uintptr_t expectWindow;
        Lines lines;
    };
    // Two separate repairs: a record with any non-zero Windowed and a non-zero refresh gets
    // refresh 0, and a null device window takes rememberedDeviceWindow if one is remembered; each
    // repair writes its own line, refresh first, and a full-screen refresh is kept.
    const Case cases[] = {
        {"windowed, refresh 60", true, 1, 60, 0x500, 0, 0, 0x500,
         {"IDirect3DDevice9::Reset reset sanitation: windowed refresh 60 -> 0"}},
        {"windowed as 2, refresh 75", true, 2, 75, 0x500, 0, 0, 0x500,
         {"IDirect3DDevice9::Reset reset sanitation: windowed refresh 75 -> 0"}},
        {"windowed, refresh 0", true, 1, 0, 0x500, 0, 0, 0x500, {}},
        {"full screen keeps its refresh", true, 0, 60, 0x500, 0, 60, 0x500, {}},
        {"null window, one remembered", true, 0, 60, 0, 0x1a2b, 60, 0x1a2b,
         {"IDirect3DDevice9::Reset reset sanitation: null device window -> 0x1a2b"}},
        {"null window, none remembered", true, 0, 60, 0, 0, 60, 0, {}},
        {"own window kept", true, 0, 60, 0x500, 0x1a2b, 60, 0x500, {}},
        {"both at once", true, 1, 144, 0, 0xfedcba98, 0, 0xfedcba98,
         {"IDirect3DDevice9::Reset reset sanitation: windowed refresh 144 -> 0",
          "IDirect3DDevice9::Reset reset sanitation: null device window -> 0xfedcba98"}},
        {"switched off", false, 1, 60, 0, 0x1a2b, 60, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::ClearMessageLines();
        resetSanitationEnabled = c.enabled;
        rememberedDeviceWindow = Window(c.remembered);
        D3DPRESENT_PARAMETERS record = ExampleRecord();
        record.Windowed = c.windowed;
        record.FullScreen_RefreshRateInHz = c.refresh;
        record.hDeviceWindow = Window(c.deviceWindow);
        D3DPRESENT_PARAMETERS expected = record;
        expected.FullScreen_RefreshRateInHz = c.expectRefresh;
        expected.hDeviceWindow = Window(c.expectWindow);

        // True exactly when a line was expected, that is, when at least one repair was made.
        EXPECT_EQ(ApplyResetSanitation(&record, kReset), !c.lines.empty());
        EXPECT_TRUE(SameBytes(record, expected));
        EXPECT_EQ(standin::MessageLines(), c.lines);
        EXPECT_EQ(rememberedDeviceWindow.load(), Window(c.remembered)) << "sanitation only reads it";
    }
}

TEST_F(RenderPoliciesTest, ResetSanitationWithoutARecordDoesNothing)
{
    resetSanitationEnabled = true;
    rememberedDeviceWindow = Window(0x1a2b);
    // A null record changes nothing and writes nothing, even with a window remembered.
    EXPECT_FALSE(ApplyResetSanitation(nullptr, kReset));
    EXPECT_TRUE(standin::MessageLines().empty());
}

// ---- Parameter dump --------------------------------------------------------

std::string DumpLine(const char* prefix, HWND window, DWORD flags, const D3DPRESENT_PARAMETERS* record)
{
    standin::ClearMessageLines();
    DumpPresentParameters(prefix, window, flags, record);
    const Lines lines = standin::MessageLines();
    // Anything other than exactly one line comes back as a count, so a missing or doubled line
    // shows in the failure message.
    return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
}

TEST_F(RenderPoliciesTest, DumpWritesTheExampleLine)
{
    logRenderHooks = true;
    const D3DPRESENT_PARAMETERS record = ExampleRecord();
    // Full screen prints windowed=no, behaviour flags of 0 print as 0, and interval 1 prints as
    // one.
    EXPECT_EQ(DumpLine(kReset, nullptr, 0, &record),
              "IDirect3DDevice9::Reset: hwnd=0x0, flags=0, backbuffer=1920x1080 fmt=X8R8G8B8, count=1, "
              "multisample=0:0, swap=discard, windowed=no, device_window=0x1a2b, autodepth=yes fmt=D24S8, "
              "flags=0x0, refresh=60, interval=one");
}

TEST_F(RenderPoliciesTest, DumpShowsOddValuesAsTheGameHoldsThem)
{
    logRenderHooks = true;
    D3DPRESENT_PARAMETERS record;
    std::memset(&record, 0, sizeof record);
    record.BackBufferWidth = 0xffffffffu;
    record.BackBufferHeight = 0;
    record.BackBufferFormat = 0;
    record.BackBufferCount = 3;
    record.MultiSampleType = 8;
    record.MultiSampleQuality = 0xffffffffu;
    record.SwapEffect = 0;
    record.hDeviceWindow = nullptr;
    // Windowed 2 and EnableAutoDepthStencil 7 print as yes: any non-zero value counts as true.
    record.Windowed = 2;
    record.EnableAutoDepthStencil = 7;
    record.AutoDepthStencilFormat = 0x31545844; // a four-character code
    record.Flags = 0x1f;
    record.FullScreen_RefreshRateInHz = 0xffffffffu;
    record.PresentationInterval = 0x80000001u;
    // Numbers print as unsigned decimal, with 0xffffffff as 4294967295; a format without a name
    // prints in hex, swap 0 as unknown, and interval 0x80000001 as custom because it is none of
    // the named values.
    EXPECT_EQ(DumpLine("IDirect3D9::CreateDevice(adapter=1, type=UNKNOWN)", Window(0xdeadbeef), 0x44, &record),
              "IDirect3D9::CreateDevice(adapter=1, type=UNKNOWN): hwnd=0xdeadbeef, flags=hwvp|mt, "
              "backbuffer=4294967295x0 fmt=UNKNOWN, count=3, multisample=8:4294967295, swap=unknown, "
              "windowed=yes, device_window=0x0, autodepth=yes fmt=0x31545844, flags=0x1f, "
              "refresh=4294967295, interval=custom");
}

TEST_F(RenderPoliciesTest, DumpNamesBehaviourFlagsInTheirFixedOrder)
{
    logRenderHooks = true;
    struct Case {
        DWORD flags;
        const char* text;
    };
    // Names come out in one fixed order whatever the bit order; bits without a name are dropped,
    // so 0x1 alone prints 0, and a null record ends the line in params=<null>.
    const Case cases[] = {
        {0x44, "hwvp|mt"},
        {0x800, "no-window-changes"},
        {0, "0"},
        {0x1, "0"}, // no named bit among them
        {0x20 | 0x2, "swvp|fpu-preserve"},
        {0x80 | 0x10, "mixedvp|pure"},
        {0xffffffffu, "hwvp|mixedvp|swvp|pure|mt|fpu-preserve|no-window-changes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DumpLine(kCreate, Window(0x10), c.flags, nullptr),
                  std::string("IDirect3D9::CreateDevice: hwnd=0x10, flags=") + c.text + ", params=<null>");
    }
}

TEST_F(RenderPoliciesTest, DumpNamesFormatsSwapEffectsAndIntervals)
{
    logRenderHooks = true;
    struct Case {
        DWORD format;
        const char* formatText;
        DWORD swap;
        const char* swapText;
        UINT interval;
        const char* intervalText;
    };
    // Known formats print by name and others in hex, 20 as 0x14; swap effects 1 to 5 have names,
    // while 0, 6 and 0xffffffff print unknown; intervals 0, 1, 2, 4, 8 and 0x80000000 have names,
    // so 3, 16, 0xffffffff and 0x40000000 print custom.
    const Case cases[] = {
        {0, "UNKNOWN", 1, "discard", 0, "default"},
        {21, "A8R8G8B8", 2, "flip", 1, "one"},
        {22, "X8R8G8B8", 3, "copy", 2, "two"},
        {23, "R5G6B5", 4, "overlay", 4, "three"},
        {71, "D32", 5, "flipex", 8, "four"},
        {75, "D24S8", 0, "unknown", 0x80000000u, "immediate"},
        {77, "D24X8", 6, "unknown", 3, "custom"},
        {80, "D16", 0xffffffffu, "unknown", 16, "custom"},
        {20, "0x14", 1, "discard", 0xffffffffu, "custom"},
        {0xffffffffu, "0xffffffff", 1, "discard", 0x40000000u, "custom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formatText);
        D3DPRESENT_PARAMETERS record = ExampleRecord();
        record.BackBufferFormat = c.format;
        // One value fills both format fields, so both places in the line must show the same text
        // for it.
        record.AutoDepthStencilFormat = c.format;
        record.SwapEffect = c.swap;
        record.PresentationInterval = c.interval;
        EXPECT_EQ(DumpLine(kReset, nullptr, 0, &record),
                  std::string("IDirect3DDevice9::Reset: hwnd=0x0, flags=0, backbuffer=1920x1080 fmt=") +
                      c.formatText + ", count=1, multisample=0:0, swap=" + c.swapText +
                      ", windowed=no, device_window=0x1a2b, autodepth=yes fmt=" + c.formatText +
                      ", flags=0x0, refresh=60, interval=" + c.intervalText);
    }
}

TEST_F(RenderPoliciesTest, DumpIsComposedOnlyWithRenderLogging)
{
    const D3DPRESENT_PARAMETERS record = ExampleRecord();
    // With logRenderHooks off, neither a full record nor a null one writes a line.
    DumpPresentParameters(kReset, Window(0x10), 0x44, &record);
    DumpPresentParameters(kCreate, nullptr, 0, nullptr);
    EXPECT_TRUE(standin::MessageLines().empty());
}

// ---- Lost-device throttle --------------------------------------------------

// Poll n (from 1) reports "not reset" on every third poll and "lost"
// otherwise, as a device that comes back and is lost again would.
HRESULT LostResult(int poll)
{
    return poll % 3 == 0 ? kD3dErrDeviceNotReset : kD3dErrDeviceLost;
}

TEST_F(RenderPoliciesTest, ThrottleSleepsOnEveryLostPollAndReportsTheStreakSparsely)
{
    lostDeviceThrottleEnabled = true;
    logRenderHooks = true;
    lostDeviceSleepMs = 7;
    // Prefixes and both lost codes alternate, so the streak counts either code from either caller
    // as one run.
    for (int poll = 1; poll <= 240; ++poll)
        ThrottleLostDevice(poll % 2 == 0 ? kReset : kPoll, LostResult(poll));

    // One sleep of lostDeviceSleepMs for each of the 240 lost polls, with the count running
    // without a gap.
    EXPECT_EQ(standin::SleepCalls(), std::vector<DWORD>(240, 7));
    EXPECT_EQ(lostDeviceStreak.load(), 240u);
    // Of these 240 polls only streaks 1, 120 and 240 are reported, each naming the code and prefix
    // of that poll: 120 is even and divisible by 3, hence Reset and DEVICENOTRESET.
    EXPECT_EQ(standin::MessageLines(),
              (Lines{"IDirect3DDevice9::TestCooperativeLevel lost-device throttle: hr=DEVICELOST, streak=1, sleep_ms=7",
                     "IDirect3DDevice9::Reset lost-device throttle: hr=DEVICENOTRESET, streak=120, sleep_ms=7",
                     "IDirect3DDevice9::Reset lost-device throttle: hr=DEVICENOTRESET, streak=240, sleep_ms=7"}));

    standin::ClearMessageLines();
    // A good result after a streak writes one cleared line with the count, resets the streak and
    // does not sleep.
    ThrottleLostDevice(kPoll, kOk);
    EXPECT_EQ(standin::MessageLines(),
              Lines{"IDirect3DDevice9::TestCooperativeLevel cleared lost-device streak after 240 poll(s)"});
    EXPECT_EQ(lostDeviceStreak.load(), 0u);
    EXPECT_EQ(standin::SleepCalls().size(), 240u) << "a good result does not sleep";

    standin::ClearMessageLines();
    ThrottleLostDevice(kPoll, kOk);
    EXPECT_TRUE(standin::MessageLines().empty()) << "nothing left to clear";
}

TEST_F(RenderPoliciesTest, ThrottleIgnoresOtherResultsWhileNoStreakRuns)
{
    lostDeviceThrottleEnabled = true;
    logRenderHooks = true;
    // Success, kFail, two further codes and a positive value: with no streak running, none of them
    // sleeps, counts or writes a line.
    const HRESULT results[] = {kOk, kFail, static_cast<HRESULT>(0x88760867u),
                               static_cast<HRESULT>(0x8876086au), 1};
    for (HRESULT result : results) {
        SCOPED_TRACE(static_cast<std::uint32_t>(result));
        ThrottleLostDevice(kPoll, result);
        EXPECT_EQ(lostDeviceStreak.load(), 0u);
    }
    EXPECT_TRUE(standin::SleepCalls().empty());
    EXPECT_TRUE(standin::MessageLines().empty());
}

TEST_F(RenderPoliciesTest, ThrottleAnyOtherResultEndsAStreak)
{
    lostDeviceThrottleEnabled = true;
    logRenderHooks = true;
    lostDeviceSleepMs = 16;
    ThrottleLostDevice(kPoll, kD3dErrDeviceLost);
    ThrottleLostDevice(kReset, kD3dErrDeviceNotReset);
    ThrottleLostDevice(kPoll, kD3dErrDeviceLost);
    standin::ClearMessageLines();

    // kFail ends the three-poll streak just as a good result would, with the same cleared line;
    // the three sleeps all came from the lost polls.
    ThrottleLostDevice(kReset, kFail);
    EXPECT_EQ(standin::MessageLines(), Lines{"IDirect3DDevice9::Reset cleared lost-device streak after 3 poll(s)"});
    EXPECT_EQ(lostDeviceStreak.load(), 0u);
    EXPECT_EQ(standin::SleepCalls(), std::vector<DWORD>(3, 16));

    ThrottleLostDevice(kPoll, kD3dErrDeviceLost);
    EXPECT_EQ(lostDeviceStreak.load(), 1u) << "a new streak starts from one";
}

TEST_F(RenderPoliciesTest, ThrottleSwitchedOffDoesNothing)
{
    logRenderHooks = true;
    // With the throttle off, 130 lost polls neither sleep nor count.
    for (int poll = 1; poll <= 130; ++poll)
        ThrottleLostDevice(kPoll, LostResult(poll));
    EXPECT_EQ(lostDeviceStreak.load(), 0u);

    // A good result with the throttle off leaves an earlier streak as it was: switching off
    // freezes the count rather than clearing it.
    lostDeviceStreak = 5; // left from before, say
    ThrottleLostDevice(kPoll, kOk);
    EXPECT_EQ(lostDeviceStreak.load(), 5u);
    EXPECT_TRUE(standin::SleepCalls().empty());
    EXPECT_TRUE(standin::MessageLines().empty());
}

TEST_F(RenderPoliciesTest, ThrottleWithoutRenderLoggingSleepsAndCountsSilently)
{
    lostDeviceThrottleEnabled = true;
    lostDeviceSleepMs = 1;
    for (int poll = 1; poll <= 240; ++poll)
        ThrottleLostDevice(kPoll, LostResult(poll));
    // Logging changes only the lines: the sleeps and the count match the logged run.
    EXPECT_EQ(standin::SleepCalls(), std::vector<DWORD>(240, 1));
    EXPECT_EQ(lostDeviceStreak.load(), 240u);

    ThrottleLostDevice(kPoll, kOk);
    EXPECT_EQ(lostDeviceStreak.load(), 0u);
    EXPECT_TRUE(standin::MessageLines().empty());
}

// ---- Out of memory ---------------------------------------------------------

// The game calls these through Direct3D and has no handler for an exception:
// with every allocation refused, the lines are dropped and the work is done.
TEST_F(RenderPoliciesTest, RefusedAllocationsDropTheLinesButNotTheWork)
{
    logRenderHooks = true;
    lostDeviceThrottleEnabled = true;
    lostDeviceSleepMs = 5;
    presentationPolicyEnabled = true;
    forceFullscreenIntervalOne = true;
    resetSanitationEnabled = true;
    rememberedDeviceWindow = Window(0x1a2b);
    // fullScreen meets the presentation policy's case and windowed needs both sanitation repairs,
    // so every function has work to do while memory is refused.
    D3DPRESENT_PARAMETERS fullScreen = ExampleRecord();
    fullScreen.PresentationInterval = 0;
    D3DPRESENT_PARAMETERS windowed = ExampleRecord();
    windowed.Windowed = 1;
    windowed.hDeviceWindow = nullptr;

    std::uint32_t streakWhileLost = 0;
    bool policyChanged = false;
    bool sanitationChanged = false;
    int refused = 0;
    // FailAllocationsDuring refuses allocations made inside the lambda and returns how many it
    // refused; EXPECT_NO_THROW checks that no allocation failure escapes these calls.
    EXPECT_NO_THROW(refused = freshcoat_test::FailAllocationsDuring([&] {
        DumpPresentParameters(kCreate, Window(0x10), 0x44, &fullScreen);
        DumpPresentParameters(kReset, nullptr, 0, nullptr);
        policyChanged = ApplyPresentationPolicy(&fullScreen, kCreate);
        sanitationChanged = ApplyResetSanitation(&windowed, kReset);
        ThrottleLostDevice(kPoll, kD3dErrDeviceLost);
        ThrottleLostDevice(kPoll, kD3dErrDeviceNotReset);
        // Read between the second lost poll and the good one, which clears it.
        streakWhileLost = lostDeviceStreak.load();
        ThrottleLostDevice(kPoll, kOk);
    }));

    EXPECT_GT(refused, 0) << "composing the lines must have asked for memory";
    // A line cut short for want of memory is dropped, not handed on.
    EXPECT_TRUE(standin::MessageLines().empty());
    EXPECT_TRUE(policyChanged);
    EXPECT_EQ(fullScreen.PresentationInterval, 1u);
    EXPECT_TRUE(sanitationChanged);
    EXPECT_EQ(windowed.FullScreen_RefreshRateInHz, 0u);
    EXPECT_EQ(windowed.hDeviceWindow, Window(0x1a2b));
    // Two lost polls give two 5 ms sleeps: the sleep does not depend on the line being composed.
    EXPECT_EQ(standin::SleepCalls(), (std::vector<DWORD>{5, 5}));
    EXPECT_EQ(streakWhileLost, 2u);
    EXPECT_EQ(lostDeviceStreak.load(), 0u);
}

} // namespace
