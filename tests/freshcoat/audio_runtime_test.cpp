// The runtime replacements' lines, called through the game's import
// entries: every method's text, the per-method sample limit, and that with
// logging off no replacement allocates.
#include "tests/freshcoat/allocation_counting.h"
#include "tests/freshcoat/audio_elision_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace audio_test;
using namespace elision_test;

// Formats a pointer as eight uppercase hex digits, the form the composed lines use, so expected
// lines can be built from real addresses; the cast to unsigned keeps only the bits an unsigned
// holds, which keeps the text within the 16-char buffer.
std::string PointerText(const void* pointer)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pointer)));
    return text;
}

// The default System object from standin_fmod, passed as the object argument of every System-level
// entry so the replacement forwards to it.
FMOD::System* System()
{
    return static_cast<FMOD::System*>(standin_fmod::DefaultSystem());
}

// Fixed handle values let the expected lines spell the objects as literal hex: kSound as 00005100,
// kChannel as 00006100 and kEvent as 00007100.
FMOD::Sound* const kSound = Handle<FMOD::Sound>(0x5100);
FMOD::Channel* const kChannel = Handle<FMOD::Channel>(0x6100);
FMOD::Event* const kEvent = Handle<FMOD::Event>(0x7100);

// Each test starts with runtime logging on and a per-method sample limit of 16; tests that need
// other switches call Start again.
class AudioRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override { Start(true, 16); }

    // The order matters: Reset drops all earlier state, Build recreates the game's image, and
    // Install patches its import entries with these switches. Lines are cleared last so that lines
    // written during install never count. Calling Start again mid-test reinstalls, which also
    // restarts the per-method counters, as the sample-limit test relies on.
    void Start(bool logRuntime, std::uint32_t limit)
    {
        standin::Reset();
        standin_game::Build();
        AudioSwitches switches;
        switches.logRuntime = logRuntime;
        switches.runtimeSampleLimit = limit;
        ASSERT_TRUE(Install(switches));
        standin::ClearMessageLines();
    }
};

// Each case's lambda makes the call and builds the expected text from the result the call actually
// returned, so the check is on how the line is composed and not on FMOD's result value.
struct LineCase {
    const char* what;
    // Makes the call and gives the line it should compose (without stack).
    std::function<std::string()> call;
};

TEST_F(AudioRuntimeTest, EveryMethodComposesItsLineWithTheStack)
{
    // Static storage lets the arrays' addresses be captured once and printed with PointerText;
    // only their addresses reach the lines, never their contents.
    static char name[] = "music/theme.ogg";
    static unsigned char memory[16] = {1, 2, 3};
    static unsigned char exinfo[64] = {};
    static FMOD_VECTOR vectors[4] = {};
    // The 64 zero bytes are only passed through as exinfo; every create line shows this address.
    auto info = reinterpret_cast<FMOD_CREATESOUNDEXINFO*>(exinfo);
    const std::string ex = PointerText(exinfo);
    const std::string v0 = PointerText(&vectors[0]), v1 = PointerText(&vectors[1]),
                      v2 = PointerText(&vectors[2]), v3 = PointerText(&vectors[3]);
    const std::string mem = PointerText(memory);

    // The sound queued here is what FMOD hands out next, so with an out pointer the line shows
    // sound=00005100; without one the local stays null and the line shows sound=00000000. The
    // result is printed as a decimal number.
    auto create = [&](FmodMethod method, const char* n, FMOD_MODE mode, bool out) {
        standin_fmod::QueueSounds({kSound});
        FMOD::Sound* sound = nullptr;
        const FMOD_RESULT r = GameEntry<CreateSoundFn>(method)(System(), n, mode, info,
                                                                out ? &sound : nullptr);
        return std::to_string(r) + ", sound=" + PointerText(sound);
    };
    // Same pattern as create: the queued kChannel appears as channel=00006100 only when an out
    // pointer is passed.
    auto play = [&](FMOD_CHANNELINDEX index, bool out) {
        standin_fmod::QueueChannels({kChannel});
        FMOD::Channel* channel = nullptr;
        const FMOD_RESULT r = GameEntry<PlaySoundFn>(FmodMethod::PlaySound)(
            System(), index, kSound, true, out ? &channel : nullptr);
        return std::to_string(r) + ", channel=" + PointerText(channel);
    };

    const LineCase cases[] = {
        {"createStream with a file name",
         [&] {
             // With a file name and mode 0x80 the name is printed as text.
             return "FMOD createStream(name=music/theme.ogg, mode=0x80, exinfo=" + ex +
                    ") -> result=" + create(FmodMethod::CreateStream, name, 0x80, true);
         }},
        {"createSound without a name",
         [&] {
             // A null name is printed as <null> rather than being read.
             return "FMOD createSound(name=<null>, mode=0x0, exinfo=" + ex + ") -> result=" +
                    create(FmodMethod::CreateSound, nullptr, 0, true);
         }},
        {"createSound from memory: the name is a pointer",
         [&] {
             // With mode 0x802 the name is printed as the memory buffer's pointer, not read as
             // text; the two cases below check the same for modes 0x10000000 and 0x400.
             return "FMOD createSound(name=" + mem + ", mode=0x802, exinfo=" + ex +
                    ") -> result=" +
                    create(FmodMethod::CreateSound, reinterpret_cast<char*>(memory), 0x802, true);
         }},
        {"createStream from memory in place",
         [&] {
             return "FMOD createStream(name=" + mem + ", mode=0x10000000, exinfo=" + ex +
                    ") -> result=" +
                    create(FmodMethod::CreateStream, reinterpret_cast<char*>(memory), 0x10000000,
                           true);
         }},
        {"createStream of user data",
         [&] {
             return "FMOD createStream(name=" + mem + ", mode=0x400, exinfo=" + ex +
                    ") -> result=" +
                    create(FmodMethod::CreateStream, reinterpret_cast<char*>(memory), 0x400, true);
         }},
        {"createSound without an out pointer",
         [&] {
             return "FMOD createSound(name=music/theme.ogg, mode=0x2, exinfo=" + ex +
                    ") -> result=" + create(FmodMethod::CreateSound, name, 0x2, false);
         }},
        {"playSound on a free channel",
         [&] {
             // The free-channel index is printed as the word free, while an ordinary index such as
             // 3 below is printed as its number.
             return "FMOD playSound(channel_index=free, sound=00005100, paused=1) -> result=" +
                    play(kFmodChannelFree, true);
         }},
        {"playSound without an out pointer",
         [&] {
             return "FMOD playSound(channel_index=3, sound=00005100, paused=1) -> result=" +
                    play(3, false);
         }},
        {"getOpenState",
         [&] {
             // FMOD is made to answer state 2, 55 percent and starving; the locals start at -5, 99
             // and false so the line can only match if it shows what FMOD wrote back. Starving is
             // printed as 1.
             standin_fmod::SetOpenState(2, 55, true);
             FMOD_OPENSTATE state = -5;
             unsigned percent = 99;
             bool starving = false;
             const FMOD_RESULT r = GameEntry<GetOpenStateFn>(FmodMethod::GetOpenState)(
                 kSound, &state, &percent, &starving);
             return "FMOD getOpenState(sound=00005100) -> result=" + std::to_string(r) +
                    ", state=2, buffered=55, starving=1";
         }},
        {"getOpenState without out pointers",
         [&] {
             // With all out pointers null the line still composes, showing state=-1, buffered=0
             // and starving=-1 in place of answers.
             const FMOD_RESULT r = GameEntry<GetOpenStateFn>(FmodMethod::GetOpenState)(
                 kSound, nullptr, nullptr, nullptr);
             return "FMOD getOpenState(sound=00005100) -> result=" + std::to_string(r) +
                    ", state=-1, buffered=0, starving=-1";
         }},
        {"set3DListenerAttributes",
         [&] {
             // The listener vectors are printed by address, so the expected text uses v0..v3 from
             // PointerText.
             const FMOD_RESULT r = GameEntry<Set3DListenerAttributesFn>(
                 FmodMethod::Set3DListenerAttributes)(System(), 1, &vectors[0], &vectors[1],
                                                      &vectors[2], &vectors[3]);
             return "FMOD set3DListenerAttributes(listener=1, pos=" + v0 + ", vel=" + v1 +
                    ", fwd=" + v2 + ", up=" + v3 + ") -> result=" + std::to_string(r);
         }},
        {"Channel stop",
         [&] {
             return "FMOD::Channel stop(channel=00006100) -> result=" +
                    std::to_string(GameEntry<ChannelStopFn>(FmodMethod::ChannelStop)(kChannel));
         }},
        {"Channel stop of no channel",
         [&] {
             // A null channel is still forwarded and logged as 00000000.
             return "FMOD::Channel stop(channel=00000000) -> result=" +
                    std::to_string(GameEntry<ChannelStopFn>(FmodMethod::ChannelStop)(nullptr));
         }},
        {"Channel setPaused",
         [&] {
             return "FMOD::Channel setPaused(channel=00006100, paused=1) -> result=" +
                    std::to_string(
                        GameEntry<ChannelSetPausedFn>(FmodMethod::ChannelSetPaused)(kChannel, true));
         }},
        {"Channel setVolume",
         [&] {
             // Floats are printed with six significant digits: 0.25 and 44100.5 as written, 1e6 as
             // 1e+06 below, and 1/3 as 0.333333 further down.
             return "FMOD::Channel setVolume(channel=00006100, volume=0.25) -> result=" +
                    std::to_string(
                        GameEntry<ChannelSetFloatFn>(FmodMethod::ChannelSetVolume)(kChannel, 0.25f));
         }},
        {"Channel setFrequency",
         [&] {
             return "FMOD::Channel setFrequency(channel=00006100, frequency=44100.5) -> result=" +
                    std::to_string(GameEntry<ChannelSetFloatFn>(FmodMethod::ChannelSetFrequency)(
                        kChannel, 44100.5f));
         }},
        {"Channel set3DMinMaxDistance",
         [&] {
             return "FMOD::Channel set3DMinMaxDistance(channel=00006100, min=0.125, max=1e+06) -> "
                    "result=" +
                    std::to_string(GameEntry<ChannelSet3DMinMaxDistanceFn>(
                        FmodMethod::ChannelSet3DMinMaxDistance)(kChannel, 0.125f, 1e6f));
         }},
        {"Channel set3DAttributes",
         [&] {
             // A null vel is printed as 00000000 while pos shows the first vector's address.
             const FMOD_RESULT r = GameEntry<ChannelSet3DAttributesFn>(
                 FmodMethod::ChannelSet3DAttributes)(kChannel, &vectors[0], nullptr);
             return "FMOD::Channel set3DAttributes(channel=00006100, pos=" + v0 +
                    ", vel=00000000) -> result=" + std::to_string(r);
         }},
        {"Event start",
         [&] {
             return "FMOD::Event start(event=00007100) -> result=" +
                    std::to_string(GameEntry<EventStartFn>(FmodMethod::EventStart)(kEvent));
         }},
        {"Event start that fails",
         [&] {
             // The next EventStart is made to return 36; because the expected text is built from
             // the returned value, the line must carry that failing result.
             standin_fmod::FailNextCalls(standin_fmod::Method::EventStart, 36);
             return "FMOD::Event start(event=00007100) -> result=" +
                    std::to_string(GameEntry<EventStartFn>(FmodMethod::EventStart)(kEvent));
         }},
        {"Event getState",
         [&] {
             // The event state is printed in lowercase hex with a 0x prefix, so 0x1a2b appears as
             // written.
             standin_fmod::SetEventState(0x1a2b);
             FMOD_EVENT_STATE state = 0;
             const FMOD_RESULT r =
                 GameEntry<EventGetStateFn>(FmodMethod::EventGetState)(kEvent, &state);
             return "FMOD::Event getState(event=00007100) -> result=" + std::to_string(r) +
                    ", state=0x1a2b";
         }},
        {"Event getState without an out pointer",
         [&] {
             // Without an out pointer the state shows as 0x0.
             const FMOD_RESULT r =
                 GameEntry<EventGetStateFn>(FmodMethod::EventGetState)(kEvent, nullptr);
             return "FMOD::Event getState(event=00007100) -> result=" + std::to_string(r) +
                    ", state=0x0";
         }},
        {"Event setPaused",
         [&] {
             return "FMOD::Event setPaused(event=00007100, paused=0) -> result=" +
                    std::to_string(
                        GameEntry<EventSetBoolFn>(FmodMethod::EventSetPaused)(kEvent, false));
         }},
        {"Event setVolume",
         [&] {
             return "FMOD::Event setVolume(event=00007100, volume=0.333333) -> result=" +
                    std::to_string(GameEntry<EventSetFloatFn>(FmodMethod::EventSetVolume)(
                        kEvent, 1.0f / 3.0f));
         }},
        {"Event setPitch",
         [&] {
             return "FMOD::Event setPitch(event=00007100, pitch=-2.5) -> result=" +
                    std::to_string(
                        GameEntry<EventSetFloatFn>(FmodMethod::EventSetPitch)(kEvent, -2.5f));
         }},
        {"Event stop",
         [&] {
             return "FMOD::Event stop(event=00007100, immediate=1) -> result=" +
                    std::to_string(GameEntry<EventSetBoolFn>(FmodMethod::EventStop)(kEvent, true));
         }},
        {"Event set3DAttributes",
         [&] {
             const FMOD_RESULT r = GameEntry<EventSet3DAttributesFn>(
                 FmodMethod::EventSet3DAttributes)(kEvent, &vectors[0], &vectors[1], &vectors[2]);
             return "FMOD::Event set3DAttributes(event=00007100, pos=" + v0 + ", vel=" + v1 +
                    ", orientation=" + v2 + ") -> result=" + std::to_string(r);
         }},
    };

    // Lines are cleared before each case so the single line found belongs to that call. The text
    // before the stack must match exactly, and ", stack=" must start right where the expected text
    // ends, so the stack is appended after the whole composed line.
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.what);
        standin::ClearMessageLines();
        const std::string expected = c.call();
        const std::vector<std::string> lines = standin::MessageLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(WithoutStack(lines[0]), expected);
        EXPECT_EQ(lines[0].find(", stack="), expected.size()) << lines[0];
    }
}

// Float arguments reach FMOD as the game's bits: -0.0 and a signalling NaN
// (which a pass through the x87 stack would turn quiet) included.
TEST_F(AudioRuntimeTest, FloatsReachFmodBitForBit)
{
    using standin_fmod::Method;
    // These patterns are a negative zero, signalling NaNs of both signs and the smallest
    // subnormal; comparing the recorded raw words avoids float equality, which would fail for NaN.
    for (const std::uint32_t bits : {0x80000000u, 0x7F800001u, 0xFFBFFFFFu, 0x00000001u}) {
        SCOPED_TRACE(bits);
        const float value = std::bit_cast<float>(bits);
        // Clearing the import calls makes each method's recorded calls hold only this iteration's
        // single call.
        standin_game::ClearImportCalls();
        GameEntry<ChannelSetFloatFn>(FmodMethod::ChannelSetVolume)(kChannel, value);
        GameEntry<ChannelSetFloatFn>(FmodMethod::ChannelSetFrequency)(kChannel, value);
        GameEntry<ChannelSet3DMinMaxDistanceFn>(FmodMethod::ChannelSet3DMinMaxDistance)(kChannel,
                                                                                        value, value);
        GameEntry<EventSetFloatFn>(FmodMethod::EventSetVolume)(kEvent, value);
        GameEntry<EventSetFloatFn>(FmodMethod::EventSetPitch)(kEvent, value);
        for (const Method method : {Method::ChannelSetVolume, Method::ChannelSetFrequency,
                                    Method::ChannelSet3DMinMaxDistance, Method::EventSetVolume,
                                    Method::EventSetPitch}) {
            const auto calls = CallsOf(method);
            // Every recorded word after the first is compared, so set3DMinMaxDistance's min and
            // max are both checked.
            ASSERT_EQ(calls.size(), 1u) << standin_fmod::CallName(method);
            for (std::size_t i = 1; i < calls[0].size(); ++i)
                EXPECT_EQ(calls[0][i], bits) << standin_fmod::CallName(method);
        }
        // The pitch stored on the FMOD side for the event must carry the same bits, not only the
        // recorded call.
        EXPECT_EQ(standin_fmod::StateOf(kEvent).pitchBits, bits);
    }
}

// Each method counts its own calls: with a limit of 16 the 17th
// setFrequency composes nothing while Channel::stop still has its own 16;
// a limit of 0 means every call; with logging off the counter stands still.
TEST_F(AudioRuntimeTest, EachMethodHasItsOwnSampleLimit)
{
    // setFrequency and stop run in separate loops so any shared counter would show as a shortfall
    // in the second method's lines.
    auto run = [](int calls) {
        for (int i = 0; i < calls; ++i)
            GameEntry<ChannelSetFloatFn>(FmodMethod::ChannelSetFrequency)(kChannel, 22050.0f);
        for (int i = 0; i < calls; ++i)
            GameEntry<ChannelStopFn>(FmodMethod::ChannelStop)(kChannel);
    };
    // Of the 20 calls per method, calls 17 to 20 compose nothing: 16 lines each.
    run(20);
    EXPECT_EQ(LinesStartingWith("FMOD::Channel setFrequency(").size(), 16u);
    EXPECT_EQ(LinesStartingWith("FMOD::Channel stop(").size(), 16u);

    // Reinstalling restarts the counters; a limit of 0 lets all 20 calls of each method compose a
    // line.
    Start(true, 0);
    run(20);
    EXPECT_EQ(LinesStartingWith("FMOD::Channel setFrequency(").size(), 20u);
    EXPECT_EQ(LinesStartingWith("FMOD::Channel stop(").size(), 20u);

    // With logging off nothing is composed. Turning audioSettings.log_runtime on afterwards takes
    // effect without a reinstall, and the counter ends at 20 after 40 calls, so the first 20 did
    // not advance it; it also counts calls past the limit, since 20 exceeds the 16 lines.
    Start(false, 16);
    run(20);
    EXPECT_TRUE(standin::MessageLines().empty());
    audioSettings.log_runtime = true;
    run(20);
    EXPECT_EQ(LinesStartingWith("FMOD::Channel setFrequency(").size(), 16u);
    EXPECT_EQ(RuntimeLogCounter(FmodMethod::ChannelSetFrequency).load(), 20u);
}

// With logging off the runtime replacements, starts, stops and plays
// allocate nothing, and neither do the setters: their caches are fixed
// tables, so even an object's first set stores without allocating.
TEST_F(AudioRuntimeTest, WithLoggingOffNothingAllocates)
{
    // Static storage lets the capture-free lambda below use these without capturing them.
    static unsigned char exinfo[64] = {};
    static FMOD_VECTOR vector = {};
    auto everyCall = [] {
        // The entries are looked up first: the lookup itself allocates.
        const auto createStream = GameEntry<CreateSoundFn>(FmodMethod::CreateStream);
        const auto createSound = GameEntry<CreateSoundFn>(FmodMethod::CreateSound);
        const auto playSound = GameEntry<PlaySoundFn>(FmodMethod::PlaySound);
        const auto getOpenState = GameEntry<GetOpenStateFn>(FmodMethod::GetOpenState);
        const auto listener =
            GameEntry<Set3DListenerAttributesFn>(FmodMethod::Set3DListenerAttributes);
        const auto setFrequency = GameEntry<ChannelSetFloatFn>(FmodMethod::ChannelSetFrequency);
        const auto minMax =
            GameEntry<ChannelSet3DMinMaxDistanceFn>(FmodMethod::ChannelSet3DMinMaxDistance);
        const auto channel3D =
            GameEntry<ChannelSet3DAttributesFn>(FmodMethod::ChannelSet3DAttributes);
        const auto channelStop = GameEntry<ChannelStopFn>(FmodMethod::ChannelStop);
        const auto start = GameEntry<EventStartFn>(FmodMethod::EventStart);
        const auto getState = GameEntry<EventGetStateFn>(FmodMethod::EventGetState);
        const auto eventPaused = GameEntry<EventSetBoolFn>(FmodMethod::EventSetPaused);
        const auto event3D = GameEntry<EventSet3DAttributesFn>(FmodMethod::EventSet3DAttributes);
        const auto eventStop = GameEntry<EventSetBoolFn>(FmodMethod::EventStop);

        // Only allocations made inside this lambda are counted; the entry lookups above are
        // outside it.
        return freshcoat_test::AllocationsDuring([&] {
            FMOD::Sound* sound = nullptr;
            FMOD::Channel* channel = nullptr;
            FMOD_OPENSTATE state = 0;
            unsigned percent = 0;
            bool starving = false;
            FMOD_EVENT_STATE eventState = 0;
            auto info = reinterpret_cast<FMOD_CREATESOUNDEXINFO*>(exinfo);
            createStream(System(), "a.ogg", 0x80, info, &sound);
            createSound(System(), "b.wav", 0, info, &sound);
            playSound(System(), kFmodChannelFree, sound, false, &channel);
            getOpenState(sound, &state, &percent, &starving);
            listener(System(), 0, &vector, &vector, &vector, &vector);
            setFrequency(kChannel, 22050.0f);
            minMax(kChannel, 1, 2);
            channel3D(kChannel, &vector, &vector);
            start(kEvent);
            getState(kEvent, &eventState);
            eventPaused(kEvent, true);
            event3D(kEvent, &vector, &vector, &vector);
            // First sets, repeats (elided) and new values, from the sites.
            for (int round = 0; round < 3; ++round) {
                // Rounds 0 and 1 send 0.5 (a first set, then a repeat) and round 2 sends 0.75 (a
                // new value); paused goes 1, 1, 0 the same way.
                const std::uint32_t value = round < 2 ? Bits(0.5f) : Bits(0.75f);
                // CallSetter calls through the game's own setter sites, which is where repeated
                // values are elided.
                standin_game::CallSetter(AudioSetter::EventSetVolume, kEvent, value);
                standin_game::CallSetter(AudioSetter::EventSetPitch, kEvent, value);
                standin_game::CallSetter(AudioSetter::ChannelSetVolume, kChannel, value);
                standin_game::CallSetter(AudioSetter::ChannelSetPaused, kChannel,
                                         round < 2 ? 1 : 0);
            }
            channelStop(kChannel);
            eventStop(kEvent, false);
        });
    };

    Start(false, 16);
    EXPECT_EQ(everyCall(), 0);
    // Rounds 0 and 2 reach FMOD and round 1 does not: 2 calls.
    EXPECT_EQ(FmodCalls(AudioSetter::EventSetVolume), 2u); // the repeat was elided

    // The same calls do allocate once their lines are composed.
    Start(true, 16);
    // A nonzero count with logging on shows that the counter does see allocations in this lambda,
    // so the zero above is meaningful.
    EXPECT_GT(everyCall(), 0);
}

} // namespace
