// Freshcoat's audio hooks in the stand-in game, loaded the way the plug-in
// loader does, with a forced output rate: the seven start-up calls
// rewritten and the 24 FMOD imports hooked, the game's own start-up routine
// reaching the stand-in FMOD through them with the driver's mono answer
// turned into stereo and the missing DSP buffer supplied, and a repeated
// setter from its elision site reaching FMOD once.
#include "host/freshcoat.h"
#include "testbed/game/game_audio.h"
#include "testbed/game/standin_fmod.h"
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/standin_control.h"
#include "tests/support/module_of_address.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using standin_fmod::Method;
using standin_game::AudioSetter;

constexpr std::uint32_t kImageBase = 0x400000;
constexpr char kSettings[] = "[Freshcoat]\nAudioForceSampleRateHz=48000\n";
constexpr char kSuffix[] =
    " (force_sample_rate=48000, force_reported_version=off, min_dsp_buffer=512x4, prefer_stereo_fallback=on, "
    "fix_missing_dsp_buffer=on, log_init=off, log_runtime=off, setter_elision=on, log_setter_elision=off, "
    "runtime_sample_limit=16)";
constexpr std::uint32_t kHalf = 0x3F000000;   // 0.5f

std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

bool IsFmodCall(const std::string& name)
{
    return name.rfind("fmodex.dll!", 0) == 0 || name.rfind("fmod_event.dll!", 0) == 0;
}

// The calls that reached the stand-in FMOD from record `from` on.
std::vector<standin_game::ImportCall> FmodCallsSince(std::size_t from)
{
    const auto records = standin_game::ImportCallRecords();
    std::vector<standin_game::ImportCall> calls;
    for (std::size_t i = from; i < records.size(); ++i)
        if (IsFmodCall(records[i].name)) calls.push_back(records[i]);
    return calls;
}

struct ExpectedCall {
    Method method;
    std::vector<std::uint32_t> arguments;   // after the object
};

class FreshcoatAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        const std::string module = dir.File("Freshcoat.asi");
        std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Freshcoat.asi", module);
        dir.Write("Freshcoat.ini", kSettings);
        loaded = standin_loader::LoadPlugin(module);
        ASSERT_NE(loaded.handle, nullptr);
        standin::JoinAllThreads();
        ASSERT_EQ(standin::Threads().size(), 1u);
        ASSERT_EQ(standin::Threads()[0].exitCode, 0u);
    }

    void TearDown() override { EXPECT_EQ(standin_game::AudioCallerFaults(), 0u); }

    bool InFreshcoat(std::uintptr_t address) const { return AddressInModule(address, loaded.handle); }

    TempDir dir;
    standin_loader::LoadedModule loaded{};
};

TEST_F(FreshcoatAudio, InstallsTheDirectPatchThenTheImportHooksEachWithItsLinesAndSummary)
{
    std::vector<std::string> expected;
    for (const auto& row : host::freshcoat::kAudioStartupCalls)
        expected.push_back(std::string("Patched direct audio init call ") + row.name + " at Corvelle.exe+0x" + Hex(row.site));
    expected.push_back(std::string("Installed direct Corvelle audio init patch") + kSuffix);
    for (unsigned i = 0; i < standin_fmod::kMethodCount; ++i)
        expected.push_back("Patched " + standin_fmod::CallName(static_cast<Method>(i)));
    expected.push_back(std::string("Installed FMOD import hooks") + kSuffix);

    // The audio row composes its lines in one run, whatever the other rows
    // composed before and after it.
    const auto lines = standin::MessageLines();
    const auto first = std::find(lines.begin(), lines.end(), expected.front());
    ASSERT_NE(first, lines.end()) << "no line \"" << expected.front() << "\"";
    ASSERT_GE(static_cast<std::size_t>(lines.end() - first), expected.size());
    EXPECT_EQ(std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(expected.size())), expected);

    for (const auto& row : host::freshcoat::kAudioStartupCalls)
        EXPECT_TRUE(InFreshcoat(standin_game::CallTarget(kImageBase + row.site))) << row.name;
    for (unsigned i = 0; i < standin_fmod::kMethodCount; ++i) {
        const auto method = static_cast<Method>(i);
        EXPECT_TRUE(InFreshcoat(standin_game::ReadDword(
            standin_game::ImportEntryAddress(standin_fmod::DllName(method), standin_fmod::DecoratedName(method)))))
            << standin_fmod::CallName(method);
    }
}

// The game's start-up routine with a driver that reports no capabilities
// and a mono control panel, with and without the game's own DSP buffer
// call: every call reaches FMOD once, in the game's order, with Freshcoat's
// DSP buffer call right before the speaker mode, stereo in place of mono
// (in the game's variable too) and the forced rate.
TEST_F(FreshcoatAudio, StartUpOnAMonoDriverWithoutCapsGetsStereoTheMinimumDspBufferAndTheForcedRate)
{
    standin_fmod::DriverCaps driver;
    driver.caps = 0;
    driver.controlPanelSpeakerMode = 2;
    standin_fmod::SetDriverCaps(driver);
    struct Case {
        bool gameSetsDspBuffer;
        std::vector<ExpectedCall> dspCalls;   // between getDriverCaps and setSpeakerMode
    };
    const Case cases[] = {
        {false, {{Method::SetDSPBufferSize, {512, 4}}}},
        {true, {{Method::SetDSPBufferSize, {1024, 10}}, {Method::SetDSPBufferSize, {512, 4}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gameSetsDspBuffer ? "the game sets its DSP buffer" : "the game sets no DSP buffer");
        standin_game::AudioStartupOptions options;
        options.callDspBufferSize = c.gameSetsDspBuffer;
        const std::size_t mark = standin_game::ImportCallRecords().size();
        const standin_game::AudioStartupOutcome outcome = standin_game::RunAudioStartup(options);

        EXPECT_EQ(outcome.cells.speakerMode, 3) << "the driver's mono becomes stereo in the game's variable";
        EXPECT_EQ(outcome.cells.caps, 0u);
        EXPECT_EQ(outcome.cells.version, 0x00044400u) << "no reported version is forced";
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(outcome.results[i], i == 6 || (i == 3 && !c.gameSetsDspBuffer) ? -1 : 0) << "call " << i;

        const auto calls = FmodCallsSince(mark);
        ASSERT_GE(calls.size(), 3u);
        const std::uint32_t system = calls[0].arguments.at(0);
        EXPECT_EQ(system, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(standin_fmod::DefaultSystem())));
        // Out-pointer arguments are the game's cells: compared by method only.
        std::vector<std::string> names;
        for (const auto& call : calls) names.push_back(call.name);
        std::vector<std::string> expectedNames = {standin_fmod::CallName(Method::GetVersion),
                                                  standin_fmod::CallName(Method::SetSoftwareChannels),
                                                  standin_fmod::CallName(Method::GetDriverCaps)};
        for (const ExpectedCall& call : c.dspCalls) expectedNames.push_back(standin_fmod::CallName(call.method));
        expectedNames.push_back(standin_fmod::CallName(Method::SetSpeakerMode));
        expectedNames.push_back(standin_fmod::CallName(Method::SetSoftwareFormat));
        ASSERT_EQ(names, expectedNames) << "each call reaches FMOD once, in the game's order";

        EXPECT_EQ(calls[1].arguments, (std::vector<std::uint32_t>{system, 64}));
        for (std::size_t i = 0; i < c.dspCalls.size(); ++i) {
            std::vector<std::uint32_t> arguments = {system};
            arguments.insert(arguments.end(), c.dspCalls[i].arguments.begin(), c.dspCalls[i].arguments.end());
            EXPECT_EQ(calls[3 + i].arguments, arguments) << "DSP buffer call " << i;
        }
        const std::size_t speaker = 3 + c.dspCalls.size();
        EXPECT_EQ(calls[speaker].arguments, (std::vector<std::uint32_t>{system, 3})) << "stereo, not the game's mono";
        EXPECT_EQ(calls[speaker + 1].arguments, (std::vector<std::uint32_t>{system, 48000, 2, 0, 6, 1}))
            << "the forced rate, the game's other arguments";
        const standin_fmod::SystemState state = standin_fmod::StateOfSystem(standin_fmod::DefaultSystem());
        EXPECT_EQ(state.speakerMode, 3);
        EXPECT_EQ(state.dspBufferLength, 512u);
        EXPECT_EQ(state.dspBufferCount, 4);
        EXPECT_EQ(state.sampleRate, 48000);
    }
}

// Two identical Event::setVolume calls: from the elision site the second
// is answered by Freshcoat; from the game's other call of it both reach
// FMOD.
TEST_F(FreshcoatAudio, ARepeatedEventVolumeFromItsElisionSiteReachesFmodOnce)
{
    struct Case {
        bool fromElisionSite;
        std::size_t reaching;
    };
    static int events[2];
    const Case cases[] = {{true, 1}, {false, 2}};
    for (std::size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.fromElisionSite ? "from 0x4CE322" : "from the other call");
        const void* event = &events[i];
        const std::size_t mark = standin_game::ImportCallRecords().size();
        EXPECT_EQ(standin_game::CallSetter(AudioSetter::EventSetVolume, event, kHalf, c.fromElisionSite), 0u);
        EXPECT_EQ(standin_game::CallSetter(AudioSetter::EventSetVolume, event, kHalf, c.fromElisionSite), 0u);

        const auto calls = FmodCallsSince(mark);
        const std::vector<std::uint32_t> arguments = {
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(event)), kHalf};
        ASSERT_EQ(calls.size(), c.reaching);
        for (const auto& call : calls) {
            EXPECT_EQ(call.name, standin_fmod::CallName(Method::EventSetVolume));
            EXPECT_EQ(call.arguments, arguments);
        }
        EXPECT_EQ(standin_fmod::StateOf(event).appliedSets, c.reaching);
        EXPECT_EQ(standin_fmod::StateOf(event).volumeBits, kHalf);
    }
}

} // namespace
