#include "freshcoat/audio/setter_caches.h"

#include "freshcoat/core/exclusive_lock.h"

#include <bit>
#include <cstring>

namespace {

// Each cache is an open-addressed table of fixed size with linear probing,
// kept at most half full so every probe ends at an empty slot. It lives in
// static storage: keeping values never allocates, on any thread.
constexpr unsigned kSlotCount = 2 * kSetterCacheCapacity;
static_assert(std::has_single_bit(kSlotCount));
constexpr unsigned kSlotMask = kSlotCount - 1;
constexpr int kHashShift = 32 - std::countr_zero(kSlotCount);

struct Slot {
    const void* object; // null: empty
    std::uint32_t bits;
};

struct Cache {
    Slot slots[kSlotCount];
    unsigned count;
};

SRWLOCK cacheLock = SRWLOCK_INIT;
Cache caches[4];
// Calls in flight, newest first; nodes live in the replacements' frames.
InFlightCall* inFlight = nullptr;

Cache& CacheOf(unsigned cacheBit)
{
    return caches[std::countr_zero(cacheBit)];
}

// Objects are heap addresses that share their low bits; a multiplicative
// hash spreads them over the table.
unsigned Home(const void* object)
{
    const auto value = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object));
    return (value * 0x9E3779B1u) >> kHashShift;
}

Slot* Find(Cache& cache, const void* object)
{
    for (unsigned i = Home(object);; i = (i + 1) & kSlotMask) {
        if (cache.slots[i].object == object)
            return &cache.slots[i];
        if (cache.slots[i].object == nullptr)
            return nullptr;
    }
}

void Clear(Cache& cache)
{
    std::memset(cache.slots, 0, sizeof cache.slots);
    cache.count = 0;
}

void Store(Cache& cache, const void* object, std::uint32_t bits)
{
    unsigned i = Home(object);
    for (; cache.slots[i].object != nullptr; i = (i + 1) & kSlotMask) {
        if (cache.slots[i].object == object) {
            cache.slots[i].bits = bits;
            return;
        }
    }
    if (cache.count == kSetterCacheCapacity) {
        Clear(cache);
        i = Home(object);
    }
    cache.slots[i] = Slot{object, bits};
    ++cache.count;
}

// Removal shifts later entries of the probe run back into the hole, so no
// tombstones accumulate and lookups stay short.
void Erase(Cache& cache, const void* object)
{
    unsigned hole = Home(object);
    for (;; hole = (hole + 1) & kSlotMask) {
        if (cache.slots[hole].object == nullptr)
            return;
        if (cache.slots[hole].object == object)
            break;
    }
    for (unsigned next = (hole + 1) & kSlotMask; cache.slots[next].object != nullptr;
         next = (next + 1) & kSlotMask) {
        const unsigned home = Home(cache.slots[next].object);
        // The entry may fill the hole unless its home lies cyclically in
        // (hole, next]: then the hole is before where its probe starts.
        const bool homeAfterHole =
            hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!homeAfterHole) {
            cache.slots[hole] = cache.slots[next];
            hole = next;
        }
    }
    cache.slots[hole] = Slot{nullptr, 0};
    --cache.count;
}

void EraseFrom(unsigned cacheMask, const void* object)
{
    for (unsigned bit = 1; bit <= cacheMask; bit <<= 1) {
        if (cacheMask & bit)
            Erase(CacheOf(bit), object);
    }
}

bool Overlaps(const InFlightCall& call, const void* object, unsigned cacheMask)
{
    return call.object == object && (call.caches & cacheMask) != 0;
}

bool AnyOverlapping(const void* object, unsigned cacheMask)
{
    for (const InFlightCall* other = inFlight; other != nullptr; other = other->next) {
        if (Overlaps(*other, object, cacheMask))
            return true;
    }
    return false;
}

// Marks every call in flight, other than `self`, that shares the object and
// a cache; answers whether there was one.
bool TaintOverlapping(const InFlightCall* self, const void* object, unsigned cacheMask)
{
    bool found = false;
    for (InFlightCall* other = inFlight; other != nullptr; other = other->next) {
        if (other != self && Overlaps(*other, object, cacheMask)) {
            other->tainted = true;
            found = true;
        }
    }
    return found;
}

void Track(InFlightCall& call, const void* object, unsigned cacheMask)
{
    call.object = object;
    call.caches = cacheMask;
    call.tainted = TaintOverlapping(&call, object, cacheMask);
    call.previous = nullptr;
    call.next = inFlight;
    if (inFlight != nullptr)
        inFlight->previous = &call;
    inFlight = &call;
}

void Untrack(InFlightCall& call)
{
    if (call.previous != nullptr)
        call.previous->next = call.next;
    else
        inFlight = call.next;
    if (call.next != nullptr)
        call.next->previous = call.previous;
    call.previous = call.next = nullptr;
    TaintOverlapping(&call, call.object, call.caches);
}

} // namespace

void ClearSetterCaches()
{
    ExclusiveLock lock(cacheLock);
    for (Cache& cache : caches)
        Clear(cache);
}

bool BeginSet(InFlightCall& call, SetterCache cache, const void* object, std::uint32_t bits,
              bool mayElide)
{
    ExclusiveLock lock(cacheLock);
    // While another call that may change this value is inside FMOD, the
    // cached value says nothing about what FMOD will hold.
    if (mayElide && !AnyOverlapping(object, cache)) {
        const Slot* slot = Find(CacheOf(cache), object);
        if (slot != nullptr && slot->bits == bits)
            return true;
    }
    Track(call, object, cache);
    return false;
}

void EndSet(InFlightCall& call, SetterCache cache, std::uint32_t bits, int result)
{
    ExclusiveLock lock(cacheLock);
    Untrack(call);
    // A set that another set, start, stop or play of the object overlapped
    // may have been applied before or after it: FMOD's value is unknown, so
    // the object stays uncached. A failed set leaves it uncached too, so an
    // older equal entry cannot hide the next attempt.
    if (!call.tainted && result == 0)
        Store(CacheOf(cache), call.object, bits);
    else
        Erase(CacheOf(cache), call.object);
}

void BeginReset(InFlightCall& call, unsigned caches, const void* object, bool dropNow)
{
    ExclusiveLock lock(cacheLock);
    Track(call, object, caches);
    if (dropNow)
        EraseFrom(caches, object);
}

void EndReset(InFlightCall& call, bool dropEntries)
{
    ExclusiveLock lock(cacheLock);
    Untrack(call);
    if (dropEntries)
        EraseFrom(call.caches, call.object);
}

void ForgetNewChannel(const void* channel)
{
    ExclusiveLock lock(cacheLock);
    // The channel is known only now that playSound returned; sets of it
    // that went to FMOD meanwhile may have reached the channel before FMOD
    // reset it.
    TaintOverlapping(nullptr, channel, kChannelCaches);
    EraseFrom(kChannelCaches, channel);
}
