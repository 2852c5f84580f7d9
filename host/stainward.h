// The game's addresses, fields and calling conventions that Stainward uses.
// The game is loaded at its preferred base 0x400000; everything here is
// absolute.
#pragma once

#include <cstdint>

namespace host::stainward {

#define HOST_CDECL __attribute__((cdecl))
#define HOST_THISCALL __attribute__((thiscall))

// ---- The redirected call ---------------------------------------------------------
// Operand of the call through which the game places an object's timed blood
// decals; the object is in ECX and no stack arguments follow.
constexpr std::uintptr_t kTimedDecalsCallOperand = 0x5AD858;

// ---- The game's settings record ----------------------------------------------------
// The cell holds a pointer to a record; a non-zero word at +0xF0 of that
// record means the game's own routine takes the whole call.
constexpr std::uintptr_t kSettingsCell = 0x7604B0;
constexpr std::uint32_t kSettingsOwnRoutineWord = 0xF0;

// ---- Routines ------------------------------------------------------------------------
constexpr std::uintptr_t kOwnTimedDecals = 0x5A9640;  // member of O, ()
constexpr std::uintptr_t kTableBlock = 0x4230FF;      // member of O, () -> decal table block T
constexpr std::uintptr_t kDecalPlacer = 0x5B8D00;     // plain, () -> receiver P of the placements
constexpr std::uintptr_t kSequenceSource = 0x4F66C0;  // member of O, () -> X
constexpr std::uintptr_t kSequenceIndex = 0x527320;   // member of X, () -> sequence index
constexpr std::uintptr_t kVariantIndex = 0x599840;    // member of O, () -> variant index
constexpr std::uintptr_t kClockRecord = 0x42E050;     // member of the clock owner, () -> C or null
constexpr std::uintptr_t kPlaceDecal = 0x5B9270;      // member of P, five stack arguments it removes

using OwnTimedDecalsFn = void(HOST_THISCALL*)(void* object);
using ObjectFn = void*(HOST_THISCALL*)(void* self);
using IndexFn = std::int32_t(HOST_THISCALL*)(void* self);
using DecalPlacerFn = void*(HOST_CDECL*)();
// (owner, entry +0x18, entry +0x1C, address of entry +0x04, 0)
using PlaceDecalFn = void(HOST_THISCALL*)(void* placer, void* owner, float first, float second,
                                          const void* entryData, std::int32_t zero);

// ---- Object O (the one the call is made on) -----------------------------------------
constexpr std::uint32_t kObjectClockOwner = 0x2BC;       // pointer
constexpr std::uint32_t kObjectVariantOverridden = 0x1106; // byte, non-zero: use +0x1114
constexpr std::uint32_t kObjectVariantOverride = 0x1114;  // 32-bit signed
constexpr std::uint32_t kObjectRecord = 0x1144;           // pointer to R, the owner of table-1 decals
constexpr std::uint32_t kObjectPlacedFirst = 0x1150;      // 32-bit unsigned: table-1 entries placed
constexpr std::uint32_t kObjectPlacedSecond = 0x1154;     // 32-bit unsigned: table-2 entries placed
constexpr std::uint32_t kObjectVariantMode = 0x1178;      // 32-bit signed
constexpr std::int32_t kVariantModeForced = 2;            // that mode forces variant 3
constexpr std::int32_t kForcedVariant = 3;

// Record R: +0x1040 points to Q or is null.
constexpr std::uint32_t kRecordSequenceHolder = 0x1040;
// Q: +0x1BC plus 46 is the sequence index.
constexpr std::uint32_t kHolderSequence = 0x1BC;
constexpr std::int32_t kHolderSequenceBase = 46;
// Clock record C: the current time, a 32-bit float.
constexpr std::uint32_t kClockNow = 0x20;

// ---- Decal table block T -------------------------------------------------------------
// Rows: variant + 4 x sequence, sequence 0..85, variant 0..3.
constexpr std::int32_t kSequenceCount = 86;
constexpr std::int32_t kVariantCount = 4;
constexpr std::uint32_t kRowEntries = 25;
constexpr std::uint32_t kEntrySize = 32;

struct DecalTable {
    std::uint32_t entries;   // offset in T of row 0, entry 0
    std::uint32_t counts;    // offset in T of the rows' 32-bit entry counts
};
constexpr DecalTable kFirstTable{0x24F44, 0x68244};
constexpr DecalTable kSecondTable{0x687A4, 0xABAA4};

// Entry layout.
constexpr std::uint32_t kEntryTime = 0x00;     // float: due at this clock value
constexpr std::uint32_t kEntryData = 0x04;     // 20 bytes, passed by address
constexpr std::uint32_t kEntryFirst = 0x18;    // float, passed by value
constexpr std::uint32_t kEntrySecond = 0x1C;   // float, passed by value

// ---- Everything above, for a check of the game's build ----------------------------
// Each fixed address Stainward relies on, with the bytes it reads or writes
// there (a routine counts with its first byte) and what the game has there.
struct FixedRange {
    std::uintptr_t address;
    std::uint32_t size;
    const char* what;
};
// The redirected call: its E8 opcode is the byte before the operand.
constexpr FixedRange kCallOperand{kTimedDecalsCallOperand, 4, "timed-decal call"};
constexpr FixedRange kRoutines[] = {
    {kOwnTimedDecals, 1, "game's timed-decal routine"},
    {kTableBlock, 1, "decal table routine"},
    {kDecalPlacer, 1, "decal placer routine"},
    {kSequenceSource, 1, "sequence source routine"},
    {kSequenceIndex, 1, "sequence index routine"},
    {kVariantIndex, 1, "variant index routine"},
    {kClockRecord, 1, "clock record routine"},
    {kPlaceDecal, 1, "decal placement routine"},
};
constexpr FixedRange kDataCells[] = {
    {kSettingsCell, 4, "settings record pointer"},
};

#undef HOST_CDECL
#undef HOST_THISCALL

} // namespace host::stainward
