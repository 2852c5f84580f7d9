// Setter elision while several calls of one object are inside FMOD at once:
// each interleaving made exact with the stand-in's call hook (code run while
// a call is inside FMOD, before it takes effect), then a run of threads on
// shared and distinct objects judged by what FMOD holds at the end.
#include "tests/freshcoat/audio_elision_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace audio_test;
using namespace elision_test;
using standin_fmod::Method;

const std::uint32_t kHalf = Bits(0.5f);
const std::uint32_t kQuarter = Bits(0.25f);
const std::uint32_t kOne = Bits(1.0f);

class AudioElisionConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        ASSERT_TRUE(Install());
    }
    void TearDown() override { standin_fmod::SetCallHook({}); }
};

// Runs `inner` once, while the first call of `method` on `object` is inside
// FMOD.
void WhileInside(Method method, const void* object, std::function<void()> inner)
{
    auto done = std::make_shared<bool>(false);
    standin_fmod::SetCallHook([=](Method called, const std::uint32_t* arguments) {
        if (*done || called != method || arguments[0] != reinterpret_cast<std::uintptr_t>(object))
            return;
        *done = true;
        inner();
    });
}

struct Interleaving {
    const char* what;
    AudioSetter setter;
    Method outerMethod;
    std::function<void(const void*)> outer;
    std::function<void(const void*)> inner;
};

// After each interleaving FMOD holds one value; a set from the site of the
// other one it saw (or of its default) must reach it. Then the cache works
// again.
TEST_F(AudioElisionConcurrencyTest, ASetOvertakenInsideFmodLeavesItsObjectUncached)
{
    auto siteSet = [](AudioSetter setter, std::uint32_t value) {
        return [=](const void* object) { standin_game::CallSetter(setter, object, value); };
    };
    const Interleaving cases[] = {
        {"a set overtaken by another set", AudioSetter::EventSetVolume, Method::EventSetVolume,
         siteSet(AudioSetter::EventSetVolume, kHalf), siteSet(AudioSetter::EventSetVolume, kQuarter)},
        {"a set from elsewhere overtaken by a set from the site", AudioSetter::ChannelSetVolume,
         Method::ChannelSetVolume,
         [](const void* o) { standin_game::CallSetter(AudioSetter::ChannelSetVolume, o, kHalf, false); },
         siteSet(AudioSetter::ChannelSetVolume, kQuarter)},
        {"a set overtaken by a start", AudioSetter::EventSetVolume, Method::EventSetVolume,
         siteSet(AudioSetter::EventSetVolume, kHalf), [](const void* o) { StartEvent(o); }},
        {"a start overtaken by a set", AudioSetter::EventSetPitch, Method::EventStart,
         [](const void* o) { StartEvent(o); }, siteSet(AudioSetter::EventSetPitch, kHalf)},
        {"a set overtaken by an event stop", AudioSetter::EventSetPitch, Method::EventSetPitch,
         siteSet(AudioSetter::EventSetPitch, kHalf), [](const void* o) { StopEvent(o); }},
        {"an event stop overtaken by a set", AudioSetter::EventSetVolume, Method::EventStop,
         [](const void* o) { StopEvent(o); }, siteSet(AudioSetter::EventSetVolume, kHalf)},
        {"a set overtaken by a channel stop", AudioSetter::ChannelSetVolume,
         Method::ChannelSetVolume, siteSet(AudioSetter::ChannelSetVolume, kHalf),
         [](const void* o) { StopChannel(o); }},
        {"a channel stop overtaken by a set", AudioSetter::ChannelSetPaused, Method::ChannelStop,
         [](const void* o) { StopChannel(o); }, siteSet(AudioSetter::ChannelSetPaused, 1)},
        {"a set overtaken by playSound handing its channel out", AudioSetter::ChannelSetPaused,
         Method::ChannelSetPaused, siteSet(AudioSetter::ChannelSetPaused, 1),
         [](const void* o) { PlayOn(o); }},
        {"playSound overtaken by a set of the channel it hands out", AudioSetter::ChannelSetVolume,
         Method::PlaySound, [](const void* o) { PlayOn(o); },
         siteSet(AudioSetter::ChannelSetVolume, kHalf)},
    };

    std::uintptr_t next = 0x10000;
    for (const Interleaving& c : cases) {
        SCOPED_TRACE(c.what);
        const void* object = Handle(next += 0x1000);
        const bool paused = c.setter == AudioSetter::ChannelSetPaused;
        // Cached first with a third value, so a stale entry would show.
        standin_game::CallSetter(c.setter, object, paused ? 0 : kOne);

        // playSound's hook sees the system, not the channel.
        const void* hooked = c.outerMethod == Method::PlaySound ? standin_fmod::DefaultSystem() : object;
        WhileInside(c.outerMethod, hooked, [&] { c.inner(object); });
        c.outer(object);
        standin_fmod::SetCallHook({});

        const std::uint32_t held = FmodValue(c.setter, object);
        const std::uint32_t other = paused ? (held ^ 1u) : (held == kHalf ? kQuarter : kHalf);
        std::size_t before = FmodCalls(c.setter);
        standin_game::CallSetter(c.setter, object, other);
        EXPECT_EQ(FmodCalls(c.setter), before + 1) << "a value FMOD does not hold was elided";
        EXPECT_EQ(FmodValue(c.setter, object), other);
        before = FmodCalls(c.setter);
        standin_game::CallSetter(c.setter, object, other);
        EXPECT_EQ(FmodCalls(c.setter), before) << "cached again afterwards";
    }
    EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
}

// A set from the elision site is not elided while another call that could
// change its value is inside FMOD, even with the very value cached.
TEST_F(AudioElisionConcurrencyTest, NoElisionWhileAnotherCallOfTheObjectIsInsideFmod)
{
    const void* event = Handle(0x4000);
    standin_game::CallSetter(AudioSetter::EventSetVolume, event, kHalf);
    standin_game::CallSetter(AudioSetter::EventSetPitch, event, kHalf);

    std::size_t volumeCalls = 0;
    std::size_t pitchCalls = 0;
    WhileInside(Method::EventSetVolume, event, [&] {
        const std::size_t volume = FmodCalls(AudioSetter::EventSetVolume);
        const std::size_t pitch = FmodCalls(AudioSetter::EventSetPitch);
        standin_game::CallSetter(AudioSetter::EventSetVolume, event, kHalf);
        standin_game::CallSetter(AudioSetter::EventSetPitch, event, kHalf);
        volumeCalls = FmodCalls(AudioSetter::EventSetVolume) - volume;
        pitchCalls = FmodCalls(AudioSetter::EventSetPitch) - pitch;
    });
    standin_game::CallSetter(AudioSetter::EventSetVolume, event, kQuarter, false);
    EXPECT_EQ(volumeCalls, 1u); // refused: a volume set was inside FMOD
    EXPECT_EQ(pitchCalls, 0u);  // another cache of the event: elided
    EXPECT_EQ(FmodValue(AudioSetter::EventSetVolume, event), kQuarter);
}

// Threads setting, starting, stopping and playing shared and distinct
// objects at once. However their calls interleaved, afterwards a set from
// the elision site of any value FMOD does not hold reaches FMOD, for every
// object and setter. (Events and channels are distinct objects, as in the
// game: the stand-in keeps one state per address.)
TEST_F(AudioElisionConcurrencyTest, AfterManyThreadsEveryDifferingValueReachesFmod)
{
    standin_fmod::SetRecording(false);
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 1500;
    constexpr std::uintptr_t kShared[2] = {0x20000, 0x20100};
    constexpr std::uintptr_t kChannelOffset = 0x80; // an object's channel beside its event
    const std::uint32_t values[3] = {kHalf, kQuarter, kOne};
    const AudioSetter setters[4] = {AudioSetter::EventSetVolume, AudioSetter::EventSetPitch,
                                    AudioSetter::ChannelSetPaused, AudioSetter::ChannelSetVolume};
    auto isChannelSetter = [](AudioSetter setter) {
        return setter == AudioSetter::ChannelSetPaused || setter == AudioSetter::ChannelSetVolume;
    };
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(1000 + t);
            while (!go.load())
                std::this_thread::yield();
            const std::uintptr_t own = 0x30000 + 0x100 * t;
            for (int i = 0; i < kCallsPerThread; ++i) {
                const std::uintptr_t event = random() % 3 == 0 ? own : kShared[random() % 2];
                const void* channel = Handle(event + kChannelOffset);
                const unsigned what = random() % 10;
                if (what == 0) {
                    StartEvent(Handle(event));
                } else if (what == 1) {
                    StopEvent(Handle(event));
                } else if (what == 2) {
                    StopChannel(channel);
                } else if (what == 3) {
                    PlayOn(channel);
                } else {
                    const AudioSetter setter = setters[random() % 4];
                    const std::uint32_t value =
                        setter == AudioSetter::ChannelSetPaused ? random() % 2 : values[random() % 3];
                    standin_game::CallSetter(setter,
                                             isChannelSetter(setter) ? channel : Handle(event),
                                             value, random() % 4 != 0);
                }
            }
        });
    }
    go = true;
    for (std::thread& thread : threads)
        thread.join();

    std::vector<std::uintptr_t> events(std::begin(kShared), std::end(kShared));
    for (int t = 0; t < kThreads; ++t)
        events.push_back(0x30000 + 0x100 * t);
    for (const std::uintptr_t event : events) {
        for (const AudioSetter setter : setters) {
            const void* object = Handle(isChannelSetter(setter) ? event + kChannelOffset : event);
            const bool paused = setter == AudioSetter::ChannelSetPaused;
            for (int round = 0; round < 3; ++round) {
                const std::uint32_t held = FmodValue(setter, object);
                const std::uint32_t differing =
                    paused ? (held ^ 1u) : (held == values[round] ? values[(round + 1) % 3] : values[round]);
                standin_game::CallSetter(setter, object, differing);
                EXPECT_EQ(FmodValue(setter, object), differing)
                    << std::hex << object << " setter " << static_cast<int>(setter);
            }
        }
    }
    EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
}

} // namespace
