// Reading "Freshcoat.ini": defaults, number forms, names and paths.
#include "freshcoat/core/settings.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// A module handle the stand-in knows by file name only.
HMODULE const kFakeModule = reinterpret_cast<HMODULE>(0x10000000);

class SettingsTest : public ::testing::Test {
protected:
    // The fake module is registered at Freshcoat.asi inside the temporary directory, so the loader
    // looks for Freshcoat.ini beside it in that directory.
    void SetUp() override
    {
        standin::Reset();
        standin::RegisterModule(kFakeModule, dir.File("Freshcoat.asi"), 0x10000000, 0x10001000,
                                nullptr);
    }
    // Unregistering frees the handle, so later tests can register it again under another path.
    void TearDown() override { standin::UnregisterModule(kFakeModule); }

    // Each call overwrites the whole file, so cases in a loop never see one another's lines.
    FreshcoatSettings LoadWith(const std::string& iniText)
    {
        dir.Write("Freshcoat.ini", iniText);
        return LoadFreshcoatSettings(kFakeModule);
    }

    TempDir dir;
};

// The documented defaults, written out independently of the record's
// initialisers.
FreshcoatSettings DocumentedDefaults()
{
    // Every field is set by hand here; a field added to the record but not set here keeps its
    // initialiser and so goes unchecked.
    FreshcoatSettings s;
    s.EnableGetTickCountHook = false;
    s.EnableSleepSpinFix = false;
    s.EnableCrashDumps = true;
    s.LogTimerCalls = false;
    s.LogVersionCalls = false;
    s.LogStartupDetails = false;
    s.StartupSlowIoThresholdMs = 3;
    s.EnableAffinityModernization = true;
    s.LogAffinityPatch = false;
    s.EnableDpiAwareness = true;
    s.EnableTimerResolution = true;
    s.TimerResolutionMs = 1;
    s.DisablePowerThrottling = true;
    s.LogPlatformModernization = false;
    s.EnableD3D9Probe = true;
    s.LogRenderHooks = false;
    s.EnableRenderPresentationPolicy = true;
    s.RenderForceFullscreenIntervalOne = true;
    s.EnableRenderResetSanitation = true;
    s.EnableRenderDeviceLostThrottle = true;
    s.RenderDeviceLostSleepMs = 1;
    s.EnableRawMouseInput = true;
    s.EnableCursorClipModernization = true;
    s.EnableMouseSpiGuard = true;
    s.LogInputHooks = false;
    s.EnableAudioModernization = true;
    s.EnableDirectAudioInitPatch = true;
    s.LogAudioInitCalls = false;
    s.LogAudioRuntimeCalls = false;
    s.EnableAudioSetterElision = true;
    s.LogAudioSetterElision = false;
    s.AudioPreferStereoFallback = true;
    s.AudioFixMissingDspBuffer = true;
    s.AudioForceSampleRateHz = 0;
    s.AudioForceReportedFmodVersion = 0;
    s.AudioMinDspBufferLength = 512;
    s.AudioMinDspBufferCount = 4;
    s.AudioRuntimeLogSampleLimit = 16;
    s.EnableFrameLimiterPatch = true;
    s.EnableHybridFramePacing = true;
    s.EnableFramePacingStats = false;
    s.EnableBackgroundFrameLimit = true;
    s.FrameLimitHz = 60;
    s.BackgroundFrameLimitHz = 15;
    s.FramePacingSpinThresholdUs = 1500;
    s.FramePacingStatsIntervalFrames = 600;
    s.FramePacingLateThresholdUs = 500;
    s.EnableFpuPrecisionHook = false;
    s.PrecisionMode = PrecisionMode::Unchanged;
    return s;
}

TEST_F(SettingsTest, MissingOrEmptyFileGivesTheDocumentedDefaults)
{
    // SetUp writes no file, so this first load has no Freshcoat.ini at all. Keys under any other
    // section are ignored: FrameLimitHz=30 under [Other] still leaves 60.
    EXPECT_EQ(LoadFreshcoatSettings(kFakeModule), DocumentedDefaults()) << "no file";
    EXPECT_EQ(LoadWith(""), DocumentedDefaults()) << "empty file";
    EXPECT_EQ(LoadWith("[Other]\nFrameLimitHz=30\n"), DocumentedDefaults()) << "other section";
}

TEST_F(SettingsTest, EveryKeyIsReadFromTheFreshcoatSection)
{
    // Every value differs from its default, so a key read under the wrong name or stored into the
    // wrong field fails the comparison. The lines end in CRLF to check that form too.
    const FreshcoatSettings s = LoadWith(
        "[Freshcoat]\r\n"
        "EnableGetTickCountHook=1\r\nEnableSleepSpinFix=1\r\nEnableCrashDumps=0\r\n"
        "LogTimerCalls=1\r\nLogVersionCalls=1\r\nLogStartupDetails=1\r\n"
        "StartupSlowIoThresholdMs=9\r\nEnableAffinityModernization=0\r\nLogAffinityPatch=1\r\n"
        "EnableDpiAwareness=0\r\nEnableTimerResolution=0\r\nTimerResolutionMs=2\r\n"
        "DisablePowerThrottling=0\r\nLogPlatformModernization=1\r\nEnableD3D9Probe=0\r\n"
        "LogRenderHooks=1\r\nEnableRenderPresentationPolicy=0\r\n"
        "RenderForceFullscreenIntervalOne=0\r\nEnableRenderResetSanitation=0\r\n"
        "EnableRenderDeviceLostThrottle=0\r\nRenderDeviceLostSleepMs=7\r\n"
        "EnableRawMouseInput=0\r\nEnableCursorClipModernization=0\r\nEnableMouseSpiGuard=0\r\n"
        "LogInputHooks=1\r\nEnableAudioModernization=0\r\nEnableDirectAudioInitPatch=0\r\n"
        "LogAudioInitCalls=1\r\nLogAudioRuntimeCalls=1\r\nEnableAudioSetterElision=0\r\n"
        "LogAudioSetterElision=1\r\nAudioPreferStereoFallback=0\r\nAudioFixMissingDspBuffer=0\r\n"
        "AudioForceSampleRateHz=48000\r\nAudioForceReportedFmodVersion=0x42636\r\n"
        "AudioMinDspBufferLength=1024\r\nAudioMinDspBufferCount=8\r\n"
        "AudioRuntimeLogSampleLimit=0\r\nEnableFrameLimiterPatch=0\r\nEnableHybridFramePacing=0\r\n"
        "EnableFramePacingStats=1\r\nEnableBackgroundFrameLimit=0\r\nFrameLimitHz=144\r\n"
        "BackgroundFrameLimitHz=5\r\nFramePacingSpinThresholdUs=800\r\n"
        "FramePacingStatsIntervalFrames=120\r\nFramePacingLateThresholdUs=250\r\n"
        "EnableFpuPrecisionHook=1\r\nPrecisionMode=extended\r\n");

    FreshcoatSettings expected;
    expected.EnableGetTickCountHook = true;
    expected.EnableSleepSpinFix = true;
    expected.EnableCrashDumps = false;
    expected.LogTimerCalls = true;
    expected.LogVersionCalls = true;
    expected.LogStartupDetails = true;
    expected.StartupSlowIoThresholdMs = 9;
    expected.EnableAffinityModernization = false;
    expected.LogAffinityPatch = true;
    expected.EnableDpiAwareness = false;
    expected.EnableTimerResolution = false;
    expected.TimerResolutionMs = 2;
    expected.DisablePowerThrottling = false;
    expected.LogPlatformModernization = true;
    expected.EnableD3D9Probe = false;
    expected.LogRenderHooks = true;
    expected.EnableRenderPresentationPolicy = false;
    expected.RenderForceFullscreenIntervalOne = false;
    expected.EnableRenderResetSanitation = false;
    expected.EnableRenderDeviceLostThrottle = false;
    expected.RenderDeviceLostSleepMs = 7;
    expected.EnableRawMouseInput = false;
    expected.EnableCursorClipModernization = false;
    expected.EnableMouseSpiGuard = false;
    expected.LogInputHooks = true;
    expected.EnableAudioModernization = false;
    expected.EnableDirectAudioInitPatch = false;
    expected.LogAudioInitCalls = true;
    expected.LogAudioRuntimeCalls = true;
    expected.EnableAudioSetterElision = false;
    expected.LogAudioSetterElision = true;
    expected.AudioPreferStereoFallback = false;
    expected.AudioFixMissingDspBuffer = false;
    expected.AudioForceSampleRateHz = 48000;
    // Written in hex in the file, so this also shows the hex form is read for this key.
    expected.AudioForceReportedFmodVersion = 0x42636;
    expected.AudioMinDspBufferLength = 1024;
    expected.AudioMinDspBufferCount = 8;
    expected.AudioRuntimeLogSampleLimit = 0;
    expected.EnableFrameLimiterPatch = false;
    expected.EnableHybridFramePacing = false;
    expected.EnableFramePacingStats = true;
    expected.EnableBackgroundFrameLimit = false;
    expected.FrameLimitHz = 144;
    expected.BackgroundFrameLimitHz = 5;
    expected.FramePacingSpinThresholdUs = 800;
    expected.FramePacingStatsIntervalFrames = 120;
    expected.FramePacingLateThresholdUs = 250;
    expected.EnableFpuPrecisionHook = true;
    expected.PrecisionMode = PrecisionMode::Extended;
    EXPECT_EQ(s, expected);
}

struct ValueCase {
    const char* line;
    bool crashDumps;
    std::uint32_t frameLimitHz;
};

TEST_F(SettingsTest, IntegerAndBoolKeysKeepWhatTheProfileFunctionReturns)
{
    // Bool keys take any nonzero number as true: 2 gives true, while "yes" reads as 0 and gives
    // false. An empty value keeps the default. -1 wraps to 0xFFFFFFFF, 0x20 gives 32, and the
    // surrounding spaces and the trailing "fps" are ignored, giving 75.
    const ValueCase cases[] = {
        {"EnableCrashDumps=2", true, 60},
        {"EnableCrashDumps=0", false, 60},
        {"EnableCrashDumps=yes", false, 60}, // not a number: the profile function says 0
        {"EnableCrashDumps=", true, 60},     // empty value: the default
        {"FrameLimitHz=1000", true, 1000},   // no bounds here; frame pacing applies its own
        {"FrameLimitHz=-1", true, 0xFFFFFFFFu},
        {"FrameLimitHz=0x20", true, 32},
        {"FrameLimitHz= 75 ", true, 75},
        {"FrameLimitHz=75fps", true, 75},
    };
    for (const ValueCase& c : cases) {
        // The file holds only the one line, so the other field checked must stay at its default
        // (true or 60).
        const FreshcoatSettings s = LoadWith(std::string("[Freshcoat]\n") + c.line + "\n");
        EXPECT_EQ(s.EnableCrashDumps, c.crashDumps) << c.line;
        EXPECT_EQ(s.FrameLimitHz, c.frameLimitHz) << c.line;
    }
}

TEST_F(SettingsTest, PrecisionModeNamesAreComparedWholeAfterLowerCasing)
{
    const std::pair<const char*, PrecisionMode> cases[] = {
        {"single", PrecisionMode::Single},     {"SINGLE24", PrecisionMode::Single},
        {"24", PrecisionMode::Single},         {"Double53", PrecisionMode::Double},
        {"double", PrecisionMode::Double},     {"53", PrecisionMode::Double},
        {"Extended", PrecisionMode::Extended}, {"extended64", PrecisionMode::Extended},
        {"64", PrecisionMode::Extended},       {"double 53", PrecisionMode::Unchanged},
        {"unchanged", PrecisionMode::Unchanged}, {"", PrecisionMode::Unchanged},
        {"doubles", PrecisionMode::Unchanged}, {"2", PrecisionMode::Unchanged},
    };
    // Names are compared whole after lower-casing, so "double 53" and "doubles" fall back to
    // Unchanged, as do an empty value and the unlisted "2".
    for (const auto& [text, mode] : cases)
        EXPECT_EQ(LoadWith(std::string("[Freshcoat]\nPrecisionMode=") + text + "\n").PrecisionMode,
                  mode)
            << text;
    EXPECT_EQ(LoadWith("[Freshcoat]\n").PrecisionMode, PrecisionMode::Unchanged) << "absent";

    // Only the low byte of each wide character counts: U+0144 is taken as
    // 0x44 'D', then lower-cased.
    const std::u16string wide = u"\u0144ouble";
    EXPECT_EQ(ParsePrecisionMode(wide.c_str()), PrecisionMode::Double);
}

TEST_F(SettingsTest, ReportedFmodVersionTakesHexOctalAndDecimal)
{
    // 0x or 0X reads as hex, a leading 0 as octal (010 gives 8), text or an empty value as 0, and
    // a value too large for 32 bits is held at 0xFFFFFFFF. An absent key stays 0.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"AudioForceReportedFmodVersion=0x42636", 0x42636},
        {"AudioForceReportedFmodVersion=0X10", 16},
        {"AudioForceReportedFmodVersion=271926", 271926},
        {"AudioForceReportedFmodVersion=010", 8},
        {"AudioForceReportedFmodVersion=abc", 0},
        {"AudioForceReportedFmodVersion=", 0},
        {"AudioForceReportedFmodVersion=99999999999", 0xFFFFFFFFu},
        {"Unrelated=1", 0},
    };
    for (const auto& [line, value] : cases)
        EXPECT_EQ(LoadWith(std::string("[Freshcoat]\n") + line + "\n").AudioForceReportedFmodVersion,
                  value)
            << line;
}

TEST_F(SettingsTest, BadFilesGiveTheDefaults)
{
    std::string huge = "[Freshcoat]\nFrameLimitHz=";
    // One line of 4 MiB of '7' digits; the EnableCrashDumps=0 on the next line must still be read
    // as false.
    huge.append(4 * 1024 * 1024, '7');
    huge += "\nEnableCrashDumps=0\n";
    const FreshcoatSettings fromHuge = LoadWith(huge);
    EXPECT_FALSE(fromHuge.EnableCrashDumps) << "a huge line must not hide the lines after it";

    // The length is given explicitly because the literal contains NUL bytes. The loop then appends
    // (i*131)&0xFF: 131 is odd, so each run of 256 bytes holds every byte value once (e.g. i=1
    // gives 131, i=2 gives 262&255=6).
    std::string binary("\x00\xff\xfe[Freshcoat\x00]\x01\x02=\x03\n\xc3\x28\n", 16);
    for (int i = 0; i < 4096; ++i)
        binary.push_back(static_cast<char>((i * 131) & 0xFF));
    EXPECT_EQ(LoadWith(binary).FrameLimitHz, 60u);
    // An unclosed "[Freshcoat" header, plus a key and its "=5" split across two lines, yield no
    // value, so FrameLimitHz keeps its default of 60.
    EXPECT_EQ(LoadWith("\n\n[[[[\n===\n[Freshcoat\nFrameLimitHz\n=5\n").FrameLimitHz, 60u);

    std::filesystem::remove(dir.File("Freshcoat.ini"));
    // A directory with the file's name leaves nothing readable, and loading must still give the
    // defaults.
    std::filesystem::create_directory(dir.File("Freshcoat.ini"));
    EXPECT_EQ(LoadFreshcoatSettings(kFakeModule), DocumentedDefaults()) << "directory in its place";
}

TEST(IniPathFor, ReplacesTheFileNameOfTheModulePath)
{
    standin::Reset();
    // Whatever follows the last '/' or '\' is replaced by Freshcoat.ini whatever the module's own
    // name (x.dll included); a path with no separator becomes just Freshcoat.ini.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Games\\Corvelle\\Freshcoat.asi", "C:\\Games\\Corvelle\\Freshcoat.ini"},
        {"C:/Games/Corvelle/scripts/Freshcoat.asi", "C:/Games/Corvelle/scripts/Freshcoat.ini"},
        {"C:\\Games/mixed\\Freshcoat.asi", "C:\\Games/mixed\\Freshcoat.ini"},
        {"C:\\Freshcoat.asi", "C:\\Freshcoat.ini"},
        {"\\\\server\\share\\x.dll", "\\\\server\\share\\Freshcoat.ini"},
        {"Freshcoat.asi", "Freshcoat.ini"},
    };
    for (const auto& [modulePath, iniPath] : cases) {
        // Registered and unregistered on each pass, so the same handle maps to each case's path in
        // turn.
        standin::RegisterModule(kFakeModule, modulePath, 0x10000000, 0x10001000, nullptr);
        EXPECT_EQ(standin::Narrow(IniPathFor(kFakeModule)), iniPath) << modulePath;
        standin::UnregisterModule(kFakeModule);
    }
    // GetModuleFileNameW fails for an unknown module: the bare file name.
    EXPECT_EQ(standin::Narrow(IniPathFor(reinterpret_cast<HMODULE>(0x20000000))), "Freshcoat.ini");
}

} // namespace
