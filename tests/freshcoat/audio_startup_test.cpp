// The start-up replacements: the driver-caps/speaker-mode handshake through
// the game's own start-up routine, the DSP buffer minimums, the forced rate
// and version, and their lines.
#include "tests/freshcoat/audio_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace audio_test;
using standin_fmod::Method;

// The result FMOD is made to return in failure cases; lines show it as result=60.
constexpr std::int32_t kFmodErrorOutput = 60;

// Import calls and lines are cleared after Install, so each test sees only what its own calls
// produce.
class AudioStartupTest : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }

    void Start(const AudioSwitches& switches)
    {
        standin::Reset();
        standin_game::Build();
        ASSERT_TRUE(Install(switches));
        standin_game::ClearImportCalls();
        standin::ClearMessageLines();
    }

    // What the game's import entry of `method` leads to now.
    template <class Function>
    static Function Entry(FmodMethod method)
    {
        // The entry is indexed by the method's enum value, so FmodMethod must follow kFmodImports'
        // order. Reading the import dword gives whatever is installed now, which after Install is
        // the replacement.
        const FmodImport& import = kFmodImports[static_cast<unsigned>(method)];
        return reinterpret_cast<Function>(static_cast<std::uintptr_t>(
            standin_game::ReadDword(standin_game::ImportEntryAddress(import.dll, import.name))));
    }

    static FMOD::System* System() { return static_cast<FMOD::System*>(standin_fmod::DefaultSystem()); }

    // The FMOD calls of one start-up run after getDriverCaps, as texts.
    static std::vector<std::string> CallsAfterDriverCaps()
    {
        // Only calls after the first getDriverCaps are collected; seen is updated after the push,
        // so the getDriverCaps call itself is excluded. The 14 is the length of "getDriverCaps(".
        // With no getDriverCaps call the result is empty.
        const std::vector<std::string> all = FmodCallTexts();
        std::vector<std::string> after;
        bool seen = false;
        for (const std::string& text : all) {
            if (seen)
                after.push_back(text);
            seen = seen || text.compare(0, 14, "getDriverCaps(") == 0;
        }
        return after;
    }
};

// Sets only the caps word and the control-panel speaker mode of the driver's answer; other fields
// keep their defaults.
standin_fmod::DriverCaps Caps(std::uint32_t caps, std::int32_t mode)
{
    standin_fmod::DriverCaps driver;
    driver.caps = caps;
    driver.controlPanelSpeakerMode = mode;
    return driver;
}

// The game's start-up routine with the driver's answers of each case: what
// its speaker-mode variable becomes, what reaches FMOD after getDriverCaps,
// and whether a DSP buffer call is injected.
TEST_F(AudioStartupTest, TheHandshakeThroughTheGamesStartupRoutine)
{
    // fallback and fix are the two switches, capsFails makes getDriverCaps fail, retry has the
    // routine set the speaker mode a second time, and variable is the expected value of the game's
    // speaker-mode variable.
    struct Case {
        const char* what;
        std::uint32_t caps;
        std::int32_t mode;
        bool fallback;
        bool fix;
        bool capsFails;
        bool retry;
        std::int32_t variable;
        std::vector<std::string> calls;   // after getDriverCaps
    };
    const std::string format = "setSoftwareFormat(44100, 2, 0, 6, 1)";
    // Tracing the first case: caps 0 with mono(2) and both fixes on turns the variable into 3, the
    // game's own setDSPBufferSize(1024, 10) is followed by an injected (512, 4), and
    // setSpeakerMode receives 3. A failed getDriverCaps leaves the variable at -1, which reaches
    // setSpeakerMode printed as 4294967295.
    const Case cases[] = {
        {"caps 0, mono: fallback and injection", 0, 2, true, true, false, false, 3,
         {"setDSPBufferSize(1024, 10)", "setDSPBufferSize(512, 4)", "setSpeakerMode(3)", format}},
        {"caps with bit 1: nothing pending", 0x2, 2, true, true, false, false, 2,
         {"setDSPBufferSize(1024, 10)", "setSpeakerMode(2)", format}},
        {"caps 0x4: injection, stereo kept", 0x4, 3, true, true, false, false, 3,
         {"setDSPBufferSize(1024, 10)", "setDSPBufferSize(512, 4)", "setSpeakerMode(3)", format}},
        {"caps 0, mono, both fixes off", 0, 2, false, false, false, false, 2,
         {"setDSPBufferSize(1024, 10)", "setSpeakerMode(2)", format}},
        {"failed getDriverCaps arms nothing", 0, 2, true, true, true, false, -1,
         {"setDSPBufferSize(1024, 10)", "setSpeakerMode(4294967295)", format}},
        {"the retry passes the variable unchanged", 0, 2, true, true, false, true, 3,
         {"setDSPBufferSize(1024, 10)", "setDSPBufferSize(512, 4)", "setSpeakerMode(3)", format,
          "setSpeakerMode(3)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AudioSwitches switches;
        switches.preferStereoFallback = c.fallback;
        switches.fixMissingDspBuffer = c.fix;
        Start(switches);
        standin_fmod::SetDriverCaps(Caps(c.caps, c.mode));
        if (c.capsFails)
            standin_fmod::FailNextCalls(Method::GetDriverCaps, kFmodErrorOutput);
        standin_game::AudioStartupOptions options;
        options.retrySpeakerMode = c.retry;

        const auto outcome = standin_game::RunAudioStartup(options);

        EXPECT_EQ(outcome.cells.speakerMode, c.variable);
        EXPECT_EQ(CallsAfterDriverCaps(), c.calls);
        // Whether an injected line is expected follows from the expected calls: the injection is
        // the second call after getDriverCaps.
        const bool injected = c.calls.size() > 1 && c.calls[1] == "setDSPBufferSize(512, 4)";
        EXPECT_EQ(LinesStartingWith("Injected FMOD setDSPBufferSize("),
                  injected ? std::vector<std::string>{"Injected FMOD setDSPBufferSize(length=512, "
                                                      "count=4) before speaker mode -> result=0"}
                           : std::vector<std::string>{});
        // Both flags are cleared after every run, including the failed and switched-off cases, so
        // neither leaks into a later start-up.
        EXPECT_FALSE(dspBufferFixPending.load());
        EXPECT_FALSE(stereoFallbackApplied.load());
        // The game's routine must have seen no fault from the replaced calls.
        EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
    }
}

TEST_F(AudioStartupTest, AfterAFallbackTheNextSpeakerModeTwoIsSentAsStereoAndOnlyOnce)
{
    Start([] {
        AudioSwitches s;
        s.logInit = true;
        return s;
    }());
    standin_fmod::SetDriverCaps(Caps(0, 2));
    // caps starts at 0xFFFF so the line's caps=0x0 can only come from FMOD's answer.
    unsigned int caps = 0xFFFF;
    int minimum = 0, maximum = 0;
    FMOD_SPEAKERMODE mode = -1;

    EXPECT_EQ(Entry<GetDriverCapsFn>(FmodMethod::GetDriverCaps)(System(), 0, &caps, &minimum,
                                                                 &maximum, &mode),
              0);
    // The caller sees stereo(3) instead of the mono(2) FMOD reported, because the fallback is on
    // by default.
    EXPECT_EQ(mode, 3);
    // The first setSpeakerMode(2) is preceded by the injected buffer call and sent as 3; the
    // second passes as 2, so the rewrite happens once.
    EXPECT_EQ(Entry<SetSpeakerModeFn>(FmodMethod::SetSpeakerMode)(System(), 2), 0);
    EXPECT_EQ(Entry<SetSpeakerModeFn>(FmodMethod::SetSpeakerMode)(System(), 2), 0);

    EXPECT_EQ(FmodCallTexts().back(), "setSpeakerMode(2)");
    const std::vector<std::string> expected = {
        "FMOD getDriverCaps(id=0) -> result=0, caps=0x0, min_hz=4000, max_hz=48000, "
        "speaker_mode=mono(2) -> stereo fallback -> missing-dsp-buffer fix pending",
        "Injected FMOD setDSPBufferSize(length=512, count=4) before speaker mode -> result=0",
        "FMOD setSpeakerMode(mode=mono(2)->stereo(3)) -> result=0",
        "FMOD setSpeakerMode(mode=mono(2)) -> result=0",
    };
    std::vector<std::string> seen;
    for (const std::string& line : standin::MessageLines())
        seen.push_back(WithoutStack(line));
    EXPECT_EQ(seen, expected);
    const std::vector<std::string> calls = FmodCallTexts();
    // The four calls are getDriverCaps, the injected setDSPBufferSize, setSpeakerMode(3) and
    // setSpeakerMode(2).
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1], "setDSPBufferSize(512, 4)");
    EXPECT_EQ(calls[2], "setSpeakerMode(3)");
}

TEST_F(AudioStartupTest, TheDriverCapsLineShowsWhatFmodGaveAndNullOutPointers)
{
    AudioSwitches switches;
    switches.logInit = true;
    // With the fallback off, mode 6 is reported unchanged as 5.1(6).
    switches.preferStereoFallback = false;
    Start(switches);
    standin_fmod::SetDriverCaps(Caps(0x2, 6));
    unsigned int caps = 0;
    int minimum = 0, maximum = 0;
    FMOD_SPEAKERMODE mode = 0;
    const auto getDriverCaps = Entry<GetDriverCapsFn>(FmodMethod::GetDriverCaps);

    getDriverCaps(System(), 1, &caps, &minimum, &maximum, &mode);
    // With all out pointers null the line reads caps 0, rates 0 and mode unknown(-1), and marks
    // the fix pending, as a caps of 0 does.
    getDriverCaps(System(), 2, nullptr, nullptr, nullptr, nullptr);

    EXPECT_EQ(LinesStartingWith("FMOD getDriverCaps("),
              (std::vector<std::string>{
                  "FMOD getDriverCaps(id=1) -> result=0, caps=0x2, min_hz=4000, max_hz=48000, "
                  "speaker_mode=5.1(6)",
                  "FMOD getDriverCaps(id=2) -> result=0, caps=0x0, min_hz=0, max_hz=0, "
                  "speaker_mode=unknown(-1) -> missing-dsp-buffer fix pending"}));
}

TEST_F(AudioStartupTest, ANullDspBufferSlotInjectsNothingAndTheFixIsConsumed)
{
    standin_fmod::SetDriverCaps(Caps(0, 2));
    // Clearing the saved previous function for setDSPBufferSize leaves the injection nothing to
    // call; callDspBufferSize is off so the game makes no buffer call of its own either, and any
    // recorded setDSPBufferSize would have to be injected.
    __atomic_store_n(PreviousFmodSlot(FmodMethod::SetDSPBufferSize), nullptr, __ATOMIC_RELEASE);
    standin_game::AudioStartupOptions options;
    options.callDspBufferSize = false;

    const auto outcome = standin_game::RunAudioStartup(options);

    // The speaker mode still becomes 3 and the pending fix is consumed even though nothing was
    // injected.
    EXPECT_EQ(outcome.cells.speakerMode, 3);
    EXPECT_TRUE(CallsOf(Method::SetDSPBufferSize).empty());
    EXPECT_TRUE(LinesStartingWith("Injected").empty());
    EXPECT_FALSE(dspBufferFixPending.load());
    EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
}

TEST_F(AudioStartupTest, TheInjectedCallUsesTheMinimumsWithACountOfAtLeastOne)
{
    struct Case {
        std::uint32_t minLength;
        std::uint32_t minCount;
        std::uint32_t length;
        std::int32_t count;
    };
    // A count minimum of 0 gives a count of 1, and 0x80000000 does not fit an int, so it is
    // treated as no minimum and also gives 1; a length minimum of 0 is sent as 0.
    const Case cases[] = {
        {512, 4, 512, 4}, {512, 0, 512, 1}, {512, 1, 512, 1}, {0, 4, 0, 4}, {2048, 8, 2048, 8},
        {512, 0x80000000u, 512, 1},   // beyond an int: counts as no minimum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.minLength) + "x" + std::to_string(c.minCount));
        AudioSwitches switches;
        switches.minDspBufferLength = c.minLength;
        switches.minDspBufferCount = c.minCount;
        Start(switches);
        // Caps 0x4 with stereo(3) arms the injection without the fallback, as in the handshake
        // cases.
        standin_fmod::SetDriverCaps(Caps(0x4, 3));
        // FMOD refuses every setDSPBufferSize with 60, which only the injected line shows.
        standin_fmod::SetMethodResult(Method::SetDSPBufferSize, kFmodErrorOutput);
        standin_game::AudioStartupOptions options;
        options.callDspBufferSize = false;

        const auto outcome = standin_game::RunAudioStartup(options);

        const auto calls = CallsOf(Method::SetDSPBufferSize);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0][1], c.length);
        EXPECT_EQ(static_cast<std::int32_t>(calls[0][2]), c.count);
        // FMOD's refusal only shows in the line; the speaker mode goes on.
        EXPECT_EQ(LinesStartingWith("Injected"),
                  std::vector<std::string>{"Injected FMOD setDSPBufferSize(length=" +
                                           std::to_string(c.length) + ", count=" +
                                           std::to_string(c.count) +
                                           ") before speaker mode -> result=60"});
        EXPECT_EQ(CallsOf(Method::SetSpeakerMode).size(), 1u);
        EXPECT_EQ(outcome.results[4], 0);
    }
}

TEST_F(AudioStartupTest, TheGamesDspBufferIsRaisedToTheMinimums)
{
    struct Case {
        std::uint32_t minLength;
        std::uint32_t minCount;
        bool logInit;
        std::uint32_t length;
        std::int32_t count;
        std::uint32_t sentLength;
        std::int32_t sentCount;
        const char* line;   // empty: none
    };
    // Each value is raised only when it is below its minimum: 256 and 2 against 512 and 4 become
    // 512 and 4, shown as 256->512 and 2->4. A count of -3 with a minimum of 0 becomes 0, a length
    // minimum of 0 leaves 100 alone, and 4000000000 is above 512 so it passes unchanged. A line
    // appears when a value changed or logInit is on.
    const Case cases[] = {
        {512, 4, false, 1024, 10, 1024, 10, ""},
        {512, 4, true, 1024, 10, 1024, 10, "FMOD setDSPBufferSize(length=1024, count=10) -> result=0"},
        {512, 4, false, 256, 2, 512, 4, "FMOD setDSPBufferSize(length=256->512, count=2->4) -> result=0"},
        {512, 0, false, 256, -3, 512, 0, "FMOD setDSPBufferSize(length=256->512, count=-3->0) -> result=0"},
        {0, 0, false, 100, 2, 100, 2, ""},
        {0, 4, false, 100, -1, 100, 4, "FMOD setDSPBufferSize(length=100, count=-1->4) -> result=0"},
        {512, 4, false, 4000000000u, 4, 4000000000u, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + ", " + std::to_string(c.count));
        AudioSwitches switches;
        switches.minDspBufferLength = c.minLength;
        switches.minDspBufferCount = c.minCount;
        switches.logInit = c.logInit;
        Start(switches);
        standin_game::AudioStartupOptions options;
        options.dspBufferLength = c.length;
        options.dspBufferCount = c.count;

        standin_game::RunAudioStartup(options);

        const auto calls = CallsOf(Method::SetDSPBufferSize);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0][1], c.sentLength);
        EXPECT_EQ(static_cast<std::int32_t>(calls[0][2]), c.sentCount);
        const std::string expected = c.line;
        EXPECT_EQ(LinesStartingWith("FMOD setDSPBufferSize("),
                  expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
        EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
    }
}

TEST_F(AudioStartupTest, TheSoftwareFormatRateIsForcedWhenSet)
{
    struct Case {
        std::uint32_t force;
        bool logInit;
        std::int32_t format;
        std::int32_t sent;
        const char* line;
    };
    // A forced rate that differs from the game's 44100 is sent and logged even without logInit. A
    // force of 0, a force equal to 44100, and 0xFFFFFFFF (which does not fit an int) all send
    // 44100 with no line. Format 2 is named pcm16, 5 pcmfloat and 9 unknown.
    const Case cases[] = {
        {48000, false, 2, 48000,
         "FMOD setSoftwareFormat(rate=44100->48000, format=pcm16(2), out_channels=0, in_channels=6, "
         "resampler=1)"},
        {0, false, 2, 44100, ""},
        {44100, false, 2, 44100, ""},
        {0, true, 9, 44100,
         "FMOD setSoftwareFormat(rate=44100, format=unknown(9), out_channels=0, in_channels=6, "
         "resampler=1)"},
        {0, true, 5, 44100,
         "FMOD setSoftwareFormat(rate=44100, format=pcmfloat(5), out_channels=0, in_channels=6, "
         "resampler=1)"},
        {0xFFFFFFFFu, false, 2, 44100, ""},   // beyond an int: not forced
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.force) + " format " + std::to_string(c.format));
        AudioSwitches switches;
        switches.forceSampleRateHz = c.force;
        switches.logInit = c.logInit;
        Start(switches);
        standin_game::AudioStartupOptions options;
        options.format = c.format;

        standin_game::RunAudioStartup(options);

        const auto calls = CallsOf(Method::SetSoftwareFormat);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(static_cast<std::int32_t>(calls[0][1]), c.sent);
        // The result is FMOD's (it may refuse a format it does not know).
        std::vector<std::string> lines = LinesStartingWith("FMOD setSoftwareFormat(");
        // The result part is cut off before comparing because it is whatever FMOD answered.
        for (std::string& line : lines)
            line = line.substr(0, line.find(" -> result="));
        const std::string expected = c.line;
        EXPECT_EQ(lines, expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{expected});
    }
}

TEST_F(AudioStartupTest, TheReportedVersionIsWrittenOnlyWhenItDiffers)
{
    struct Case {
        std::uint32_t force;
        std::uint32_t reported;
        const char* line;
    };
    // The game's variable takes the forced version when one is set, else FMOD's 0x44400; the "->"
    // part appears only when the forced value differs from FMOD's, so forcing the same value gives
    // the plain line.
    const Case cases[] = {
        {0, 0x00044400, "FMOD getVersion() -> result=0, version=0x44400 (4.68.0)"},
        {0x00044400, 0x00044400, "FMOD getVersion() -> result=0, version=0x44400 (4.68.0)"},
        {0x00043200, 0x00043200,
         "FMOD getVersion() -> result=0, version=0x44400 (4.68.0) -> 0x43200 (4.50.0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.force);
        AudioSwitches switches;
        switches.forceReportedVersion = c.force;
        switches.logInit = true;
        Start(switches);

        const auto outcome = standin_game::RunAudioStartup();

        EXPECT_EQ(outcome.cells.version, c.reported);
        EXPECT_EQ(LinesStartingWith("FMOD getVersion("), std::vector<std::string>{c.line});
        EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
    }
}

TEST_F(AudioStartupTest, AFailedOrPointerlessGetVersionIsPassedOn)
{
    AudioSwitches switches;
    switches.forceReportedVersion = 0x00050000;
    switches.logInit = true;
    Start(switches);
    const auto getVersion = Entry<GetVersionFn>(FmodMethod::GetVersion);
    standin_fmod::FailNextCalls(Method::GetVersion, kFmodErrorOutput);
    // The initial value reappears in the line as the version read, since the failed call wrote
    // nothing over it.
    unsigned int version = 0x00011111;

    EXPECT_EQ(getVersion(System(), &version), kFmodErrorOutput);
    EXPECT_EQ(version, 0x00050000u);   // adjusted whatever FMOD answered
    // A null out pointer is accepted; its line shows version=0x0, and only the prefix of its
    // result part is checked.
    getVersion(System(), nullptr);

    const auto lines = LinesStartingWith("FMOD getVersion(");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "FMOD getVersion() -> result=60, version=0x11111 (1.17.17) -> 0x50000 (5.0.0)");
    EXPECT_EQ(lines[1].rfind("FMOD getVersion() -> result=", 0), 0u);
    EXPECT_EQ(lines[1].substr(lines[1].find(", version")), ", version=0x0 (0.0.0)");
}

TEST_F(AudioStartupTest, SpeakerModeNames)
{
    AudioSwitches switches;
    switches.logInit = true;
    Start(switches);
    // Each name is indexed by mode + 1, so both -1 and 9, just beyond the named range, print as
    // unknown.
    const char* const names[] = {"unknown", "default", "raw", "mono",  "stereo", "quad",
                                 "surround", "5.1",    "7.1", "7.1.4", "unknown"};
    const auto setSpeakerMode = Entry<SetSpeakerModeFn>(FmodMethod::SetSpeakerMode);
    std::vector<std::string> expected;
    for (int mode = -1; mode <= 9; ++mode) {
        setSpeakerMode(System(), mode);
        expected.push_back("FMOD setSpeakerMode(mode=" + std::string(names[mode + 1]) + "(" +
                           std::to_string(mode) + ")) -> result=0");
    }
    EXPECT_EQ(LinesStartingWith("FMOD setSpeakerMode("), expected);
}

TEST_F(AudioStartupTest, SoftwareChannelsPassUnchangedWithALineOnlyWhenLogging)
{
    // The count of 32 must reach FMOD unchanged in both passes; only the line depends on logInit.
    for (const bool log : {false, true}) {
        SCOPED_TRACE(log);
        AudioSwitches switches;
        switches.logInit = log;
        Start(switches);
        standin_game::AudioStartupOptions options;
        options.softwareChannels = 32;

        standin_game::RunAudioStartup(options);

        const auto calls = CallsOf(Method::SetSoftwareChannels);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(static_cast<std::int32_t>(calls[0][1]), 32);
        EXPECT_EQ(LinesStartingWith("FMOD setSoftwareChannels("),
                  log ? std::vector<std::string>{"FMOD setSoftwareChannels(count=32) -> result=0"}
                      : std::vector<std::string>{});
    }
}

} // namespace
