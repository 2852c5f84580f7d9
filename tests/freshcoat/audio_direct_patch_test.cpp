// The direct patch of the game's seven audio start-up calls: every site
// checked before any is written, the preflight lines, rows refused one at a
// time, and the slots it leaves for the import hooks.
#include "tests/freshcoat/audio_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace audio_test;
using host::freshcoat::kAudioStartupCalls;

// With both FMOD DLLs renamed, every import hook fails, as the renamed case below checks. The
// slots and call targets then show only what the direct patch did.
const std::vector<std::pair<std::string, std::string>> kBothDllsRenamed = {
    {"fmodex.dll", "fmodex2.dll"}, {"fmod_event.dll", "fmod_event2.dll"}};

class AudioDirectPatchTest : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }

    void Start(const standin_game::ImageOptions& options)
    {
        standin::Reset();
        standin_game::Build(options);
    }

    // Without the import hooks, so the slots show what the direct patch left.
    void StartWithoutImportHooks()
    {
        standin_game::ImageOptions options;
        options.renamedDlls = kBothDllsRenamed;
        Start(options);
    }

    // Five bytes per site, the opcode and the four-byte displacement, in kAudioStartupCalls row
    // order. Tests compare this before and after Install to prove nothing was written.
    static std::vector<std::vector<std::uint8_t>> SiteBytes()
    {
        std::vector<std::vector<std::uint8_t>> bytes;
        for (unsigned row = 0; row < 7; ++row)
            bytes.push_back(standin_game::ReadBytes(SiteAddress(row), 5));
        return bytes;
    }

    // Stores a rel32 so the call at `row` reaches `target`. The displacement counts from the end
    // of the five-byte instruction and wraps in 32 bits: a site at 0x401000 calling 0x402000
    // stores 0x402000 - 0x401005 = 0xFFB.
    static void WriteTarget(unsigned row, std::uintptr_t target)
    {
        const std::uint32_t displacement =
            static_cast<std::uint32_t>(target) - static_cast<std::uint32_t>(SiteAddress(row) + 5);
        std::vector<std::uint8_t> bytes(4);
        std::memcpy(bytes.data(), &displacement, 4);
        standin_game::WriteBytes(SiteAddress(row) + 1, bytes);
    }
};

// Looks the replacement up by method, not by row, so the two speaker-mode rows expect the same
// hook.
std::uintptr_t StartupHook(FmodMethod method)
{
    return reinterpret_cast<std::uintptr_t>(kFmodReplacements[static_cast<unsigned>(method)]);
}

TEST_F(AudioDirectPatchTest, AllSevenSitesEnterTheirReplacementAndTheSlotsKeepTheOldTargets)
{
    StartWithoutImportHooks();

    // While the import hooks fail, Install's result follows the direct patch: true here, false in
    // the later tests where a site is refused.
    EXPECT_TRUE(Install());

    std::vector<std::string> expected;
    for (const auto& call : kAudioStartupCalls)
        expected.push_back("Patched direct audio init call " + SiteText(call));
    expected.push_back("Installed direct Corvelle audio init patch" + kDefaultSuffix);
    // Per-site lines must come in row order, followed by exactly one summary line ending in the
    // default switch suffix.
    std::vector<std::string> seen = LinesStartingWith("Patched direct");
    for (const std::string& line : LinesStartingWith("Installed direct"))
        seen.push_back(line);
    EXPECT_EQ(seen, expected);
    // Checks SiteText against a literal line too, so a change in its format cannot pass by
    // matching itself.
    EXPECT_EQ(expected.front(), "Patched direct audio init call getVersion at Corvelle.exe+0xce544");

    for (unsigned row = 0; row < 7; ++row) {
        SCOPED_TRACE(kAudioStartupCalls[row].name);
        EXPECT_EQ(standin_game::CallTarget(SiteAddress(row)), StartupHook(kRowMethods[row]));
        // The import hooks failed: each slot keeps the thunk the site called,
        // the retry's included (it shares the speaker-mode slot).
        EXPECT_EQ(Slot(kRowMethods[row]), ThunkAddress(row));
    }
    // Each site was opened for execution and writing around its rewrite.
    for (unsigned row = 0; row < 7; ++row) {
        // A site counts as opened only if some recorded VirtualProtect covered exactly its five
        // bytes, asked for PAGE_EXECUTE_READWRITE and succeeded.
        bool opened = false;
        for (const auto& call : standin::VirtualProtectCalls())
            opened = opened || (call.address == SiteAddress(row) && call.size == 5 &&
                                call.newProtect == PAGE_EXECUTE_READWRITE && call.result);
        EXPECT_TRUE(opened) << kAudioStartupCalls[row].name;
    }
}

// Each case alters one or two sites before Install. Only the first mismatching row in row order
// may be reported, no site may change, and the import hooks still install.
TEST_F(AudioDirectPatchTest, APreflightMismatchNamesTheFirstRowAndWritesNothing)
{
    struct Alteration {
        unsigned row;
        bool opcode;              // the opcode byte, else the call's target
        // Used only when `opcode` is false, as the absolute target WriteTarget encodes.
        std::uintptr_t target;
    };
    struct Case {
        const char* what;
        std::vector<Alteration> alterations;
        std::string line;
    };
    // Writing 0xE9 over the opcode gives the opcode message; a new displacement gives the
    // expected-versus-seen message, with the target in lower-case hex. The two-row case shows row
    // 6 reported although row 7 was also broken. The fourth case shows that another row's valid
    // thunk is still a mismatch.
    const Case cases[] = {
        {"row 7's opcode", {{6, true, 0}},
         "Direct audio init preflight failed for setSoftwareFormat: call opcode mismatch at "
         "Corvelle.exe+0xce5f6"},
        {"row 7's target", {{6, false, 0x615000}},
         "Direct audio init preflight failed for setSoftwareFormat: expected target "
         "Corvelle.exe+0x21593e but saw 0x615000"},
        {"row 6's opcode", {{5, true, 0}},
         "Direct audio init preflight failed for setSpeakerModeRetry: call opcode mismatch at "
         "Corvelle.exe+0xce62f"},
        {"row 6's target, led to row 7's thunk", {{5, false, 0x61593E}},
         "Direct audio init preflight failed for setSpeakerModeRetry: expected target "
         "Corvelle.exe+0x215944 but saw 0x61593e"},
        {"rows 6 and 7: row 6 is checked first", {{6, true, 0}, {5, false, 0x12345678}},
         "Direct audio init preflight failed for setSpeakerModeRetry: expected target "
         "Corvelle.exe+0x215944 but saw 0x12345678"},
        {"row 1's target far off", {{0, false, 0x80000000}},
         "Direct audio init preflight failed for getVersion: expected target "
         "Corvelle.exe+0x21595c but saw 0x80000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the image so one case's alterations do not carry into the next.
        SetUp();
        for (const Alteration& a : c.alterations) {
            if (a.opcode)
                standin_game::WriteBytes(SiteAddress(a.row), {0xE9});
            else
                WriteTarget(a.row, a.target);
        }
        const auto before = SiteBytes();
        standin::ClearMemoryRecords();

        // The import hooks still follow.
        EXPECT_TRUE(Install());

        // One preflight line and no per-site, failure or summary line: the patch stopped before
        // opening any site.
        EXPECT_EQ(LinesStartingWith("Direct audio init preflight failed"), std::vector<std::string>{c.line});
        EXPECT_TRUE(LinesStartingWith("Patched direct").empty());
        EXPECT_TRUE(LinesStartingWith("Failed to patch direct").empty());
        EXPECT_TRUE(LinesStartingWith("Installed direct").empty());
        EXPECT_EQ(SiteBytes(), before);
        // The preflight failure does not block the import hooks: every FMOD method still gets its
        // hook line.
        EXPECT_EQ(LinesStartingWith("Patched fmod").size(), kFmodMethodCount);
        EXPECT_TRUE(HasLine("Installed FMOD import hooks" + kDefaultSuffix));
    }
}

// Any single changed byte, whether opcode or displacement, at any of the seven sites must stop the
// whole patch. With the import hooks failing too, Install returns false and every slot stays zero.
TEST_F(AudioDirectPatchTest, AnyOneAlteredByteOfAnySiteLeavesAllSevenAlone)
{
    for (unsigned row = 0; row < 7; ++row) {
        for (unsigned byte = 0; byte < 5; ++byte) {
            SCOPED_TRACE(std::string(kAudioStartupCalls[row].name) + " byte " + std::to_string(byte));
            StartWithoutImportHooks();
            std::uint8_t value = standin_game::ReadBytes(SiteAddress(row) + byte, 1)[0];
            // XOR with 0x10 always changes the byte, so every case is a real mismatch; for example
            // 0xE8 becomes 0xF8.
            standin_game::WriteBytes(SiteAddress(row) + byte, {static_cast<std::uint8_t>(value ^ 0x10)});
            const auto before = SiteBytes();
            standin::ClearMemoryRecords();

            EXPECT_FALSE(Install());

            const auto preflight = LinesStartingWith("Direct audio init preflight failed for ");
            ASSERT_EQ(preflight.size(), 1u);
            // The row name must follow "for " right after the fixed prefix "Direct audio init
            // preflight failed ", so find must return 35, that prefix's length.
            EXPECT_EQ(preflight[0].find(std::string("for ") + kAudioStartupCalls[row].name + ": "),
                      std::string("Direct audio init preflight failed ").size());
            EXPECT_EQ(SiteBytes(), before);
            EXPECT_TRUE(LinesStartingWith("Patched direct").empty());
            for (unsigned method = 0; method < kFmodMethodCount; ++method)
                EXPECT_EQ(Slot(static_cast<FmodMethod>(method)), 0u);
        }
    }
}

// A refused VirtualProtect at one site skips only that row and the other six are still patched.
// Install then returns false and logs no summary line.
TEST_F(AudioDirectPatchTest, AProtectionRefusedAtOneSiteSkipsOnlyThatRowAndGivesNoSummary)
{
    for (unsigned failing = 0; failing < 7; ++failing) {
        const auto& failed = kAudioStartupCalls[failing];
        SCOPED_TRACE(failed.name);
        StartWithoutImportHooks();
        standin::FailVirtualProtectAt(SiteAddress(failing));

        EXPECT_FALSE(Install());

        std::vector<std::string> expected;
        for (unsigned row = 0; row < 7; ++row)
            expected.push_back((row == failing ? "Failed to patch direct audio init call "
                                               : "Patched direct audio init call ") +
                               SiteText(kAudioStartupCalls[row]));
        std::vector<std::string> seen;
        // Filtering on the shared substring keeps the "Patched" and "Failed to patch" lines in the
        // order they were logged.
        for (const std::string& line : standin::MessageLines())
            if (line.find("direct audio init call") != std::string::npos)
                seen.push_back(line);
        EXPECT_EQ(seen, expected);
        EXPECT_TRUE(LinesStartingWith("Installed direct").empty());

        for (unsigned row = 0; row < 7; ++row) {
            SCOPED_TRACE(kAudioStartupCalls[row].name);
            const FmodMethod method = kRowMethods[row];
            // The refused site still calls its thunk, and every other site calls its replacement.
            EXPECT_EQ(standin_game::CallTarget(SiteAddress(row)),
                      row == failing ? ThunkAddress(row) : StartupHook(method));
        }
        // The refused row's slot holds what it held, unless the other
        // speaker-mode site filled the shared slot.
        const FmodMethod method = kRowMethods[failing];
        const bool shared = method == FmodMethod::SetSpeakerMode;
        EXPECT_EQ(Slot(method), shared ? ThunkAddress(failing) : 0u);
    }
}

// The import hook of a method comes second and takes over its slot; where
// it fails, the direct patch's old target stays and the call still
// arrives, through the thunk.
TEST_F(AudioDirectPatchTest, WhereAnImportHookFailsTheSlotKeepsTheThunk)
{
    // Only setSoftwareFormat's import entry is refused. Its slot keeps the thunk the direct patch
    // stored, while the other slots take the imports' original targets.
    const std::string dll = kFmodImports[static_cast<unsigned>(FmodMethod::SetSoftwareFormat)].dll;
    const std::string name = kFmodImports[static_cast<unsigned>(FmodMethod::SetSoftwareFormat)].name;
    standin::FailVirtualProtectAt(standin_game::ImportEntryAddress(dll, name));
    AudioSwitches switches;
    // A forced rate makes it visible that the call went through the replacement: FMOD must receive
    // 48000.
    switches.forceSampleRateHz = 48000;

    EXPECT_TRUE(Install(switches));

    EXPECT_TRUE(HasLine("Failed to patch " + dll + "!" + name));
    EXPECT_EQ(LinesStartingWith("Patched fmod").size(), kFmodMethodCount - 1);
    // Row 6 is the setSoftwareFormat site, so its thunk is what the direct patch left in the slot.
    EXPECT_EQ(Slot(FmodMethod::SetSoftwareFormat), ThunkAddress(6));
    EXPECT_EQ(Slot(FmodMethod::GetVersion), standin_game::OriginalImportTarget(
                                                "fmodex.dll", kFmodImports[static_cast<unsigned>(
                                                                  FmodMethod::GetVersion)].name));
    // Clears the import calls so that only calls made by the start-up run below are counted.
    standin_game::ClearImportCalls();

    standin_game::RunAudioStartup();

    const auto calls = CallsOf(standin_fmod::Method::SetSoftwareFormat);
    ASSERT_EQ(calls.size(), 1u);
    // The second recorded argument must be the forced 48000, even though this method's import hook
    // failed.
    EXPECT_EQ(calls[0][1], 48000u);
    // The start-up must also run without any fault at the game's call sites.
    EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
}

// With both in place each start-up call enters one replacement once and
// reaches FMOD once; with both DLLs renamed the direct patch alone carries
// the seven calls to their old targets.
TEST_F(AudioDirectPatchTest, EachStartupCallReachesFmodExactlyOnce)
{
    struct Case {
        const char* what;
        bool renamed;
        bool directPatch;
    };
    // Covers both mechanisms together, the import hooks alone, and the direct patch alone. In
    // every case each start-up call must enter exactly one replacement.
    const Case cases[] = {
        {"direct patch and import hooks", false, true},
        {"import hooks alone", false, false},
        {"direct patch alone, both DLLs renamed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin_game::ImageOptions options;
        if (c.renamed)
            options.renamedDlls = kBothDllsRenamed;
        Start(options);
        AudioSwitches switches;
        switches.directPatch = c.directPatch;
        switches.logInit = true;
        ASSERT_TRUE(Install(switches));
        // With both DLLs renamed, every import hook fails and only the direct patch's summary line
        // appears, listing each switch's value with log_init on as set here.
        if (c.renamed) {
            EXPECT_EQ(LinesStartingWith("Failed to patch fmod").size(), kFmodMethodCount);
            EXPECT_TRUE(LinesStartingWith("Installed FMOD import hooks").empty());
            EXPECT_TRUE(HasLine("Installed direct Corvelle audio init patch"
                                " (force_sample_rate=off, force_reported_version=off, "
                                "min_dsp_buffer=512x4, prefer_stereo_fallback=on, "
                                "fix_missing_dsp_buffer=on, log_init=on, log_runtime=off, "
                                "setter_elision=on, log_setter_elision=off, runtime_sample_limit=16)"));
        }
        standin_game::ClearImportCalls();
        // Clears the lines after Install, so the counts below see only the lines logged during
        // start-up.
        standin::ClearMessageLines();
        standin_game::AudioStartupOptions startup;
        // The speaker-mode retry makes setSpeakerMode run twice, giving seven FMOD calls in all.
        startup.retrySpeakerMode = true;

        standin_game::RunAudioStartup(startup);

        // In the renamed case, the calls must arrive at fmodex2.dll.
        const std::string dll = c.renamed ? "fmodex2.dll" : "";
        using standin_fmod::Method;
        EXPECT_EQ(CallsOf(Method::GetVersion, dll).size(), 1u);
        EXPECT_EQ(CallsOf(Method::SetSoftwareChannels, dll).size(), 1u);
        EXPECT_EQ(CallsOf(Method::GetDriverCaps, dll).size(), 1u);
        EXPECT_EQ(CallsOf(Method::SetDSPBufferSize, dll).size(), 1u);
        EXPECT_EQ(CallsOf(Method::SetSpeakerMode, dll).size(), 2u);
        EXPECT_EQ(CallsOf(Method::SetSoftwareFormat, dll).size(), 1u);
        // Seven records in all; a call that passed through both the direct patch and an import
        // hook would show up as an extra record here or an extra log line below.
        EXPECT_EQ(standin_game::ImportCallRecords().size(), 7u);
        // One replacement each on the way: one line per call.
        EXPECT_EQ(LinesStartingWith("FMOD getVersion(").size(), 1u);
        EXPECT_EQ(LinesStartingWith("FMOD setSoftwareChannels(").size(), 1u);
        EXPECT_EQ(LinesStartingWith("FMOD getDriverCaps(").size(), 1u);
        EXPECT_EQ(LinesStartingWith("FMOD setDSPBufferSize(").size(), 1u);
        EXPECT_EQ(LinesStartingWith("FMOD setSpeakerMode(").size(), 2u);
        EXPECT_EQ(LinesStartingWith("FMOD setSoftwareFormat(").size(), 1u);
        EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
    }
}

} // namespace
