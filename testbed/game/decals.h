// The stand-in game's timed blood decals: the object whose decals are due,
// its decal table block, its clock, the routines that answer for them, the
// placement routine, and the game's update that asks for an object's timed
// decals through the call whose operand is at 0x5AD858.
//
// Build() lays the code and puts the scene back to its start state:
// - the cell 0x7604B0 points to the game's settings record, whose word at
//   +0xF0 is 0 (the game does not take the call itself);
// - object O: +0x2BC points to the clock owner, +0x1106 = 0, +0x1114 = 0,
//   +0x1144 points to record R, +0x1150 = +0x1154 = 0, +0x1178 = 0;
// - R+0x1040 is null (no Q; SetHolderSequence puts one there);
// - the routines answer: table block T (every count 0), placer P, X, sequence
//   index 0, variant index 0, clock record C (now = 0.0).
// Nothing is recorded until a routine is called.
#pragma once

#include "testbed/game/standin_game.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace standin_game::decals {

// ---- Code ----------------------------------------------------------------------
// The game's update routine (cdecl, one argument: the object) puts the object
// in ECX and calls at 0x5AD857; the call's operand is at 0x5AD858 and leads
// to the game's own routine 0x5A9640. It calls as the game does, with the
// stack 4 bytes off a 16-byte boundary, and checks ESP, EBX, ESI, EDI and
// EBP after the call.
constexpr std::uintptr_t kUpdateRoutine = 0x5AD800;
constexpr std::uintptr_t kTimedDecalsCall = 0x5AD857;
constexpr std::uintptr_t kTimedDecalsOperand = 0x5AD858;
// Where the update routine notes its stack pointer just before and just
// after the call.
constexpr std::uintptr_t kStackBeforeCell = 0x7604C0;
constexpr std::uintptr_t kStackAfterCell = 0x7604C4;

// The routines (each a 5-byte jump to the stand-in).
constexpr std::uintptr_t kOwnRoutine = 0x5A9640;        // thiscall on O, ()
constexpr std::uintptr_t kTableBlockRoutine = 0x4230FF; // thiscall on O, () -> T
constexpr std::uintptr_t kPlacerRoutine = 0x5B8D00;     // cdecl () -> P
constexpr std::uintptr_t kSourceRoutine = 0x4F66C0;     // thiscall on O, () -> X
constexpr std::uintptr_t kSequenceRoutine = 0x527320;   // thiscall on X, () -> sequence index
constexpr std::uintptr_t kVariantRoutine = 0x599840;    // thiscall on O, () -> variant index
constexpr std::uintptr_t kClockRoutine = 0x42E050;      // thiscall on the clock owner, () -> C or null
constexpr std::uintptr_t kPlaceRoutine = 0x5B9270;      // thiscall on P, 5 stack arguments it removes
// The cell holding the pointer to the game's settings record.
constexpr std::uintptr_t kSettingsCell = 0x7604B0;

// ---- The game's layout ---------------------------------------------------------
constexpr int kSequenceCount = 86;
constexpr int kVariantCount = 4;
constexpr int kRowCount = kSequenceCount * kVariantCount;   // 344
constexpr int kRowEntries = 25;
constexpr int Row(int sequence, int variant)
{
    return variant + 4 * sequence;
}

enum class Table { First, Second };

// One entry as the game lays it.
struct Entry {
    float time;                 // due at this clock value
    std::uint8_t data[20];      // handed to the placement routine by address
    float first;
    float second;
};
static_assert(sizeof(Entry) == 32, "entries are 32 bytes");

// Where the game's objects are (they live outside the image, as the game's
// heap objects do, for the life of the process).
struct Addresses {
    std::uintptr_t object;      // O
    std::uintptr_t record;      // R
    std::uintptr_t holder;      // Q (only reachable once SetHolderSequence made it so)
    std::uintptr_t clockOwner;  // what O+0x2BC points to
    std::uintptr_t clock;       // C
    std::uintptr_t block;       // T
    std::uintptr_t placer;      // P
    std::uintptr_t source;      // X
    std::uintptr_t settings;    // the record 0x7604B0 points to
};
Addresses Objects();

// Address of entry `index` of `row` in a table, and of the row's count.
// `index` may go past the row: that is where the game's next row lies.
std::uintptr_t EntryAddress(Table table, int row, int index);
std::uintptr_t CountAddress(Table table, int row);
// Writes an entry (its data bytes get a pattern of the entry's own position).
void SetEntry(Table table, int row, int index, float time, float first, float second);
void SetCount(Table table, int row, std::uint32_t count);

// ---- What the game answers -----------------------------------------------------
void SetNow(float now);                           // C+0x20
void SetSequenceIndex(std::int32_t sequence);     // 0x527320's answer
void SetVariantIndex(std::int32_t variant);       // 0x599840's answer
// R+0x1040: Q with +0x1BC = `value`, or null when nothing is given.
void SetHolderSequence(std::optional<std::int32_t> value);
void SetSettingsWord(std::uint32_t word);          // settings record +0xF0
// A routine that answers null instead of its object.
void SetTableBlockAvailable(bool available);       // 0x4230FF
void SetPlacerAvailable(bool available);           // 0x5B8D00
void SetSourceAvailable(bool available);           // 0x4F66C0
void SetClockAvailable(bool available);            // 0x42E050

// ---- Fields of O -----------------------------------------------------------------
void SetObjectByte(std::uint32_t offset, std::uint8_t value);
void SetObjectDword(std::uint32_t offset, std::uint32_t value);
std::uint32_t ObjectDword(std::uint32_t offset);
// O+0x1150 and O+0x1154: entries of each table already placed.
std::uint32_t PlacedCount(Table table);
void SetPlacedCount(Table table, std::uint32_t count);

// ---- Records -------------------------------------------------------------------
// A call of any of the routines above, with the object it was made on
// (0 for the placer routine, which has none).
struct RoutineCall {
    std::uintptr_t routine;
    std::uintptr_t self;
};
std::vector<RoutineCall> RoutineCalls();
// Calls of the placement routine 0x5B9270 with what they brought.
struct Placement {
    std::uintptr_t placer;    // ECX
    std::uintptr_t owner;
    float first;
    float second;
    std::uintptr_t data;      // address of the entry's data bytes
    std::uint32_t last;
};
std::vector<Placement> Placements();
void ClearRecords();
// Runs inside the placement routine after each call is recorded, with the
// call's number from 0 (a test changes the game's objects as the game may
// between two placements). Build() removes it.
void OnPlacement(std::function<void(std::size_t)> hook);

// ---- The game's update ---------------------------------------------------------
// Runs the update routine with `object` (O by default). True when the
// stack pointer after the call at 0x5AD857 equals the one before it (the
// routine reached removed exactly what it should: nothing) and EBX, ESI,
// EDI and EBP came back as they went in.
bool RunUpdate();
bool RunUpdate(std::uintptr_t object);
// The same run, with what it found in detail.
struct UpdateReport {
    std::int32_t stackDifference = 1;   // ESP after the call minus before; 0 = balanced
    bool ebxKept = false;
    bool esiKept = false;
    bool ediKept = false;
    bool ebpKept = false;
    bool Clean() const { return stackDifference == 0 && ebxKept && esiKept && ediKept && ebpKept; }
};
UpdateReport RunUpdateReport();
UpdateReport RunUpdateReport(std::uintptr_t object);

} // namespace standin_game::decals
