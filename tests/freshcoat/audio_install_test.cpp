// The audio installer: its lines and summary, the settings suffix, the
// state it starts every replacement from, the import tables it meets, and
// its installer row with the settings from Freshcoat.ini.
#include "tests/freshcoat/audio_test_support.h"

#include "freshcoat/core/installer.h"
#include "freshcoat/core/startup_state.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace audio_test;
using host::freshcoat::kAudioStartupCalls;

// Start rebuilds the image and sets the recorded host range to 0,0, so each test sees Install fill
// in the base and size.
class AudioInstallTest : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }

    void Start(const standin_game::ImageOptions& options)
    {
        standin::Reset();
        standin_game::Build(options);
        SetHostImageRange(0, 0);
    }
};

// One line per kAudioStartupCalls entry, in that order, as the direct patch reports each call it
// rewrote.
std::vector<std::string> DirectPatchLines()
{
    std::vector<std::string> lines;
    for (const auto& call : kAudioStartupCalls)
        lines.push_back("Patched direct audio init call " + SiteText(call));
    return lines;
}

// Gives "Patched dll!name" or "Failed to patch dll!name" for kFmodImports[method].
std::string ImportLine(unsigned method, bool patched)
{
    return std::string(patched ? "Patched " : "Failed to patch ") + kFmodImports[method].dll + "!" +
           kFmodImports[method].name;
}

// The split is by the DLL string in kFmodImports. Renaming DLLs in the image leaves it unchanged.
bool IsEventMethod(unsigned method)
{
    return std::string(kFmodImports[method].dll) == "fmod_event.dll";
}

// True when the image has no entry for the import (address 0, as with an omitted or renamed DLL),
// or when the entry still holds its original target.
bool EntryUntouched(unsigned method)
{
    const std::string dll = kFmodImports[method].dll;
    const std::string name = kFmodImports[method].name;
    const std::uintptr_t entry = standin_game::ImportEntryAddress(dll, name);
    return entry == 0 || standin_game::ReadDword(entry) == standin_game::OriginalImportTarget(dll, name);
}

TEST_F(AudioInstallTest, WithDefaultsBothPatchesReportEveryStepAndTheirSummaries)
{
    ASSERT_TRUE(Install());

    // The whole expected log in order: every direct-patch line and its summary come before the
    // first import line.
    std::vector<std::string> expected = DirectPatchLines();
    expected.push_back("Installed direct Corvelle audio init patch" + kDefaultSuffix);
    for (unsigned method = 0; method < kFmodMethodCount; ++method)
        expected.push_back(ImportLine(method, true));
    expected.push_back("Installed FMOD import hooks" + kDefaultSuffix);
    EXPECT_EQ(standin::MessageLines(), expected);

    EXPECT_EQ(HostImageBase(), kBase);
    EXPECT_EQ(HostImageSize(), standin_game::kSizeOfImage);
    for (unsigned method = 0; method < kFmodMethodCount; ++method) {
        SCOPED_TRACE(kFmodImports[method].name);
        const std::uintptr_t entry =
            standin_game::ImportEntryAddress(kFmodImports[method].dll, kFmodImports[method].name);
        // After Install each import entry points at its replacement.
        EXPECT_EQ(standin_game::ReadDword(entry), reinterpret_cast<std::uintptr_t>(kFmodReplacements[method]));
        // The import hook came second: the slot holds the real method, not
        // the thunk the direct patch found.
        EXPECT_EQ(Slot(static_cast<FmodMethod>(method)),
                  standin_game::OriginalImportTarget(kFmodImports[method].dll, kFmodImports[method].name));
    }
}

TEST_F(AudioInstallTest, TheSuffixShowsTheSnapshotAndSettingsBeyondAnIntCountAsZero)
{
    // storedRate and storedCount are what audioSettings holds after Install, which can differ from
    // what the switches asked for.
    struct Case {
        const char* what;
        AudioSwitches switches;
        std::string suffix;
        std::uint32_t storedRate;
        std::uint32_t storedCount;
    };
    // Every switch set opposite to its default and every number moved off its default. The suffix
    // shows them all.
    AudioSwitches flipped;
    flipped.logInit = true;
    flipped.logRuntime = true;
    flipped.setterElision = false;
    flipped.logSetterElision = true;
    flipped.preferStereoFallback = false;
    flipped.fixMissingDspBuffer = false;
    flipped.forceSampleRateHz = 48000;
    // The suffix prints bits 16–23, 8–15 and 0–7 as the version's three parts. 0x00044400 gives
    // 4.68.0; 0x01020304 gives 2.3.4, its top byte not shown.
    flipped.forceReportedVersion = 0x00044400;
    flipped.minDspBufferLength = 1024;
    flipped.minDspBufferCount = 8;
    flipped.runtimeSampleLimit = 0;
    // 0x80000000 and 0xFFFFFFFF are above INT_MAX. The suffix shows the rate as off and the count
    // as 0, and both are stored as 0, while the untouched buffer length stays at 512.
    AudioSwitches tooLarge;
    tooLarge.forceSampleRateHz = 0x80000000u;
    tooLarge.minDspBufferCount = 0xFFFFFFFFu;
    // 2147483647 is INT_MAX and is kept for rate and count. Buffer length and sample limit keep
    // even 0xFFFFFFFF, since no int bound applies to them.
    AudioSwitches largest;
    largest.forceSampleRateHz = 2147483647u;
    largest.forceReportedVersion = 0x01020304u;
    largest.minDspBufferLength = 0xFFFFFFFFu;
    largest.minDspBufferCount = 2147483647u;
    largest.runtimeSampleLimit = 0xFFFFFFFFu;
    const Case cases[] = {
        {"defaults", {}, kDefaultSuffix, 0, 4},
        {"every value changed", flipped,
         " (force_sample_rate=48000, force_reported_version=4.68.0, min_dsp_buffer=1024x8, "
         "prefer_stereo_fallback=off, fix_missing_dsp_buffer=off, log_init=on, log_runtime=on, "
         "setter_elision=off, log_setter_elision=on, runtime_sample_limit=0)",
         48000, 8},
        {"rate and count beyond an int", tooLarge,
         " (force_sample_rate=off, force_reported_version=off, min_dsp_buffer=512x0, "
         "prefer_stereo_fallback=on, fix_missing_dsp_buffer=on, log_init=off, log_runtime=off, "
         "setter_elision=on, log_setter_elision=off, runtime_sample_limit=16)",
         0, 0},
        {"largest values kept", largest,
         " (force_sample_rate=2147483647, force_reported_version=2.3.4, "
         "min_dsp_buffer=4294967295x2147483647, prefer_stereo_fallback=on, "
         "fix_missing_dsp_buffer=on, log_init=off, log_runtime=off, setter_elision=on, "
         "log_setter_elision=off, runtime_sample_limit=4294967295)",
         2147483647u, 2147483647u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp rebuilds the image and clears all recorded state before each case's Install.
        SetUp();
        ASSERT_TRUE(Install(c.switches));

        EXPECT_TRUE(HasLine("Installed direct Corvelle audio init patch" + c.suffix));
        EXPECT_TRUE(HasLine("Installed FMOD import hooks" + c.suffix));
        EXPECT_EQ(audioSettings.force_sample_rate.load(), c.storedRate);
        EXPECT_EQ(audioSettings.min_dsp_buffer_count.load(), c.storedCount);
        EXPECT_EQ(RuntimeLogSampleLimit(), c.switches.runtimeSampleLimit);
        EXPECT_EQ(SetterElisionLogging(), c.switches.logSetterElision);
    }
}

TEST_F(AudioInstallTest, ImportTablesTheGameMayHave)
{
    using Renames = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* what;
        std::vector<std::string> omitted;
        Renames renamed;
        bool directPatch;
        bool fmodexHooked;
        bool eventHooked;
        bool result;
    };
    // With both DLL names changed, no import table matches. Install then reports success only if
    // the direct patch went in.
    const Renames bothRenamed = {{"fmodex.dll", "fmodex_old.dll"}, {"fmod_event.dll", "fmod_events.dll"}};
    const Case cases[] = {
        {"no fmod_event.dll", {"fmod_event.dll"}, {}, true, true, false, true},
        {"fmodex.dll in capitals", {}, {{"fmodex.dll", "FMODEX.DLL"}}, true, true, true, true},
        {"both DLLs renamed, direct patch on", {}, bothRenamed, true, false, false, true},
        {"both DLLs renamed, direct patch off", {}, bothRenamed, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin_game::ImageOptions options;
        options.omittedDlls = c.omitted;
        options.renamedDlls = c.renamed;
        Start(options);
        AudioSwitches switches;
        switches.directPatch = c.directPatch;

        EXPECT_EQ(Install(switches), c.result);

        std::vector<std::string> expected;
        // One line per method, "Patched" or "Failed" depending on whether its DLL was hooked. The
        // summary comes only when at least one DLL was.
        for (unsigned method = 0; method < kFmodMethodCount; ++method)
            expected.push_back(ImportLine(method, IsEventMethod(method) ? c.eventHooked : c.fmodexHooked));
        if (c.fmodexHooked || c.eventHooked)
            expected.push_back("Installed FMOD import hooks" + kDefaultSuffix);
        std::vector<std::string> seen = LinesStartingWith("Patched fmod");
        for (const std::string& line : LinesStartingWith("Failed to patch fmod"))
            seen.push_back(line);
        for (const std::string& line : LinesStartingWith("Installed FMOD import hooks"))
            seen.push_back(line);
        // Order aside (successes and failures were gathered apart), the
        // lines are these.
        std::sort(expected.begin(), expected.end());
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(HasLine("Installed direct Corvelle audio init patch" + kDefaultSuffix), c.directPatch);
        for (unsigned method = 0; method < kFmodMethodCount; ++method) {
            const bool hooked = IsEventMethod(method) ? c.eventHooked : c.fmodexHooked;
            // A method whose DLL wasn't hooked must have its entry left as it was, or have none.
            if (!hooked) {
                EXPECT_TRUE(EntryUntouched(method)) << kFmodImports[method].name;
            }
        }
    }
}

TEST_F(AudioInstallTest, DamagedHeadersGiveSizeZeroAndHooksFailWithoutTouchingTheTable)
{
    using standin_game::HeaderFault;
    const HeaderFault faults[] = {HeaderFault::BadDosSignature,     HeaderFault::BadPeSignature,
                                  HeaderFault::LfanewOutsideImage,  HeaderFault::NoImportDirectory,
                                  HeaderFault::ImportDirectoryOutsideImage,
                                  HeaderFault::FirstDescriptorNameZero};
    for (const HeaderFault fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault));
        standin_game::ImageOptions options;
        options.fault = fault;
        Start(options);
        // A nonzero range set first, so the checks below prove Install overwrote both base and
        // size.
        SetHostImageRange(0x1234, 0x5678);

        // The direct patch does not depend on the headers: it still goes in.
        EXPECT_TRUE(Install());

        EXPECT_EQ(HostImageBase(), kBase);
        // The first three faults break the DOS or PE headers, so the image size can't be read and
        // becomes 0. The other three harm only the imports, so the size still comes from the
        // headers.
        const bool headersReadable = fault == HeaderFault::NoImportDirectory ||
                                     fault == HeaderFault::ImportDirectoryOutsideImage ||
                                     fault == HeaderFault::FirstDescriptorNameZero;
        EXPECT_EQ(HostImageSize(), headersReadable ? standin_game::kSizeOfImage : 0u);
        // Every method fails and no summary is logged.
        EXPECT_EQ(LinesStartingWith("Failed to patch fmod").size(), kFmodMethodCount);
        EXPECT_TRUE(LinesStartingWith("Installed FMOD import hooks").empty());
        EXPECT_TRUE(HasLine("Installed direct Corvelle audio init patch" + kDefaultSuffix));
        for (unsigned method = 0; method < kFmodMethodCount; ++method)
            EXPECT_TRUE(EntryUntouched(method)) << kFmodImports[method].name;
        // Only the seven call sites were opened for writing.
        for (const auto& call : standin::VirtualProtectCalls()) {
            bool atSite = false;
            for (unsigned row = 0; row < 7; ++row)
                atSite = atSite || call.address == SiteAddress(row);
            EXPECT_TRUE(atSite) << std::hex << call.address;
        }
    }
}

TEST_F(AudioInstallTest, EveryReplacementStartsFromClearedState)
{
    // Junk in every piece of state a replacement uses, before an Install that hooks nothing.
    for (void*& slot : previousFmodMethods)
        slot = reinterpret_cast<void*>(0x1234);
    stereoFallbackApplied.store(true);
    dspBufferFixPending.store(true);
    for (auto& counter : runtimeLogCounters)
        counter.store(99);
    ElisionSampleCounter().store(99);
    standin_game::ImageOptions options;
    // Both DLLs renamed and the direct patch off, so nothing is patched and Install returns false.
    // The state must still come back cleared.
    options.renamedDlls = {{"fmodex.dll", "a.dll"}, {"fmod_event.dll", "b.dll"}};
    Start(options);
    AudioSwitches switches;
    switches.directPatch = false;

    EXPECT_FALSE(Install(switches));

    for (unsigned method = 0; method < kFmodMethodCount; ++method)
        EXPECT_EQ(Slot(static_cast<FmodMethod>(method)), 0u) << method;
    EXPECT_FALSE(stereoFallbackApplied.load());
    EXPECT_FALSE(dspBufferFixPending.load());
    for (auto& counter : runtimeLogCounters)
        EXPECT_EQ(counter.load(), 0u);
    EXPECT_EQ(ElisionSampleCounter().load(), 0u);
    EXPECT_TRUE(LinesStartingWith("Patched direct").empty());
    EXPECT_TRUE(LinesStartingWith("Direct audio init").empty());
}

// The test registers a module under this handle with its file in the temporary directory. The same
// handle goes to RunInstaller, and Freshcoat.ini is written beside the file.
HMODULE const kFreshcoat = reinterpret_cast<HMODULE>(0x10000000);

// Row 15 as the installer runs it, with the settings read from the file.
class AudioRowTest : public AudioInstallTest {
protected:
    // Also resets installer progress and records the current thread as mainThreadId before each
    // run.
    void SetUp() override
    {
        AudioInstallTest::SetUp();
        standin::RegisterModule(kFreshcoat, dir.File("Freshcoat.asi"), 0x10000000, 0x10001000,
                                nullptr);
        ResetInstallerProgress();
        mainThreadId.store(GetCurrentThreadId());
    }
    void TearDown() override { standin::UnregisterModule(kFreshcoat); }

    // Writes the [Freshcoat] section with only the given keys, so every key left out keeps its
    // default.
    void RunWith(const std::string& lines)
    {
        dir.Write("Freshcoat.ini", "[Freshcoat]\n" + lines);
        RunInstaller(kFreshcoat);
    }

    TempDir dir;
};

TEST_F(AudioRowTest, WithoutEnableAudioModernizationNothingIsInstalled)
{
    RunWith("EnableAudioModernization=0\n");

    // HostImageSize stays at the 0 that Start set, so the installer never read the image.
    EXPECT_EQ(HostImageSize(), 0u);
    EXPECT_TRUE(LinesStartingWith("Patched direct").empty());
    EXPECT_TRUE(LinesStartingWith("Patched fmod").empty());
    EXPECT_TRUE(LinesStartingWith("Failed to patch fmod").empty());
    EXPECT_TRUE(LinesStartingWith("Installed FMOD").empty());
    for (unsigned method = 0; method < kFmodMethodCount; ++method)
        EXPECT_TRUE(EntryUntouched(method)) << kFmodImports[method].name;
    // Each call site still calls its thunk, so the direct patch rewrote nothing.
    for (unsigned row = 0; row < 7; ++row)
        EXPECT_EQ(standin_game::CallTarget(SiteAddress(row)), ThunkAddress(row)) << row;
}

// The eleven values reach the installer in their places: every switch on
// alone once, and numbers that differ from one another.
TEST_F(AudioRowTest, EachKeyReachesItsPlace)
{
    // keys and fields pair by index: keys[i] sets fields[i].
    const char* const keys[] = {"LogAudioInitCalls",        "LogAudioRuntimeCalls",
                                "EnableAudioSetterElision", "LogAudioSetterElision",
                                "AudioPreferStereoFallback", "AudioFixMissingDspBuffer"};
    const char* const fields[] = {"log_init",          "log_runtime",           "setter_elision",
                                  "log_setter_elision", "prefer_stereo_fallback", "fix_missing_dsp_buffer"};
    for (std::size_t on = 0; on < std::size(keys); ++on) {
        SCOPED_TRACE(keys[on]);
        SetUp();
        std::string lines =
            "AudioForceSampleRateHz=48000\nAudioForceReportedFmodVersion=0x44400\n"
            "AudioMinDspBufferLength=1024\nAudioMinDspBufferCount=6\nAudioRuntimeLogSampleLimit=7\n";
        // Only the key at index on is set to 1; the other five are 0.
        for (std::size_t key = 0; key < std::size(keys); ++key)
            lines += std::string(keys[key]) + (key == on ? "=1\n" : "=0\n");
        RunWith(lines);

        std::string suffix =
            " (force_sample_rate=48000, force_reported_version=4.68.0, min_dsp_buffer=1024x6";
        // The suffix lists prefer_stereo_fallback and fix_missing_dsp_buffer first, unlike the key
        // order. With on at 4, for instance, the suffix starts with "prefer_stereo_fallback=on".
        const std::size_t order[] = {4, 5, 0, 1, 2, 3};   // the suffix's order of the switches
        for (const std::size_t field : order)
            suffix += std::string(", ") + fields[field] + (field == on ? "=on" : "=off");
        suffix += ", runtime_sample_limit=7)";
        EXPECT_TRUE(HasLine("Installed FMOD import hooks" + suffix));
        EXPECT_EQ(HostImageSize(), standin_game::kSizeOfImage);
        // Undoes this iteration's SetUp before the next key registers the module again.
        TearDown();
    }
}

TEST_F(AudioRowTest, WithoutEnableDirectAudioInitPatchOnlyTheImportsAreHooked)
{
    RunWith("EnableDirectAudioInitPatch=0\n");

    EXPECT_TRUE(LinesStartingWith("Patched direct").empty());
    EXPECT_EQ(LinesStartingWith("Patched fmod").size(), kFmodMethodCount);
    // Sites keep calling their thunks, while all kFmodMethodCount imports still report "Patched".
    for (unsigned row = 0; row < 7; ++row)
        EXPECT_EQ(standin_game::CallTarget(SiteAddress(row)), ThunkAddress(row)) << row;
}

} // namespace
