// The frame limiter installed into the stand-in game, whose limiter then
// runs through the redirected call: each query of its frame-time routine
// moves the simulated clock by 1 us, so a spin sees time pass.
#include "freshcoat/core/installer.h"
#include "freshcoat/pacing/frame_limiter.h"
#include "freshcoat/pacing/pace_frame.h"
#include "freshcoat/pacing/pacing_state.h"
#include "host/freshcoat.h"

#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/window_control.h"
#include "tests/freshcoat/pacing_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using pacing_test::ClockMicroseconds;
using pacing_test::kGameWindow;
using pacing_test::kOtherWindow;
using pacing_test::RecordGameWindow;
using standin_game::kFrameDurationImmediate;
using standin_game::kFrameTimeCall;
using standin_game::kFrameTimerArgument;

using Lines = std::vector<std::string>;

// The eight settings the install takes, at their defaults.
struct Settings {
    std::uint32_t frameLimitHz = 60;
    bool hybrid = true;
    std::uint32_t spinThresholdUs = 1500;
    bool stats = false;
    std::uint32_t statsIntervalFrames = 600;
    std::uint32_t lateThresholdUs = 500;
    // The background limit and its rate, clamped like the foreground rate when the limit is on.
    bool background = true;
    std::uint32_t backgroundHz = 15;
};

bool Install(const Settings& s, HMODULE image = standin_game::Image())
{
    return InstallFrameLimiter(image, s.frameLimitHz, s.hybrid, s.spinThresholdUs, s.stats,
                               s.statsIntervalFrames, s.lateThresholdUs, s.background, s.backgroundHz);
}

class FrameLimiterInstallTest : public ::testing::Test {
protected:
    // Every test starts from a freshly built game image whose frame-time routine moves the clock 1
    // us per query. Memory records are cleared after the build, so only the install's own
    // protection changes are recorded.
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        standin_game::SetFrameTimeQueryStep(1);
        standin::ClearMemoryRecords();
        hostFrameTimeQuery = nullptr;
        RecordGameWindow(nullptr);
        // gameRoutine_ keeps the original call target, so tests can check whether the install
        // redirected the call and what it stored in hostFrameTimeQuery.
        gameRoutine_ = standin_game::CallTarget(kFrameTimeCall);
        sites_ = Sites();
    }
    void TearDown() override
    {
        // Checked after every test: the game's caller never faulted, no frame-time query stalled,
        // and each query carried kFrameTimerArgument, so PaceFrame passed the game's argument
        // through unchanged.
        EXPECT_EQ(standin_game::CallerFaults(), 0u);
        EXPECT_EQ(standin_game::StalledFrameTimeQueries(), 0u);
        for (std::uint32_t argument : standin_game::FrameTimeArguments())
            ASSERT_EQ(argument, kFrameTimerArgument) << "a query did not carry the game's argument";
        RecordGameWindow(nullptr);
        hostFrameTimeQuery = nullptr;
    }

    // The call and the immediate with the bytes between them.
    static std::vector<std::uint8_t> Sites()
    {
        // The span runs from the call at kFrameTimeCall to the last byte of the 4-byte duration at
        // kFrameDurationImmediate, so comparing it shows any byte written at either site or
        // between them.
        return standin_game::ReadBytes(kFrameTimeCall, kFrameDurationImmediate + 4 - kFrameTimeCall);
    }
    // A refused install must not publish its settings either: a PaceFrame
    // already running would otherwise take them up.
    static void MarkConfig()
    {
        // These are values an install would overwrite: 12345 as the target and 1 as the focus
        // state, where a successful install leaves -1.
        PacingConfig.foregroundTargetUs.store(kMarkedTargetUs);
        PacingConfig.lastFocusState.store(1);
    }
    void ExpectNothingChanged()
    {
        EXPECT_EQ(Sites(), sites_);
        EXPECT_TRUE(standin::MessageLines().empty());
        EXPECT_EQ(hostFrameTimeQuery, nullptr);
        EXPECT_EQ(PacingConfig.foregroundTargetUs.load(), kMarkedTargetUs);
        EXPECT_EQ(PacingConfig.lastFocusState.load(), 1);
    }

    static constexpr std::uint32_t kMarkedTargetUs = 12345;

    std::uintptr_t gameRoutine_ = 0;
    std::vector<std::uint8_t> sites_;
};

// The rate is clamped to 15..360 Hz, then the duration is rounded to the nearest microsecond. 60
// Hz gives 16666.67, so 16667. 59 Hz gives 16949.15, so 16949. 0 and 14 become 15 Hz, 66666.67, so
// 66667. 1000 becomes 360 Hz, 2777.78, so 2778.
TEST(FrameDurationTest, RatesAreClampedThenRounded)
{
    struct Case {
        std::uint32_t hz;
        std::uint32_t us;
    };
    const Case cases[] = {{0, 66667},    {14, 66667},  {15, 66667},   {16, 62500},  {59, 16949},
                          {60, 16667},   {61, 16393},  {144, 6944},   {359, 2786},  {360, 2778},
                          {361, 2778},   {1000, 2778}, {4294967295u, 2778}};
    for (const Case& c : cases)
        EXPECT_EQ(FrameDurationUs(c.hz), c.us) << c.hz << " Hz";
}

TEST(FrameLimiterSitesTest, OffsetsLeadToTheGameSites)
{
    EXPECT_EQ(standin_game::kImageBase + host::freshcoat::kFrameTimeCall, kFrameTimeCall);
    EXPECT_EQ(standin_game::kImageBase + host::freshcoat::kFrameDurationImmediate, kFrameDurationImmediate);
}

TEST_F(FrameLimiterInstallTest, WritesTheDurationOfTheClampedRate)
{
    struct Case {
        std::uint32_t hz;
        std::uint32_t us;
        const char* line;
    };
    // 10 Hz is raised to 15, and 1000 or 4294967295 lowered to 360; the log line names the clamped
    // rate, not the requested one.
    const Case cases[] = {
        {60, 16667, "Patched frame limiter to 60 Hz (16667 us/frame)"},
        {10, 66667, "Patched frame limiter to 15 Hz (66667 us/frame)"},
        {144, 6944, "Patched frame limiter to 144 Hz (6944 us/frame)"},
        {360, 2778, "Patched frame limiter to 360 Hz (2778 us/frame)"},
        {1000, 2778, "Patched frame limiter to 360 Hz (2778 us/frame)"},
        {4294967295u, 2778, "Patched frame limiter to 360 Hz (2778 us/frame)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hz);
        // Each case rebuilds the game, because an image that is already installed refuses a second
        // install.
        standin::Reset();
        standin_game::Build();
        Settings settings;
        settings.frameLimitHz = c.hz;
        // Hybrid pacing and the background limit are off, so the patch line is the only line.
        settings.hybrid = false;
        settings.background = false;
        ASSERT_TRUE(Install(settings));
        EXPECT_EQ(standin_game::ReadDword(kFrameDurationImmediate), c.us);
        EXPECT_EQ(PacingConfig.foregroundTargetUs.load(), c.us);
        EXPECT_EQ(standin::MessageLines(), Lines{c.line});
    }
}

// Each case must be refused with no change to the sites, the lines, hostFrameTimeQuery or the
// marked config.
TEST_F(FrameLimiterInstallTest, RefusalsChangeNothing)
{
    struct Case {
        const char* name;
        std::uint32_t frameLimitHz;
        bool nullImage;
        bool notACall;
        bool protectionFails;
    };
    const Case cases[] = {
        {"FrameLimitHz 0", 0, false, false, false},
        {"no host image", 60, true, false, false},
        {"no E8 call at the site", 60, false, true, false},
        {"duration not writable", 60, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Reset();
        standin_game::Build();
        // Overwrites the first byte at the call site, so the site no longer holds a call.
        if (c.notACall)
            standin_game::WriteBytes(kFrameTimeCall, {0xFF});
        // The snapshot, the marks and the cleared memory records all come after that edit and
        // before the install, so only the install's own effects can differ.
        sites_ = Sites();
        MarkConfig();
        standin::ClearMemoryRecords();
        if (c.protectionFails)
            standin::FailNextVirtualProtect();
        Settings settings;
        settings.frameLimitHz = c.frameLimitHz;
        // Stats on, so a refusal that still logged its stats line would show in
        // ExpectNothingChanged.
        settings.stats = true;
        EXPECT_FALSE(Install(settings, c.nullImage ? nullptr : standin_game::Image()));
        ExpectNothingChanged();
        // Only the protection case gets as far as VirtualProtect; the other refusals happen before
        // any protection change.
        if (!c.protectionFails) {
            EXPECT_TRUE(standin::VirtualProtectCalls().empty());
        }
    }
}

TEST_F(FrameLimiterInstallTest, ConstantOnlyLeavesTheGameItsOwnLimiter)
{
    // With hybrid pacing and stats both off, only the duration is patched. The call keeps the
    // game's target, and the background limit, on by default, logs no line.
    Settings settings;
    settings.hybrid = false;
    ASSERT_TRUE(Install(settings));
    EXPECT_EQ(standin_game::CallTarget(kFrameTimeCall), gameRoutine_);
    EXPECT_EQ(hostFrameTimeQuery, nullptr);
    EXPECT_EQ(standin::MessageLines(), Lines{"Patched frame limiter to 60 Hz (16667 us/frame)"});

    // The game's own loop of Sleep(1) now waits for the new duration.
    EXPECT_GE(standin_game::RunFrameLimiterStep(), 16667u);
    const std::vector<DWORD> sleeps = standin::SleepCalls();
    // The game's loop alternates 1 ms sleeps with 1 us queries: 16 rounds reach 16016 us, short of
    // 16667, and the 17th passes it.
    EXPECT_EQ(sleeps.size(), 17u);
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](DWORD ms) { return ms == 1; }));
}

TEST_F(FrameLimiterInstallTest, PacesTheGameLimiterThroughTheRedirectedCall)
{
    ASSERT_TRUE(Install(Settings{}));
    EXPECT_EQ(standin_game::ReadDword(kFrameDurationImmediate), 16667u);
    // The call now goes to PaceFrame, and hostFrameTimeQuery keeps the game's own routine for
    // PaceFrame to query.
    EXPECT_EQ(standin_game::CallTarget(kFrameTimeCall), reinterpret_cast<std::uintptr_t>(&PaceFrame));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(hostFrameTimeQuery), gameRoutine_);
    EXPECT_EQ(standin::MessageLines(),
              (Lines{"Patched frame limiter to 60 Hz (16667 us/frame)",
                     "Installed hybrid frame pacing with spin threshold 1500 us",
                     "Enabled background frame limit: 15 Hz (66667 us/frame)"}));
    // -1 makes the first paced frame log its focus line.
    EXPECT_EQ(PacingConfig.lastFocusState.load(), -1);

    // Each frame: the first query finds 1 us, Sleep(15), then 1 us polls up
    // to the target. The game's own Sleep(1) never runs.
    const std::uint64_t start = ClockMicroseconds();
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_EQ(standin_game::RunFrameLimiterStep(), 16667u);
    EXPECT_GE(ClockMicroseconds() - start, 3u * 16667u);
    // 15 ms is (16667 - 1 - 1500) / 1000 with integer division.
    EXPECT_EQ(standin::SleepCalls(), (std::vector<DWORD>{15, 15, 15}));
    EXPECT_EQ(standin_game::FrameTimeArguments().size(), 3u * 1667u);

    // With the game's window recorded and another window in front, the frame is paced to the
    // background 66667 us, and the change is logged once.
    RecordGameWindow(kGameWindow);
    standin::SetForegroundWindowForTest(kOtherWindow);
    standin::ClearMessageLines();
    EXPECT_EQ(standin_game::RunFrameLimiterStep(), 66667u);
    EXPECT_EQ(standin::MessageLines(), Lines{"Frame pacing focus state: background, target=66667 us"});
}

TEST_F(FrameLimiterInstallTest, StatisticsEveryFrameWhenTheIntervalIsZero)
{
    Settings settings;
    settings.hybrid = false;
    settings.stats = true;
    settings.statsIntervalFrames = 0;
    settings.lateThresholdUs = 350;
    settings.background = false;
    settings.backgroundHz = 0;
    ASSERT_TRUE(Install(settings));
    // An interval of 0 is stored as 1. The background target is 0 because the limit is off, not
    // the 66667 that an enabled 0 Hz gives.
    EXPECT_EQ(PacingConfig.statsIntervalFrames.load(), 1u);
    EXPECT_EQ(PacingConfig.backgroundTargetUs.load(), 0u);
    EXPECT_EQ(standin::MessageLines(),
              (Lines{"Patched frame limiter to 60 Hz (16667 us/frame)",
                     "Enabled frame pacing stats every 1 frames, late threshold 350 us"}));

    // Measuring only: PaceFrame hands the game its value, the game's own
    // loop sleeps 1 ms at a time, and every query is one frame.
    standin::ClearMessageLines();
    // The game queries 18 times with Sleep(1) between, so it ends at 1 + 17 * 1001 = 17018 us.
    // That makes the focus line plus 18 sample lines. The last sample is 17018 - 16667 = 351 us
    // over, above the 350 us threshold, so it counts as late.
    EXPECT_EQ(standin_game::RunFrameLimiterStep(), 17018u);
    const Lines lines = standin::MessageLines();
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(lines[0], "Frame pacing focus state: foreground, target=16667 us");
    EXPECT_EQ(lines[1], "Frame pacing sample 1f: pre_avg=1us, final_avg=1us, min=1us, max=1us, "
                        "sleep_avg=0ms, slept=0, late=0 (>350us), overshoot_avg=0us, overshoot_max=0us");
    EXPECT_EQ(lines[18], "Frame pacing sample 1f: pre_avg=17018us, final_avg=17018us, min=17018us, "
                         "max=17018us, sleep_avg=0ms, slept=0, late=1 (>350us), overshoot_avg=351us, "
                         "overshoot_max=351us");
}

TEST_F(FrameLimiterInstallTest, ExtremeSettingsInstallSoundly)
{
    Settings settings;
    // Every rate, threshold and interval is at the uint32 maximum. Both rates clamp to 360 Hz,
    // while the thresholds and the interval are kept as given, as the logged lines show.
    settings.frameLimitHz = 4294967295u;
    settings.spinThresholdUs = 4294967295u;
    settings.stats = true;
    settings.statsIntervalFrames = 4294967295u;
    settings.lateThresholdUs = 4294967295u;
    settings.backgroundHz = 4294967295u;
    ASSERT_TRUE(Install(settings));
    EXPECT_EQ(standin::MessageLines(),
              (Lines{"Patched frame limiter to 360 Hz (2778 us/frame)",
                     "Installed hybrid frame pacing with spin threshold 4294967295 us",
                     "Enabled frame pacing stats every 4294967295 frames, late threshold 4294967295 us",
                     "Enabled background frame limit: 360 Hz (2778 us/frame)"}));
    // A threshold above any frame: the whole wait is spun.
    EXPECT_EQ(standin_game::RunFrameLimiterStep(), 2778u);
    EXPECT_TRUE(standin::SleepCalls().empty());
}

TEST_F(FrameLimiterInstallTest, SecondInstallIsRefused)
{
    ASSERT_TRUE(Install(Settings{}));
    sites_ = Sites();
    // Kept to check that the second install did not replace it with PaceFrame's own address.
    const void* gameQuery = hostFrameTimeQuery;
    standin::ClearMessageLines();
    standin::ClearMemoryRecords();
    Settings other;
    other.frameLimitHz = 144;
    // Refused before touching memory: sites unchanged, no line and no protection change.
    EXPECT_FALSE(Install(other));
    EXPECT_EQ(Sites(), sites_);
    EXPECT_EQ(hostFrameTimeQuery, gameQuery) << "PaceFrame would call itself";
    EXPECT_TRUE(standin::MessageLines().empty());
    EXPECT_TRUE(standin::VirtualProtectCalls().empty());
    // The running limiter keeps the first install's rate.
    EXPECT_EQ(standin_game::RunFrameLimiterStep(), 16667u);
}

TEST_F(FrameLimiterInstallTest, InstallerRowHandsEachSettingToItsPlace)
{
    // Row 16 sits at index 16 - kFirstTableStep.
    const InstallerStep& row = InstallerSteps()[16 - kFirstTableStep];
    ASSERT_EQ(row.number, 16);
    EXPECT_EQ(row.gate, &FreshcoatSettings::EnableFrameLimiterPatch);
    ASSERT_NE(row.action, nullptr);

    // Values that differ from each other and from the defaults, so a
    // setting handed to another's place shows in a line or the config.
    InstallContext context;
    context.hostImage = standin_game::Image();
    context.settings.FrameLimitHz = 144;
    context.settings.EnableHybridFramePacing = false;
    context.settings.FramePacingSpinThresholdUs = 1200;
    context.settings.EnableFramePacingStats = true;
    context.settings.FramePacingStatsIntervalFrames = 7;
    context.settings.FramePacingLateThresholdUs = 350;
    context.settings.EnableBackgroundFrameLimit = true;
    context.settings.BackgroundFrameLimitHz = 30;
    // With hybrid off but stats on, the call still goes to PaceFrame and the background line is
    // logged, while the hybrid line is not; spinThresholdUs is stored even so.
    row.action(context);

    EXPECT_EQ(standin::MessageLines(),
              (Lines{"Patched frame limiter to 144 Hz (6944 us/frame)",
                     "Enabled frame pacing stats every 7 frames, late threshold 350 us",
                     "Enabled background frame limit: 30 Hz (33333 us/frame)"}));
    EXPECT_FALSE(PacingConfig.hybridEnabled.load());
    EXPECT_EQ(PacingConfig.spinThresholdUs.load(), 1200u);
    EXPECT_EQ(standin_game::CallTarget(kFrameTimeCall), reinterpret_cast<std::uintptr_t>(&PaceFrame));
}

TEST_F(FrameLimiterInstallTest, BackgroundRateIsClampedLikeTheForegroundOne)
{
    struct Case {
        bool limit;
        std::uint32_t hz;
        std::uint32_t us;
        // An enabled 0 Hz clamps to 15 Hz, while a disabled limit gives target 0 and no line
        // whatever its rate.
        const char* line;   // null: no background line
    };
    const Case cases[] = {
        {true, 0, 66667, "Enabled background frame limit: 15 Hz (66667 us/frame)"},
        {true, 144, 6944, "Enabled background frame limit: 144 Hz (6944 us/frame)"},
        {false, 15, 0, nullptr},
    };
    for (const Case& c : cases) {
        // std::to_string on a bool gives "1" or "0".
        SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.hz));
        standin::Reset();
        standin_game::Build();
        Settings settings;
        settings.background = c.limit;
        settings.backgroundHz = c.hz;
        ASSERT_TRUE(Install(settings));
        EXPECT_EQ(PacingConfig.backgroundTargetUs.load(), c.us);
        Lines expected{"Patched frame limiter to 60 Hz (16667 us/frame)",
                       "Installed hybrid frame pacing with spin threshold 1500 us"};
        if (c.line)
            expected.push_back(c.line);
        EXPECT_EQ(standin::MessageLines(), expected);
    }
}

} // namespace
