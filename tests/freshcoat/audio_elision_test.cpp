// Setter elision as the game meets it, one call after another: its setter
// calls from the elision sites and from elsewhere, starts, stops and plays
// through its import entries, FMOD's errors, and values that only differ in
// their bits.
#include "tests/freshcoat/audio_elision_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace audio_test;
using namespace elision_test;

// Each op is one thing the game does. Sets go through CallSetter and are checked against FMOD's
// call count and held value. Every other op is carried out, its result asserted, and the loop
// moves on to the next step.
enum class Op {
    SiteSet,      // the setter from its elision site
    OtherSet,     // the setter from the game's other call of it
    FailingSet,   // from the site, FMOD answering 36
    Start,        // Event::start of the object
    FailingStart, // the same, FMOD answering 36
    EventStop,
    FailingEventStop,
    ChannelStop,
    Play,         // playSound handing the object out as its channel
    HostSizeZero, // the host image's size unknown from now on
    ElisionOff,   // EnableAudioSetterElision off
};

// A step with reaches false is expected to be elided. It adds one to the number of "Elided
// redundant " lines the case must end up with.
struct Step {
    Op op;
    std::uint32_t value = 0; // the pushed word: float bits, or a bool with junk above
    bool reaches = true;     // for sets: whether FMOD sees the call
};

// elisionLine is compared only with the last elision line, and only when at least one such line
// was logged.
struct Case {
    const char* what;
    AudioSetter setter;
    std::vector<Step> steps;
    const char* elisionLine = nullptr; // the last elided call's line, when given
};

// kHalf and kSixTenths hold the bits of two different floats, for cases that need a value that
// changes and then repeats.
const std::uint32_t kHalf = Bits(0.5f);
const std::uint32_t kSixTenths = Bits(0.6f);
constexpr std::uint32_t kPlusZero = 0x00000000;
constexpr std::uint32_t kMinusZero = 0x80000000;
constexpr std::uint32_t kQuietNan = 0x7FC00000;
// kOtherNan differs from kQuietNan only in its lowest bit. It must therefore reach FMOD, even
// though no NaN compares equal as a float.
constexpr std::uint32_t kSignallingNan = 0x7F800001;
constexpr std::uint32_t kOtherNan = 0x7FC00001;
// FailNextCalls makes a method return this code. A set that gets it back must not be cached.
constexpr int kFmodFailure = 36;
// The same handle value serves every case, passed as an event or as a channel depending on the
// setter and the op.
constexpr std::uintptr_t kObject = 0x0A1B2C3D;

class AudioElisionTest : public ::testing::Test {
protected:
    // SetUp installs once for the fixture, and the test calls Start again at the top of each case.
    void SetUp() override { Start(); }

    void Start()
    {
        // Start resets all standin state, rebuilds the game image and installs with elision
        // logging on. It then clears the install's own lines, so only lines from the steps get
        // counted.
        standin::Reset();
        standin_game::Build();
        AudioSwitches switches;
        switches.logSetterElision = true;
        ASSERT_TRUE(Install(switches));
        standin::ClearMessageLines();
    }
};

TEST_F(AudioElisionTest, SequencesOfCallsAsTheGameMakesThem)
{
    const Case cases[] = {
        {"twice from its site: the second is elided",
         AudioSetter::EventSetVolume,
         {{Op::SiteSet, kHalf}, {Op::SiteSet, kHalf, false}},
         "Elided redundant FMOD::Event setVolume(event=0A1B2C3D, volume=0.5) at Corvelle.exe+0xce322"},
        {"Event::setPitch from its site",
         AudioSetter::EventSetPitch,
         {{Op::SiteSet, Bits(1.25f)}, {Op::SiteSet, Bits(1.25f), false}},
         "Elided redundant FMOD::Event setPitch(event=0A1B2C3D, pitch=1.25) at Corvelle.exe+0xce3ba"},
        {"Channel::setVolume from its site",
         AudioSetter::ChannelSetVolume,
         {{Op::SiteSet, Bits(0.75f)}, {Op::SiteSet, Bits(0.75f), false}},
         "Elided redundant FMOD::Channel setVolume(channel=0A1B2C3D, volume=0.75) at "
         "Corvelle.exe+0xc3f6b"},
        {"Channel::setPaused: only the low byte of the pushed word counts",
         AudioSetter::ChannelSetPaused,
         {{Op::SiteSet, 0xCCCCCC01},
          {Op::SiteSet, 0x12345601, false},
          {Op::SiteSet, 0xCCCCCC00},
          {Op::SiteSet, 0xFFFFFF00, false}},
         "Elided redundant FMOD::Channel setPaused(channel=0A1B2C3D, paused=0) at "
         "Corvelle.exe+0xc4cfe"},
        {"from another return address both reach FMOD, and are cached",
         AudioSetter::EventSetVolume,
         {{Op::OtherSet, kHalf}, {Op::OtherSet, kHalf}, {Op::SiteSet, kHalf, false}}},
        {"a third value reaches FMOD and replaces the cached one",
         AudioSetter::EventSetVolume,
         {{Op::SiteSet, kHalf},
          {Op::SiteSet, kHalf, false},
          {Op::SiteSet, kSixTenths},
          {Op::SiteSet, kSixTenths, false},
          {Op::SiteSet, kHalf}}},
        {"a start between",
         AudioSetter::EventSetVolume,
         {{Op::SiteSet, kHalf}, {Op::Start}, {Op::SiteSet, kHalf}, {Op::SiteSet, kHalf, false}}},
        {"a start that fails still drops the value",
         AudioSetter::EventSetVolume,
         {{Op::SiteSet, kHalf}, {Op::FailingStart}, {Op::SiteSet, kHalf}}},
        {"a stop that fails keeps it",
         AudioSetter::EventSetVolume,
         {{Op::SiteSet, kHalf}, {Op::FailingEventStop}, {Op::SiteSet, kHalf, false}}},
        {"an event stop between",
         AudioSetter::EventSetPitch,
         {{Op::SiteSet, kHalf}, {Op::EventStop}, {Op::SiteSet, kHalf}}},
        {"a channel stop between",
         AudioSetter::ChannelSetVolume,
         {{Op::SiteSet, kHalf}, {Op::ChannelStop}, {Op::SiteSet, kHalf}}},
        {"playSound hands the channel out again",
         AudioSetter::ChannelSetPaused,
         {{Op::SiteSet, 1}, {Op::Play}, {Op::SiteSet, 1}, {Op::SiteSet, 1, false}}},
        {"a failed set is not cached",
         AudioSetter::EventSetVolume,
         {{Op::FailingSet, kHalf}, {Op::SiteSet, kHalf}, {Op::SiteSet, kHalf, false}}},
        {"a failed set drops an older equal value",
         AudioSetter::ChannelSetVolume,
         {{Op::SiteSet, kHalf}, {Op::FailingSet, kSixTenths}, {Op::SiteSet, kHalf}}},
        {"-0.0 after +0.0",
         AudioSetter::EventSetVolume,
         {{Op::SiteSet, kPlusZero}, {Op::SiteSet, kMinusZero}, {Op::SiteSet, kMinusZero, false}}},
        {"NaNs: the same bits are elided, a signalling one reaches FMOD untouched",
         AudioSetter::EventSetPitch,
         {{Op::SiteSet, kQuietNan},
          {Op::SiteSet, kQuietNan, false},
          {Op::SiteSet, kSignallingNan},
          {Op::SiteSet, kSignallingNan, false},
          {Op::SiteSet, kOtherNan}}},
        {"host image size 0: nothing is elided",
         AudioSetter::EventSetVolume,
         {{Op::HostSizeZero}, {Op::SiteSet, kHalf}, {Op::SiteSet, kHalf}}},
        {"elision off",
         AudioSetter::ChannelSetVolume,
         {{Op::ElisionOff}, {Op::SiteSet, kHalf}, {Op::SiteSet, kHalf}}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh install per case, so no cached value, FMOD state or log counter carries over
        // from the case before.
        Start();
        const void* object = Handle(kObject);
        int elided = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            // Snapshots taken before the step. Ops other than sets continue before they use them.
            const std::size_t callsBefore = FmodCalls(c.setter);
            const std::uint32_t valueBefore = FmodValue(c.setter, object);
            switch (step.op) {
            case Op::Start:
                ASSERT_EQ(StartEvent(object), kFmodOk);
                continue;
            case Op::FailingStart:
                // Even when start fails, the value must be forgotten. The case expects the next
                // equal set to reach FMOD.
                standin_fmod::FailNextCalls(standin_fmod::Method::EventStart, kFmodFailure);
                ASSERT_EQ(StartEvent(object), kFmodFailure);
                continue;
            case Op::EventStop:
                ASSERT_EQ(StopEvent(object), kFmodOk);
                continue;
            case Op::FailingEventStop:
                // A failing stop, unlike a failing start, leaves the cached value in place. The
                // next equal set is expected to be elided.
                standin_fmod::FailNextCalls(standin_fmod::Method::EventStop, kFmodFailure);
                ASSERT_EQ(StopEvent(object), kFmodFailure);
                continue;
            case Op::ChannelStop:
                ASSERT_EQ(StopChannel(object), kFmodOk);
                continue;
            case Op::Play:
                ASSERT_EQ(PlayOn(object), kFmodOk);
                continue;
            case Op::HostSizeZero:
                // With the host image size at zero, later site calls are no longer elided. Both
                // sets in that case reach FMOD.
                SetHostImageRange(kBase, 0);
                continue;
            case Op::ElisionOff:
                // Switched off after Install, so the setting is read per call rather than only at
                // install time.
                audioSettings.setter_elision = false;
                continue;
            default:
                break;
            }
            // Arms the setter's own FMOD method to fail once. The set then reaches FMOD, gets
            // kFmodFailure back, and FMOD's held value stays as it was.
            if (step.op == Op::FailingSet)
                standin_fmod::FailNextCalls(FmodSide(c.setter), kFmodFailure);
            // The last argument is true for every op except OtherSet. It chooses between the
            // elision site and the game's other call of the setter.
            const std::uint32_t result =
                standin_game::CallSetter(c.setter, object, step.value, step.op != Op::OtherSet);
            // An elided call returns 0 as well, so the game sees success whether or not FMOD was
            // called.
            EXPECT_EQ(result, step.op == Op::FailingSet ? std::uint32_t{kFmodFailure} : 0u);
            // Elision shows up here: only a call that reached FMOD adds one to the setter's call
            // count.
            EXPECT_EQ(FmodCalls(c.setter), callsBefore + (step.reaches ? 1 : 0));
            // For setPaused only the low byte counts. 0x12345601 becomes 1, the same as 0xCCCCCC01
            // before it, so it is elided; 0xFFFFFF00 becomes 0, a repeat of 0xCCCCCC00.
            const std::uint32_t applied =
                c.setter == AudioSetter::ChannelSetPaused ? (step.value & 0xFF ? 1u : 0u) : step.value;
            // What FMOD holds afterwards: the value, bit for bit, when the set
            // took; otherwise what it held.
            EXPECT_EQ(FmodValue(c.setter, object),
                      step.reaches && step.op != Op::FailingSet ? applied : valueBefore);
            if (!step.reaches)
                ++elided;
        }
        // No case elides more than two calls, well within the default sample limit of 16. So every
        // elided call should have logged exactly one line.
        const std::vector<std::string> lines = LinesStartingWith("Elided redundant ");
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(elided));
        if (c.elisionLine != nullptr && !lines.empty()) {
            EXPECT_EQ(lines.back(), c.elisionLine);
        }
        EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
    }
}

// A null object is passed on every time and never cached.
TEST_F(AudioElisionTest, ANullObjectIsNeverElided)
{
    for (const AudioSetter setter : {AudioSetter::EventSetVolume, AudioSetter::ChannelSetPaused}) {
        const std::uint32_t value = setter == AudioSetter::ChannelSetPaused ? 1 : kHalf;
        // The value is the same both times, so only the null object keeps the second call from
        // being elided. Both calls reach FMOD and get 37 back.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(standin_game::CallSetter(setter, nullptr, value), 37u); // FMOD's invalid handle
        EXPECT_EQ(FmodCalls(setter), 2u);
    }
    EXPECT_TRUE(LinesStartingWith("Elided redundant ").empty());
}

// Elided calls compose their summary without a runtime line, and the
// summaries share one sample limit.
TEST_F(AudioElisionTest, ElisionLinesShareOneSampleLimitAndReplaceTheRuntimeLine)
{
    // The same as Start, but with runtime logging on and a sample limit of 3 shared by every
    // setter.
    standin::Reset();
    standin_game::Build();
    AudioSwitches switches;
    switches.logRuntime = true;
    switches.logSetterElision = true;
    switches.runtimeSampleLimit = 3;
    ASSERT_TRUE(Install(switches));
    standin::ClearMessageLines();

    const void* event = Handle(0x7000);
    const void* channel = Handle(0x8000);
    // Per setter, the first pass reaches FMOD and logs a runtime line. The two repeats of each are
    // elided, four in all, but only three summaries fit under the limit.
    for (int i = 0; i < 3; ++i) {
        standin_game::CallSetter(AudioSetter::EventSetVolume, event, kHalf);
        standin_game::CallSetter(AudioSetter::ChannelSetPaused, channel, 1);
    }
    // One runtime line per setter: its elided repeats log a summary instead of a runtime line.
    EXPECT_EQ(LinesStartingWith("FMOD::Event setVolume(").size(), 1u);
    EXPECT_EQ(LinesStartingWith("FMOD::Channel setPaused(").size(), 1u);
    // Four elided calls, three summaries: the limit counts all setters together.
    EXPECT_EQ(LinesStartingWith("Elided redundant ").size(), 3u);
    EXPECT_EQ(FmodCalls(AudioSetter::EventSetVolume), 1u);
    EXPECT_EQ(FmodCalls(AudioSetter::ChannelSetPaused), 1u);
}

} // namespace
