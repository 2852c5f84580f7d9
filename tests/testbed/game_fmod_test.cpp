// The stand-in FMOD behind the game's fmodex.dll and fmod_event.dll entries,
// called as the game calls it: through the import entry, by a caller that
// checks the stack and EBX, ESI, EDI and EBP afterwards.

#include "testbed/game/standin_fmod.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/testbed/game_call_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using standin_fmod::Method;

// Same truncation as for the Direct3D tests: pointers become the 32-bit stack words the FMOD calls
// take.
std::uint32_t Word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

void* Object(std::uint32_t address)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
}

// Calls `method` through its import entry (looked up under `dll`, the
// method's own DLL when null) with exactly its stack words.
std::uint32_t CallFmod(Method method, const std::vector<std::uint32_t>& arguments, const char* dll = nullptr)
{
    // A null dll uses the method's own DLL. Renamed descriptors pass their new name so the entry
    // is found under it.
    const std::uintptr_t entry = standin_game::ImportEntryAddress(dll ? dll : standin_fmod::DllName(method),
                                                                  standin_fmod::DecoratedName(method));
    EXPECT_NE(entry, 0u) << standin_fmod::CallName(method);
    // Reports the missing entry and returns all ones instead of calling address 0.
    if (entry == 0) return 0xFFFFFFFF;
    const auto outcome = game_call_probe::Call(entry, true, arguments);
    // A stack left at 0 means the callee removed exactly the words pushed, as a stdcall routine
    // must.
    EXPECT_EQ(outcome.stackLeft, 0) << standin_fmod::CallName(method);
    return outcome.result;
}

// Fill pattern for out cells: a cell still holding it was not written.
constexpr std::uint32_t kUntouched = 0xA5A5A5A5;
constexpr std::uint32_t kFailure = 28;
constexpr std::uint32_t kInvalidHandle = 37;

// Build in TearDown clears the scripted results, queues, hooks and recording switch a test left
// behind.
class GameFmod : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
    void TearDown() override { standin_game::Build(); }
};

// Out-values: each method's written cells on success, and nothing written
// when the call fails, when the object is null or when the out pointers are.
TEST_F(GameFmod, OutValuesAreWrittenOnlyBySuccessfulCallsThroughNonNullPointers)
{
    // Four words that the out pointers aim at; a method with fewer out values leaves the rest at
    // kUntouched.
    struct Cells {
        std::uint32_t word[4];
    };
    struct Case {
        Method method;
        std::function<void()> script;
        // The call's stack words, out pointers aimed at `cells` (or null).
        std::function<std::vector<std::uint32_t>(Cells* cells)> arguments;
        std::vector<std::uint32_t> written;   // the four cells after a successful call
    };
    const std::uint32_t system = Word(standin_fmod::DefaultSystem());
    const std::uint32_t sound = 0x05A0D000;
    const std::uint32_t event = 0x0E7E0000;
    static const char kName[] = "music/title.ogg";
    // Gives the address of cell i, or 0 when no cells are given. The same argument builder thus
    // makes both the aimed and the all-null calls.
    const auto at = [](Cells* cells, int i) { return cells ? Word(&cells->word[i]) : 0u; };
    const Case cases[] = {
        {Method::GetDriverCaps,
         [] { standin_fmod::SetDriverCaps({0x4, 8000, 96000, 2}); },
         [&](Cells* c) { return std::vector<std::uint32_t>{system, 0, at(c, 0), at(c, 1), at(c, 2), at(c, 3)}; },
         {0x4, 8000, 96000, 2}},
        {Method::GetVersion,
         [] { standin_fmod::SetVersion(0x00044207); },
         [&](Cells* c) { return std::vector<std::uint32_t>{system, at(c, 0)}; },
         {0x00044207, kUntouched, kUntouched, kUntouched}},
        {Method::CreateStream,
         [] { standin_fmod::QueueSounds({Object(0x05D00010)}); },
         [&](Cells* c) { return std::vector<std::uint32_t>{system, Word(kName), 0x80, 0, at(c, 0)}; },
         {0x05D00010, kUntouched, kUntouched, kUntouched}},
        {Method::CreateSound,
         [] { standin_fmod::QueueSounds({Object(0x05D00020)}); },
         [&](Cells* c) { return std::vector<std::uint32_t>{system, Word(kName), 0x800, 0, at(c, 0)}; },
         {0x05D00020, kUntouched, kUntouched, kUntouched}},
        {Method::PlaySound,
         [] { standin_fmod::QueueChannels({Object(0x0C4A0040)}); },
         [&](Cells* c) { return std::vector<std::uint32_t>{system, 0xFFFFFFFF, sound, 0, at(c, 0)}; },
         {0x0C4A0040, kUntouched, kUntouched, kUntouched}},
        // starving is a bool: one byte.
        {Method::GetOpenState,
         [] { standin_fmod::SetOpenState(2, 57, true); },
         [&](Cells* c) { return std::vector<std::uint32_t>{sound, at(c, 0), at(c, 1), at(c, 2)}; },
         {2, 57, 0xA5A5A501, kUntouched}},
        {Method::EventGetState,
         [] { standin_fmod::SetEventState(0x11); },
         [&](Cells* c) { return std::vector<std::uint32_t>{event, at(c, 0)}; },
         {0x11, kUntouched, kUntouched, kUntouched}},
    };
    // What all four cells must still hold when nothing may be written.
    const std::vector<std::uint32_t> untouched(4, kUntouched);
    for (const Case& c : cases) {
        SCOPED_TRACE(standin_fmod::CallName(c.method));
        // Out pointers aimed at fresh cells or null; the object as scripted or null.
        const auto run = [&](bool aimed, bool nullObject) {
            Cells cells;
            std::fill(std::begin(cells.word), std::end(cells.word), kUntouched);
            standin_game::Build();
            c.script();
            std::vector<std::uint32_t> arguments = c.arguments(aimed ? &cells : nullptr);
            // The first word is the object in every case (system, sound or event), so zeroing it
            // gives a null-object call.
            if (nullObject) arguments[0] = 0;
            const std::uint32_t result = CallFmod(c.method, arguments);
            return std::make_pair(result, std::vector<std::uint32_t>(std::begin(cells.word), std::end(cells.word)));
        };

        auto [result, cells] = run(true, false);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(cells, c.written);

        // Null out pointers are skipped, not treated as errors: the call still answers 0.
        std::tie(result, cells) = run(false, false);   // every out pointer null
        EXPECT_EQ(result, 0u);

        // Done inline because FailNextCalls must follow the script, which follows the Build that
        // would clear it.
        standin_game::Build();
        Cells failed;
        std::fill(std::begin(failed.word), std::end(failed.word), kUntouched);
        c.script();
        standin_fmod::FailNextCalls(c.method, static_cast<std::int32_t>(kFailure));
        EXPECT_EQ(CallFmod(c.method, c.arguments(&failed)), kFailure);
        EXPECT_EQ(std::vector<std::uint32_t>(std::begin(failed.word), std::end(failed.word)), untouched);

        // A null object fails with kInvalidHandle before anything is written, even with the out
        // pointers aimed at real cells.
        std::tie(result, cells) = run(true, true);   // null object
        EXPECT_EQ(result, kInvalidHandle);
        EXPECT_EQ(cells, untouched);
    }
}

// The game's own calls never pass them, but a caller's stray small
// integer must not bring the test bed down: out pointers into the first
// 64 KB, which Windows never maps, count as null.
TEST_F(GameFmod, OutPointersIntoTheUnmappedFirst64KbAreLeftAlone)
{
    // Every out pointer here is below 0x10000. Each call answers 0 and writes nothing, and the
    // test process survives.
    const std::uint32_t s = Word(standin_fmod::DefaultSystem());
    EXPECT_EQ(CallFmod(Method::GetDriverCaps, {s, 0, 0x10, 0x14, 0x18, 0xFFFC}), 0u);
    EXPECT_EQ(CallFmod(Method::GetVersion, {s, 0x4}), 0u);
    EXPECT_EQ(CallFmod(Method::CreateStream, {s, 0, 0, 0, 0x8}), 0u);
    EXPECT_EQ(CallFmod(Method::PlaySound, {s, 0xFFFFFFFF, 0x05D00010, 0, 0xC}), 0u);
    EXPECT_EQ(CallFmod(Method::GetOpenState, {0x05D00010, 0x10, 0x14, 0x18}), 0u);
    EXPECT_EQ(CallFmod(Method::EventGetState, {0x0E7E0000, 0x1C}), 0u);
    // All six calls are still recorded as import calls.
    EXPECT_EQ(standin_game::ImportCalls().size(), 6u);
}

// What a sound or channel handed out is: queued ones first, in order, then
// fresh ones that are distinct, non-null and not the system.
TEST_F(GameFmod, HandsOutQueuedHandlesThenFreshDistinctOnes)
{
    const std::uint32_t system = Word(standin_fmod::DefaultSystem());
    ASSERT_NE(system, 0u);
    standin_fmod::QueueSounds({Object(0x05D00010), Object(0x05D00020)});
    standin_fmod::QueueChannels({Object(0x0C4A0040)});
    // A create with nowhere to put its sound hands out nothing.
    ASSERT_EQ(CallFmod(Method::CreateStream, {system, 0, 0, 0, 0}), 0u);
    std::vector<std::uint32_t> sounds;
    std::vector<std::uint32_t> channels;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t sound = 0;
        // Streams and sounds alternate but draw on one queue, so the CreateSound at i = 1 gets the
        // second queued sound.
        ASSERT_EQ(CallFmod(i % 2 ? Method::CreateSound : Method::CreateStream, {system, 0, 0, 0, Word(&sound)}), 0u);
        sounds.push_back(sound);
        std::uint32_t channel = 0;
        ASSERT_EQ(CallFmod(Method::PlaySound, {system, 0xFFFFFFFF, sound, 0, Word(&channel)}), 0u);
        channels.push_back(channel);
    }
    EXPECT_EQ(sounds[0], 0x05D00010u);
    EXPECT_EQ(sounds[1], 0x05D00020u);
    EXPECT_EQ(channels[0], 0x0C4A0040u);
    std::set<std::uint32_t> all(sounds.begin(), sounds.end());
    all.insert(channels.begin(), channels.end());
    all.insert(system);
    // Four sounds, four channels and the system give 9 distinct values only if no fresh handle
    // repeats or equals the system.
    EXPECT_EQ(all.size(), 9u);
    EXPECT_EQ(all.count(0), 0u);
}

TEST_F(GameFmod, SystemSettersUpdateTheirSystemsStateUnlessTheyFail)
{
    void* system = standin_fmod::DefaultSystem();
    // An address that was never created as a system still gets its own state, separate from the
    // default system's.
    void* other = Object(0x05E50000);
    const std::uint32_t s = Word(system);
    EXPECT_EQ(CallFmod(Method::SetSpeakerMode, {s, 3}), 0u);
    EXPECT_EQ(CallFmod(Method::SetDSPBufferSize, {s, 512, 4}), 0u);
    EXPECT_EQ(CallFmod(Method::SetSoftwareFormat, {s, 48000, 2, 0, 6, 1}), 0u);
    EXPECT_EQ(CallFmod(Method::SetSoftwareChannels, {s, 64}), 0u);
    EXPECT_EQ(CallFmod(Method::SetSpeakerMode, {Word(other), 5}), 0u);

    // A method result stays in force for every later call of that method, unlike FailNextCalls.
    standin_fmod::SetMethodResult(Method::SetSpeakerMode, static_cast<std::int32_t>(kFailure));
    standin_fmod::SetMethodResult(Method::SetDSPBufferSize, static_cast<std::int32_t>(kFailure));
    standin_fmod::SetMethodResult(Method::SetSoftwareFormat, static_cast<std::int32_t>(kFailure));
    standin_fmod::SetMethodResult(Method::SetSoftwareChannels, static_cast<std::int32_t>(kFailure));
    EXPECT_EQ(CallFmod(Method::SetSpeakerMode, {s, 1}), kFailure);
    EXPECT_EQ(CallFmod(Method::SetDSPBufferSize, {s, 1024, 10}), kFailure);
    EXPECT_EQ(CallFmod(Method::SetSoftwareFormat, {s, 22050, 2, 0, 6, 1}), kFailure);
    EXPECT_EQ(CallFmod(Method::SetSoftwareChannels, {s, 32}), kFailure);

    // Each field still holds the first, successful value, so the failed calls changed nothing.
    const standin_fmod::SystemState state = standin_fmod::StateOfSystem(system);
    EXPECT_EQ(state.speakerMode, 3);
    EXPECT_EQ(state.dspBufferLength, 512u);
    EXPECT_EQ(state.dspBufferCount, 4);
    EXPECT_EQ(state.sampleRate, 48000);
    EXPECT_EQ(state.softwareChannels, 64);
    EXPECT_EQ(standin_fmod::StateOfSystem(other).speakerMode, 5);
    // Only the speaker mode was set on the other system; its sample rate stays at 0, so the
    // systems share no state.
    EXPECT_EQ(standin_fmod::StateOfSystem(other).sampleRate, 0);
}

// Sets take the pushed word as it came (floats bit for bit, bools by their
// low byte), count, and are undone by start, stop and play.
TEST_F(GameFmod, SettersApplyToTheirObjectAndStartStopAndPlayResetIt)
{
    // -0.0 and a signalling NaN are compared as raw words below; a set that kept a float value
    // instead of the bits would not reproduce them.
    constexpr std::uint32_t kNegativeZero = 0x80000000;
    constexpr std::uint32_t kSignallingNan = 0x7F800001;
    constexpr std::uint32_t kOne = 0x3F800000;
    const std::uint32_t system = Word(standin_fmod::DefaultSystem());
    struct Case {
        const char* what;
        Method set;
        std::uint32_t value;
        // Pointer to the state field the set writes; null selects the paused flag instead.
        std::uint32_t standin_fmod::ObjectState::*floatField;   // null: the paused flag
        bool paused;
        Method reset;   // PlaySound: the object is the channel it hands out again
    };
    using State = standin_fmod::ObjectState;
    constexpr auto kVolume = &State::volumeBits;
    const Case cases[] = {
        {"channel volume -0.0, stop", Method::ChannelSetVolume, kNegativeZero, kVolume, false, Method::ChannelStop},
        {"channel volume NaN, play", Method::ChannelSetVolume, kSignallingNan, kVolume, false, Method::PlaySound},
        {"event volume NaN, start", Method::EventSetVolume, kSignallingNan, kVolume, false, Method::EventStart},
        {"event pitch -0.0, stop", Method::EventSetPitch, kNegativeZero, &State::pitchBits, false, Method::EventStop},
        {"channel paused, junk above 1", Method::ChannelSetPaused, 0xCCCCCC01, nullptr, true, Method::ChannelStop},
        {"channel paused, junk above 0", Method::ChannelSetPaused, 0xCCCCCC00, nullptr, false, Method::PlaySound},
        {"event paused, junk above 1", Method::EventSetPaused, 0x00FF0001, nullptr, true, Method::EventStart},
        {"event paused, junk above 0", Method::EventSetPaused, 0xFFFFFF00, nullptr, false, Method::EventStop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin_game::Build();
        // Every case uses the same address; the Build above gives it fresh state each time.
        void* object = Object(0x0B1E0000);
        const std::uint32_t o = Word(object);
        // Paused first, so a set to "not paused" has something to change.
        if (!c.floatField) {
            ASSERT_EQ(CallFmod(c.set, {o, 1}), 0u);
        }
        ASSERT_EQ(CallFmod(c.set, {o, c.value}), 0u);
        State state = standin_fmod::StateOf(object);
        // The paused cases make two sets, the priming one and the tested one, so two are counted.
        EXPECT_EQ(state.appliedSets, c.floatField ? 1u : 2u);
        if (c.floatField) {
            EXPECT_EQ(state.*c.floatField, c.value);
        } else {
            // Only the low byte decides: 0xCCCCCC01 and 0x00FF0001 pause, while 0xCCCCCC00 and
            // 0xFFFFFF00 do not. The volume stays at its default of 1.0.
            EXPECT_EQ(state.paused, c.paused);
            EXPECT_EQ(state.volumeBits, kOne);
        }

        // A failed set changes nothing.
        standin_fmod::FailNextCalls(c.set, static_cast<std::int32_t>(kFailure));
        // The failing set carries a value that would change the state, 1.0 for a float or the
        // opposite paused flag, so a wrongly applied set would show.
        EXPECT_EQ(CallFmod(c.set, {o, c.floatField ? kOne : (c.paused ? 0u : 1u)}), kFailure);
        const State after = standin_fmod::StateOf(object);
        EXPECT_EQ(after.appliedSets, state.appliedSets);
        EXPECT_EQ(after.volumeBits, state.volumeBits);
        EXPECT_EQ(after.pitchBits, state.pitchBits);
        EXPECT_EQ(after.paused, state.paused);

        // Nor does a failed reset.
        standin_fmod::FailNextCalls(c.reset, static_cast<std::int32_t>(kFailure));
        // For PlaySound the channel handed out must be the object, so it is queued first. The null
        // out pointer below still fails through the scripted result.
        if (c.reset == Method::PlaySound) {
            standin_fmod::QueueChannels({object});
            EXPECT_EQ(CallFmod(c.reset, {system, 0xFFFFFFFF, 0x05D00010, 0, 0}), kFailure);
        } else {
            // EventStop takes a second word, passed as 0; start and channel stop take the object
            // alone.
            EXPECT_EQ(CallFmod(c.reset, c.reset == Method::EventStop ? std::vector<std::uint32_t>{o, 0}
                                                                        : std::vector<std::uint32_t>{o}),
                      kFailure);
        }
        EXPECT_EQ(standin_fmod::StateOf(object).appliedSets, state.appliedSets);

        // The reset itself: playSound hands the queued channel out again
        // (the failed call did not take it).
        std::uint32_t handed = 0;
        if (c.reset == Method::PlaySound)
            EXPECT_EQ(CallFmod(c.reset, {system, 0xFFFFFFFF, 0x05D00010, 0, Word(&handed)}), 0u);
        else
            EXPECT_EQ(CallFmod(c.reset, c.reset == Method::EventStop ? std::vector<std::uint32_t>{o, 0}
                                                                       : std::vector<std::uint32_t>{o}),
                      0u);
        if (c.reset == Method::PlaySound) {
            // Getting the object back shows the failed PlaySound left the queued channel in place.
            EXPECT_EQ(handed, o);
        }
        // A reset returns volume and pitch to 1.0, clears paused and zeroes the applied-set count.
        state = standin_fmod::StateOf(object);
        EXPECT_EQ(state.volumeBits, kOne);
        EXPECT_EQ(state.pitchBits, kOne);
        EXPECT_FALSE(state.paused);
        EXPECT_EQ(state.appliedSets, 0u);
    }
}

TEST_F(GameFmod, PlaySoundStartsItsChannelPausedByTheFlagsLowByte)
{
    const std::uint32_t system = Word(standin_fmod::DefaultSystem());
    void* channel = Object(0x0C4A0080);
    // The channel is queued three times though only two plays follow.
    standin_fmod::QueueChannels({channel, channel, channel});
    // Sets the volume to 0.5 so the play below has something to undo.
    ASSERT_EQ(CallFmod(Method::ChannelSetVolume, {Word(channel), 0x3F000000}), 0u);
    // The fourth word is the paused flag: 0xCCCCCC01 has low byte 1, so the channel starts paused.
    // The play also puts the volume back to 1.0 and clears the set count.
    EXPECT_EQ(CallFmod(Method::PlaySound, {system, 3, 0x05D00010, 0xCCCCCC01, 0}), 0u);   // null out pointer
    standin_fmod::ObjectState state = standin_fmod::StateOf(channel);
    EXPECT_TRUE(state.paused);
    EXPECT_EQ(state.volumeBits, 0x3F800000u);
    EXPECT_EQ(state.appliedSets, 0u);
    // Low byte 0 in 0xFFFFFF00 starts the same channel unpaused.
    EXPECT_EQ(CallFmod(Method::PlaySound, {system, 3, 0x05D00010, 0xFFFFFF00, 0}), 0u);
    EXPECT_FALSE(standin_fmod::StateOf(channel).paused);
}

// Next calls beat the object's result, which beats the method's; other
// methods are not touched, and SetImportResult is the method's result.
TEST_F(GameFmod, ScriptedResultsTakePrecedenceNextCallThenObjectThenMethod)
{
    const std::uint32_t a = 0x0E7E0010;
    const std::uint32_t b = 0x0E7E0020;
    standin_fmod::SetMethodResult(Method::EventSetVolume, 1);
    standin_fmod::SetObjectResult(Method::EventSetVolume, Object(a), 2);
    // The next two calls answer 3 whatever their object. Trace: b→3, a→3, then a→2 from its object
    // result, b→1 from the method result, and a→2 again.
    standin_fmod::FailNextCalls(Method::EventSetVolume, 3, 2);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> calls = {{b, 3}, {a, 3}, {a, 2}, {b, 1}, {a, 2}};
    for (const auto& [object, expected] : calls)
        EXPECT_EQ(CallFmod(Method::EventSetVolume, {object, 0x3F000000}), expected);
    EXPECT_EQ(CallFmod(Method::EventSetPitch, {a, 0x3F000000}), 0u);
    // A null object answers kInvalidHandle despite the method result of 1.
    EXPECT_EQ(CallFmod(Method::EventSetVolume, {0, 0x3F000000}), kInvalidHandle);
    EXPECT_EQ(standin_fmod::StateOf(Object(a)).appliedSets, 1u);   // the pitch alone
    EXPECT_EQ(standin_fmod::StateOf(Object(b)).appliedSets, 0u);

    // An object result of 0 lets a succeed although the method result still fails every other
    // object.
    standin_fmod::SetObjectResult(Method::EventSetVolume, Object(a), 0);
    EXPECT_EQ(CallFmod(Method::EventSetVolume, {a, 0x3F000000}), 0u);
    // SetImportResult replaces the method result, so b answers 19, while a's object result of 0
    // still wins.
    standin_game::SetImportResult("FMOD_EVENT.DLL", standin_fmod::DecoratedName(Method::EventSetVolume), 19);
    EXPECT_EQ(CallFmod(Method::EventSetVolume, {b, 0x3F000000}), 19u);
    EXPECT_EQ(CallFmod(Method::EventSetVolume, {a, 0x3F000000}), 0u);

    // Build clears every level of scripting: both objects answer 0.
    standin_game::Build();
    EXPECT_EQ(CallFmod(Method::EventSetVolume, {a, 0x3F000000}), 0u);
    EXPECT_EQ(CallFmod(Method::EventSetVolume, {b, 0x3F000000}), 0u);
}

// The hook runs inside the call: recorded already, not applied yet; a call
// it makes is answered (and hooked) as any other.
TEST_F(GameFmod, CallHookRunsInsideTheCallAndMayCallFmodAgain)
{
    const std::uint32_t event = 0x0E7E0030;
    struct Seen {
        Method method;
        std::uint32_t value;
        std::size_t records;
        std::uint32_t volumeThen;
    };
    std::vector<Seen> seen;
    bool nested = false;
    // The hook gets the method and the pushed words: the object at [0] and the value at [1].
    standin_fmod::SetCallHook([&](Method method, const std::uint32_t* arguments) {
        seen.push_back({method, arguments[1], standin_game::ImportCallRecords().size(),
                        standin_fmod::StateOf(Object(arguments[0])).volumeBits});
        // The nested call fires the hook too; the flag stops it from nesting without end.
        if (!nested) {
            nested = true;
            EXPECT_EQ(CallFmod(Method::EventSetVolume, {arguments[0], 0x3E800000}), 0u);   // 0.25
        }
    });
    EXPECT_EQ(CallFmod(Method::EventSetVolume, {event, 0x3F000000}), 0u);   // 0.5

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].value, 0x3F000000u);
    // One record at the outer hook's time shows the call is recorded before the hook runs. The
    // volume of 1.0 shows the set is not yet applied.
    EXPECT_EQ(seen[0].records, 1u);
    EXPECT_EQ(seen[0].volumeThen, 0x3F800000u);
    EXPECT_EQ(seen[1].value, 0x3E800000u);
    EXPECT_EQ(seen[1].records, 2u);
    // The outer set takes effect after the nested one it overtook.
    const standin_fmod::ObjectState state = standin_fmod::StateOf(Object(event));
    // 0.5 is left because the outer set is applied after the nested 0.25. Both count.
    EXPECT_EQ(state.volumeBits, 0x3F000000u);
    EXPECT_EQ(state.appliedSets, 2u);
    const auto records = standin_game::ImportCallRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].arguments, (std::vector<std::uint32_t>{event, 0x3F000000}));
    EXPECT_EQ(records[1].arguments, (std::vector<std::uint32_t>{event, 0x3E800000}));

    // A hook's script for the call it is inside counts: results are taken
    // after it ran.
    standin_fmod::SetCallHook([](Method method, const std::uint32_t*) {
        // Scripting a failure from inside the hook affects the very call that fired it.
        standin_fmod::FailNextCalls(method, static_cast<std::int32_t>(kFailure));
    });
    EXPECT_EQ(CallFmod(Method::EventSetVolume, {event, 0x3F400000}), kFailure);
    // An empty hook removes the hook; the same set then succeeds and is applied.
    standin_fmod::SetCallHook({});
    EXPECT_EQ(CallFmod(Method::EventSetVolume, {event, 0x3F400000}), 0u);
    EXPECT_EQ(standin_fmod::StateOf(Object(event)).volumeBits, 0x3F400000u);
}

TEST_F(GameFmod, WithRecordingOffCallsAreAnsweredButNotRecorded)
{
    const std::uint32_t channel = 0x0C4A00C0;
    // With recording off, calls are still answered and applied, but no record is kept.
    standin_fmod::SetRecording(false);
    EXPECT_EQ(CallFmod(Method::ChannelSetVolume, {channel, 0x3F000000}), 0u);
    EXPECT_EQ(CallFmod(Method::ChannelSetFrequency, {channel, 0x47000000}), 0u);
    EXPECT_TRUE(standin_game::ImportCallRecords().empty());
    EXPECT_EQ(standin_fmod::StateOf(Object(channel)).volumeBits, 0x3F000000u);

    standin_fmod::SetRecording(true);
    EXPECT_EQ(CallFmod(Method::ChannelSetFrequency, {channel, 0x47000000}), 0u);
    // Only the call made after recording was switched on is recorded.
    EXPECT_EQ(standin_game::ImportCalls(),
              std::vector<std::string>{standin_fmod::CallName(Method::ChannelSetFrequency)});

    standin_fmod::SetRecording(false);
    // Build switches recording back on, so the call after it is recorded.
    standin_game::Build();
    EXPECT_EQ(CallFmod(Method::ChannelSetFrequency, {channel, 0x47000000}), 0u);
    EXPECT_EQ(standin_game::ImportCalls().size(), 1u);
}

// Descriptors spelled otherwise still lead to the stand-in FMOD; records
// use the new spelling.
TEST_F(GameFmod, RenamedDescriptorsAreStillAnswered)
{
    // Builds the game with its fmodex.dll and fmod_event.dll descriptors spelled differently; the
    // renamed list is the third field.
    standin_game::Build({standin_game::HeaderFault::None,
                         {},
                         {{"fmodex.dll", "fmodex_old.dll"}, {"fmod_event.dll", "Fmod_Event.dll"}}});
    standin_fmod::SetVersion(0x00044010);
    std::uint32_t version = 0;
    const std::uint32_t system = Word(standin_fmod::DefaultSystem());
    EXPECT_EQ(CallFmod(Method::GetVersion, {system, Word(&version)}, "fmodex_old.dll"), 0u);
    EXPECT_EQ(version, 0x00044010u);
    // SetImportResult also takes the renamed DLL name.
    standin_game::SetImportResult("fmodex_old.dll", standin_fmod::DecoratedName(Method::GetVersion), kFailure);
    EXPECT_EQ(CallFmod(Method::GetVersion, {system, Word(&version)}, "fmodex_old.dll"), kFailure);
    EXPECT_EQ(CallFmod(Method::EventSetPitch, {0x0E7E0040, 0x3F000000}, "Fmod_Event.dll"), 0u);
    EXPECT_EQ(standin_fmod::StateOf(Object(0x0E7E0040)).pitchBits, 0x3F000000u);
    const std::string versionCall = std::string("fmodex_old.dll!") + standin_fmod::DecoratedName(Method::GetVersion);
    const std::string pitchCall = std::string("Fmod_Event.dll!") + standin_fmod::DecoratedName(Method::EventSetPitch);
    // Records are named "dll!decorated name" with the new spelling. The failed GetVersion is
    // recorded too, so there are three records.
    EXPECT_EQ(standin_game::ImportCalls(), (std::vector<std::string>{versionCall, versionCall, pitchCall}));
}

TEST_F(GameFmod, BuildGivesAPristineFmod)
{
    // The same address is used as a queued sound and a queued channel, so handing it out after
    // Build would show the queues survived.
    void* channel = Object(0x0C4A0100);
    standin_fmod::SetDriverCaps({0, 1, 2, 1});
    standin_fmod::SetVersion(1);
    standin_fmod::SetOpenState(3, 4, true);
    standin_fmod::SetEventState(5);
    standin_fmod::QueueSounds({channel});
    standin_fmod::QueueChannels({channel});
    standin_fmod::SetMethodResult(Method::GetDriverCaps, 9);
    standin_fmod::SetObjectResult(Method::GetVersion, standin_fmod::DefaultSystem(), 9);
    standin_fmod::FailNextCalls(Method::GetOpenState, 9);
    int hookCalls = 0;
    standin_fmod::SetCallHook([&](Method, const std::uint32_t*) { ++hookCalls; });
    standin_fmod::SetRecording(false);
    ASSERT_EQ(CallFmod(Method::ChannelSetPaused, {Word(channel), 1}), 0u);
    ASSERT_EQ(CallFmod(Method::SetSpeakerMode, {Word(standin_fmod::DefaultSystem()), 1}), 0u);
    // The hook saw both calls while recording was off.
    ASSERT_EQ(hookCalls, 2);

    // Everything scripted above must be gone after this Build.
    standin_game::Build();
    EXPECT_TRUE(standin_fmod::StateOf(channel).paused == false && standin_fmod::StateOf(channel).appliedSets == 0);
    EXPECT_EQ(standin_fmod::StateOfSystem(standin_fmod::DefaultSystem()).speakerMode, 0);
    const std::uint32_t s = Word(standin_fmod::DefaultSystem());
    std::uint32_t caps[4] = {};
    std::uint32_t version = 0;
    std::uint32_t open[3] = {};
    std::uint32_t eventState = 9;
    std::uint32_t sound = 0;
    std::uint32_t played = 0;
    EXPECT_EQ(CallFmod(Method::GetDriverCaps,
                       {s, 0, Word(&caps[0]), Word(&caps[1]), Word(&caps[2]), Word(&caps[3])}),
              0u);
    EXPECT_EQ(CallFmod(Method::GetVersion, {s, Word(&version)}), 0u);
    EXPECT_EQ(CallFmod(Method::GetOpenState, {0x05D00010, Word(&open[0]), Word(&open[1]), Word(&open[2])}), 0u);
    EXPECT_EQ(CallFmod(Method::EventGetState, {0x0E7E0050, Word(&eventState)}), 0u);
    EXPECT_EQ(CallFmod(Method::CreateSound, {s, 0, 0, 0, Word(&sound)}), 0u);
    EXPECT_EQ(CallFmod(Method::PlaySound, {s, 0xFFFFFFFF, sound, 0, Word(&played)}), 0u);
    // The hook was removed: its count stays at 2.
    EXPECT_EQ(hookCalls, 2);
    // Recording is back on: all six calls are recorded.
    EXPECT_EQ(standin_game::ImportCalls().size(), 6u);
    EXPECT_EQ((std::vector<std::uint32_t>(caps, caps + 4)), (std::vector<std::uint32_t>{0x2, 4000, 48000, 3}));
    EXPECT_EQ(version, 0x00044400u);
    EXPECT_EQ(open[0], 0u);   // ready
    EXPECT_EQ(open[2], 0u);   // not starving
    EXPECT_EQ(eventState, 0u);
    // Both the sound and the channel are fresh handles, not the queued address.
    EXPECT_NE(sound, Word(channel));
    EXPECT_NE(played, Word(channel));
    EXPECT_NE(played, 0u);
}

// Calls on several threads at once: every set that was answered OK is
// counted on its object, none is lost.
TEST_F(GameFmod, ConcurrentSetsOnSharedAndDistinctObjectsAreAllCounted)
{
    constexpr int kThreads = 4;
    constexpr int kCalls = 200;
    const std::uint32_t shared = 0x0E7E1000;
    // Only the answers and the per-object state are checked here, not the records.
    standin_fmod::SetRecording(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([=] {
            // Each thread's own object is 0x10 apart: thread 3 uses 0x0E7E2030.
            const std::uint32_t own = 0x0E7E2000 + 0x10 * t;
            for (int i = 0; i < kCalls; ++i) {
                // Even i sets the volume and odd i the pitch, each once on the shared object and
                // once on the thread's own.
                const Method method = i % 2 ? Method::EventSetPitch : Method::EventSetVolume;
                CallFmod(method, {shared, 0x3F000000u + i});
                CallFmod(method, {own, 0x3F000000u + i});
            }
        });
    for (std::thread& thread : threads) thread.join();
    // 4 threads × 200 sets each = 800 on the shared object, so no concurrent set may be lost.
    EXPECT_EQ(standin_fmod::StateOf(Object(shared)).appliedSets, static_cast<std::uint32_t>(kThreads * kCalls));
    for (int t = 0; t < kThreads; ++t) {
        const standin_fmod::ObjectState own = standin_fmod::StateOf(Object(0x0E7E2000 + 0x10 * t));
        EXPECT_EQ(own.appliedSets, static_cast<std::uint32_t>(kCalls));
        // The last volume set is at i = 198 and the last pitch set at i = 199, so the values are
        // 0x3F000000 plus 198 and plus 199.
        EXPECT_EQ(own.volumeBits, 0x3F000000u + kCalls - 2);
        EXPECT_EQ(own.pitchBits, 0x3F000000u + kCalls - 1);
    }
}

} // namespace
