// The last value each object holds from its last successful set, per
// elided setter, and the tracking of calls in flight that keeps a cached
// value from outliving what FMOD holds. Guarded by one lock, the cache
// lock, which is never held across a call into FMOD.
#pragma once

#include <cstdint>

// Empties the four caches under the cache lock (the audio installer).
void ClearSetterCaches();

// The four caches, as bits of a mask: a call in flight names the caches
// whose value for its object it may change.
enum SetterCache : unsigned {
    kEventVolumeCache = 1u << 0,
    kEventPitchCache = 1u << 1,
    kChannelPausedCache = 1u << 2,
    kChannelVolumeCache = 1u << 3,
};
constexpr unsigned kEventCaches = kEventVolumeCache | kEventPitchCache;
constexpr unsigned kChannelCaches = kChannelPausedCache | kChannelVolumeCache;

// Objects each cache holds at most. Entries of channels that end by
// themselves are never removed by a stop; a full cache that meets a new
// object is emptied, which only costs elisions.
constexpr unsigned kSetterCacheCapacity = 4096;

// A call of one object that is inside FMOD (or on its way there): a set of
// one cache, or a start or stop of the object, which touches several. It
// lives in the replacement's own stack frame and is linked into the cache
// lock's list from before the FMOD call until after it, so tracking calls
// allocates nothing.
struct InFlightCall {
    const void* object = nullptr;
    unsigned caches = 0;
    // Another call of the object with a shared cache overlapped this one:
    // what this call saw or did may no longer be what FMOD holds.
    bool tainted = false;
    InFlightCall* previous = nullptr;
    InFlightCall* next = nullptr;
};

// A set of `object` (not null) in `cache` with the value `bits`, about to
// go to FMOD. When `mayElide` and the cache holds exactly `bits` for the
// object, and no call that could change that value is in flight, answers
// true and tracks nothing: the set is redundant. Otherwise starts tracking
// `call` and answers false; the caller then calls FMOD and EndSet.
bool BeginSet(InFlightCall& call, SetterCache cache, const void* object, std::uint32_t bits,
              bool mayElide);
// The set tracked by `call` came back with `result`: stores `bits` when it
// succeeded and nothing overlapped it; otherwise drops the object from the
// cache, so the next set of the object reaches FMOD.
void EndSet(InFlightCall& call, SetterCache cache, std::uint32_t bits, int result);

// A start or stop of `object` (not null) that puts its values back to
// FMOD's defaults. `dropNow` removes the object from `caches` at once (the
// event start does so before its FMOD call, whatever the outcome).
void BeginReset(InFlightCall& call, unsigned caches, const void* object, bool dropNow);
// Ends it; `dropEntries` removes the object from the call's caches (after
// a successful stop).
void EndReset(InFlightCall& call, bool dropEntries);

// A channel that playSound handed out: from now on it is a new channel,
// whatever an earlier one at the same address held. Removes it from both
// channel caches, and sets of it still in flight will not store.
void ForgetNewChannel(const void* channel);
