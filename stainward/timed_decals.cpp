// The walk over an object's two decal tables. Progress lives in the two
// counters on the object, so each entry is placed once however often the
// game asks.

#include "stainward/timed_decals.h"

#include "host/stainward.h"

#include <algorithm>
#include <cstdint>

namespace {

using namespace host::stainward;

// The game's memory is read afresh at every use: the game's routines
// called in between may change it.
template <typename T>
T Read(std::uintptr_t address)
{
    return *reinterpret_cast<const volatile T*>(address);
}

template <typename T>
void Write(std::uintptr_t address, T value)
{
    *reinterpret_cast<volatile T*>(address) = value;
}

template <typename Fn>
Fn Routine(std::uintptr_t address)
{
    return reinterpret_cast<Fn>(address);
}

bool GameTakesTheCall()
{
    const std::uintptr_t settings = Read<std::uintptr_t>(kSettingsCell);
    return settings != 0 && Read<std::uint32_t>(settings + kSettingsOwnRoutineWord) != 0;
}

// The row's sequence index, or false when the game has none in range.
bool SequenceIndexOf(void* object, std::int32_t* sequence)
{
    const std::uintptr_t o = reinterpret_cast<std::uintptr_t>(object);
    const std::uintptr_t record = Read<std::uintptr_t>(o + kObjectRecord);
    const std::uintptr_t holder = record != 0 ? Read<std::uintptr_t>(record + kRecordSequenceHolder) : 0;
    // 64-bit, so that a stray value near the top of the range cannot wrap
    // into a valid index.
    std::int64_t value = 0;
    if (holder != 0) {
        value = std::int64_t{Read<std::int32_t>(holder + kHolderSequence)} + kHolderSequenceBase;
    } else {
        void* source = Routine<ObjectFn>(kSequenceSource)(object);
        if (source == nullptr)
            return false;
        value = Routine<IndexFn>(kSequenceIndex)(source);
    }
    if (value < 0 || value >= kSequenceCount)
        return false;
    *sequence = static_cast<std::int32_t>(value);
    return true;
}

// The row's variant index, or false when it is out of range.
bool VariantIndexOf(void* object, std::int32_t* variant)
{
    const std::uintptr_t o = reinterpret_cast<std::uintptr_t>(object);
    std::int32_t value = Routine<IndexFn>(kVariantIndex)(object);
    if (Read<std::uint8_t>(o + kObjectVariantOverridden) != 0)
        value = Read<std::int32_t>(o + kObjectVariantOverride);
    if (Read<std::int32_t>(o + kObjectVariantMode) == kVariantModeForced)
        value = kForcedVariant;
    if (value < 0 || value >= kVariantCount)
        return false;
    *variant = value;
    return true;
}

// Places the row's entries from the object's counter on, while they are
// due; `owner()` gives the owner for each placement.
template <typename Owner>
void PlaceDueEntries(const DecalTable& table, std::uintptr_t block, std::uint32_t row, float now, void* placer,
                     std::uintptr_t placedCounter, Owner owner)
{
    const PlaceDecalFn place = Routine<PlaceDecalFn>(kPlaceDecal);
    for (std::uint32_t i = Read<std::uint32_t>(placedCounter);; ++i) {
        // A row has room for 25 entries. A larger count would make the walk
        // read the next row's entries (after the last row: the count table)
        // and place them as this row's decals, so the walk ends there.
        const std::uint32_t count = std::min(Read<std::uint32_t>(block + table.counts + row * 4), kRowEntries);
        if (i >= count)
            return;
        const std::uintptr_t entry = block + table.entries + (row * kRowEntries + i) * kEntrySize;
        if (Read<float>(entry + kEntryTime) > now)
            return;
        place(placer, owner(), Read<float>(entry + kEntryFirst), Read<float>(entry + kEntrySecond),
              reinterpret_cast<const void*>(entry + kEntryData), 0);
        Write<std::uint32_t>(placedCounter, Read<std::uint32_t>(placedCounter) + 1);
    }
}

} // namespace

__attribute__((thiscall, force_align_arg_pointer)) void PlaceTimedDecals(void* object)
{
    if (GameTakesTheCall()) {
        Routine<OwnTimedDecalsFn>(kOwnTimedDecals)(object);
        return;
    }
    if (object == nullptr)
        return;
    const std::uintptr_t o = reinterpret_cast<std::uintptr_t>(object);

    const std::uintptr_t block = reinterpret_cast<std::uintptr_t>(Routine<ObjectFn>(kTableBlock)(object));
    void* placer = Routine<DecalPlacerFn>(kDecalPlacer)();
    if (block == 0 || placer == nullptr)
        return;

    std::int32_t sequence = 0;
    std::int32_t variant = 0;
    if (!SequenceIndexOf(object, &sequence) || !VariantIndexOf(object, &variant))
        return;

    void* clockOwner = reinterpret_cast<void*>(Read<std::uintptr_t>(o + kObjectClockOwner));
    if (clockOwner == nullptr)
        return;
    const std::uintptr_t clock = reinterpret_cast<std::uintptr_t>(Routine<ObjectFn>(kClockRecord)(clockOwner));
    if (clock == 0)
        return;
    const float now = Read<float>(clock + kClockNow);

    const std::uint32_t row = static_cast<std::uint32_t>(variant + kVariantCount * sequence);
    // Table 1's owner is read again for every placement: the placement
    // routine may replace it.
    PlaceDueEntries(kFirstTable, block, row, now, placer, o + kObjectPlacedFirst,
                    [o] { return reinterpret_cast<void*>(Read<std::uintptr_t>(o + kObjectRecord)); });
    PlaceDueEntries(kSecondTable, block, row, now, placer, o + kObjectPlacedSecond, [object] { return object; });
}
