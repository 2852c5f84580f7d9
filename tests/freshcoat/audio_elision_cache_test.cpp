// The setter caches on their own: the fixed tables against a plain map
// under many stores and removals of colliding objects, the bound, and which
// calls in flight keep a set from being elided or stored.
#include "freshcoat/audio/setter_caches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace {

const void* Object(std::uintptr_t value)
{
    return reinterpret_cast<const void*>(value);
}

// One set as the setters make it: elided when the cache allows it, else
// tracked, "sent to FMOD" with `result`, and ended.
bool Set(SetterCache cache, const void* object, std::uint32_t bits, int result = 0)
{
    InFlightCall call;
    if (BeginSet(call, cache, object, bits, true))
        return true;
    EndSet(call, cache, bits, result);
    return false;
}

// Whether a set of `bits` would be elided. One that is not fails in FMOD,
// which drops the object from the cache.
bool Elides(SetterCache cache, const void* object, std::uint32_t bits)
{
    InFlightCall call;
    if (BeginSet(call, cache, object, bits, true))
        return true;
    EndSet(call, cache, bits, 36);
    return false;
}

class SetterCacheTest : public ::testing::Test {
protected:
    void SetUp() override { ClearSetterCaches(); }
    void TearDown() override { ClearSetterCaches(); }
};

// Stores, overwrites and removals of objects that crowd into few probe runs
// (addresses that differ in high bits only, and neighbours) agree with a
// map at every step; removals that shift entries back must not lose any.
TEST_F(SetterCacheTest, AgreesWithAMapUnderStoresAndRemovals)
{
    std::mt19937 random(12345);
    std::vector<std::uintptr_t> objects;
    for (std::uintptr_t i = 1; i <= 200; ++i) {
        objects.push_back(i * 0x10000);       // same low bits
        objects.push_back(0x5000000 + i * 4); // neighbours
    }
    std::map<std::uintptr_t, std::uint32_t> model;
    for (int step = 0; step < 20000; ++step) {
        const std::uintptr_t object = objects[random() % objects.size()];
        const std::uint32_t bits = random() % 3;
        switch (random() % 4) {
        case 0:
        case 1: {
            const auto it = model.find(object);
            const bool expectElided = it != model.end() && it->second == bits;
            ASSERT_EQ(Set(kEventVolumeCache, Object(object), bits), expectElided) << step;
            model[object] = bits;
            break;
        }
        case 2: // a failed set drops the object
            if (!Set(kEventVolumeCache, Object(object), bits, 36))
                model.erase(object);
            break;
        case 3: { // a successful stop drops it too
            InFlightCall call;
            BeginReset(call, kEventCaches, Object(object), false);
            EndReset(call, true);
            model.erase(object);
            break;
        }
        }
    }
    for (const std::uintptr_t object : objects) {
        const auto it = model.find(object);
        EXPECT_EQ(Elides(kEventVolumeCache, Object(object), it != model.end() ? it->second : 0),
                  it != model.end())
            << object;
    }
}

// Each cache holds kSetterCacheCapacity objects; a new object beyond that
// empties the cache first (only elisions are lost), while new values of
// objects it holds do not.
TEST_F(SetterCacheTest, AFullCacheIsEmptiedByANewObjectOnly)
{
    for (std::uintptr_t i = 1; i <= kSetterCacheCapacity; ++i)
        ASSERT_FALSE(Set(kChannelVolumeCache, Object(i * 8), 7));
    EXPECT_FALSE(Set(kChannelVolumeCache, Object(8), 9)); // an overwrite keeps the rest
    EXPECT_TRUE(Elides(kChannelVolumeCache, Object(8), 9));
    EXPECT_TRUE(Elides(kChannelVolumeCache, Object(kSetterCacheCapacity * 8), 7));
    EXPECT_FALSE(Elides(kChannelPausedCache, Object(16), 0));

    EXPECT_FALSE(Set(kChannelVolumeCache, Object(0xABC000), 7));
    EXPECT_TRUE(Elides(kChannelVolumeCache, Object(0xABC000), 7));
    EXPECT_FALSE(Elides(kChannelVolumeCache, Object(8), 9));
    EXPECT_FALSE(Elides(kChannelVolumeCache, Object(kSetterCacheCapacity * 8), 7));
}

// What a call in flight does to the sets of its object: which caches it
// blocks from eliding and whether a set overlapping it may store.
TEST_F(SetterCacheTest, CallsInFlightBlockTheirObjectsCachesOnly)
{
    const void* event = Object(0x1000);
    const void* other = Object(0x2000);
    ASSERT_FALSE(Set(kEventVolumeCache, event, 5));
    ASSERT_FALSE(Set(kEventPitchCache, event, 6));
    ASSERT_FALSE(Set(kEventVolumeCache, other, 5));

    InFlightCall volumeSet;
    ASSERT_FALSE(BeginSet(volumeSet, kEventVolumeCache, event, 8, true));
    EXPECT_FALSE(Elides(kEventVolumeCache, event, 5)); // the same cache: refused
    EXPECT_TRUE(Elides(kEventPitchCache, event, 6));   // another cache of the object
    EXPECT_TRUE(Elides(kEventVolumeCache, other, 5));  // another object
    // The refused set overlapped the first one, which therefore stores
    // nothing.
    EndSet(volumeSet, kEventVolumeCache, 8, 0);
    EXPECT_FALSE(Elides(kEventVolumeCache, event, 8));
    EXPECT_FALSE(Elides(kEventVolumeCache, event, 5));

    // A stop in flight: both event caches refuse, and a set made meanwhile
    // does not store even after the stop failed.
    ASSERT_FALSE(Set(kEventVolumeCache, event, 5));
    InFlightCall stop;
    BeginReset(stop, kEventCaches, event, false);
    EXPECT_FALSE(Elides(kEventPitchCache, event, 6));
    EXPECT_FALSE(Set(kEventVolumeCache, event, 9));
    EndReset(stop, false);
    EXPECT_FALSE(Elides(kEventVolumeCache, event, 9));

    // A channel handed out by playSound while a set of it was in flight.
    const void* channel = Object(0x3000);
    ASSERT_FALSE(Set(kChannelPausedCache, channel, 1));
    InFlightCall pausedSet;
    ASSERT_FALSE(BeginSet(pausedSet, kChannelPausedCache, channel, 0, true));
    ForgetNewChannel(channel);
    EndSet(pausedSet, kChannelPausedCache, 0, 0);
    EXPECT_FALSE(Elides(kChannelPausedCache, channel, 0));
    EXPECT_FALSE(Elides(kChannelPausedCache, channel, 1));
}

} // namespace
