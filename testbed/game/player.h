// The stand-in game's player, inventory and weapons, the routines that look
// up and switch a weapon's torch, and the game's print routine.
//
// Code (laid by Build; each records its calls until the next Build or
// ClearPlayerRecords):
// - 0x4F66C6, the weapon in a slot: player in ECX, slot number in EAX,
//   weapon (or null) back in EAX, no stack arguments. It answers from the
//   slots a test filled with PutWeaponInSlot, whatever player it is given.
//   It keeps only EBP and ESP: EBX, ESI, EDI, ECX and EDX come back
//   changed, so a caller that relies on more than the convention shows up.
//   Its code starts at 0x4F66C6 and leaves 0x4F66C0..0x4F66C5 to the decal
//   area.
// - 0x5271F1 torch on and 0x527201 torch off: member functions of the
//   weapon (ECX), no stack arguments. Each records the call, then writes 1
//   or 0 into the weapon's light, the cell that the weapon's field
//   kWeaponLightField points to; a weapon whose light pointer leads to
//   unmapped memory makes them fault there, after the call is recorded.
// - 0x53D8D0, print: cdecl (channel, printf-style format, arguments...).
//   It records the channel, the format and the text formatted as the game's
//   C runtime formats it (%p as eight upper-case hexadecimal digits).
//
// Data: the player cell 0x789490, null after Build. Objects made here live
// until the process ends, so a thread that still holds one never reads
// freed memory.
#pragma once

#include "testbed/game/standin_game.h"

#include <cstdint>
#include <string>
#include <vector>

namespace standin_game::player {

constexpr std::uintptr_t kPlayerCell = 0x789490;
constexpr std::uintptr_t kWeaponInSlotRoutine = 0x4F66C6;
constexpr std::uintptr_t kTorchOnRoutine = 0x5271F1;
constexpr std::uintptr_t kTorchOffRoutine = 0x527201;
constexpr std::uintptr_t kPrintRoutine = 0x53D8D0;

// Fields, as the game lays its objects out.
constexpr std::uint32_t kPlayerInventoryField = 0x1BC;          // pointer to the inventory
constexpr std::uint32_t kInventorySlotFields[5] = {0x4, 0x10, 0x14, 0x18, 0x1C};  // slot numbers
constexpr std::uint32_t kWeaponTorchObjectField = 0x6C;         // pointer to the torch object
constexpr std::uint32_t kTorchObjectQualifiesField = 0x2B0;     // nonzero for a torch weapon
// The stand-in's own: pointer to the weapon's light, which the torch
// routines set to 1 or 0.
constexpr std::uint32_t kWeaponLightField = 0x100;

// An address in a page that is never mapped: every read or write there
// faults.
std::uintptr_t UnmappedAddress();

enum class WeaponKind {
    Torch,                // torch object's +0x2B0 is 1
    NoTorch,              // torch object's +0x2B0 is 0
    NoTorchObject,        // +0x6C is null
    TorchObjectUnmapped,  // +0x6C leads to unmapped memory
    TorchRoutineFaults,   // a torch weapon whose light lies in unmapped memory
};
// A new weapon object; its light starts off.
void* MakeWeapon(WeaponKind kind = WeaponKind::Torch);

// A new player object in the game: the cell points at it, its inventory's
// five slot fields hold -2 (no slot), and no slot holds a weapon.
void* PutPlayerInGame();
// The cell goes back to null (the object stays valid).
void RemovePlayer();
// The player PutPlayerInGame made last and its inventory (null before).
void* Player();
void* Inventory();
// Inventory slot field `field` (0..4 for +0x4, +0x10, +0x14, +0x18, +0x1C)
// holds `slot`.
void SetInventoryField(int field, std::int32_t slot);
// The player's inventory pointer (+0x1BC) holds `address` (for instance 0,
// or UnmappedAddress()).
void SetInventoryPointer(std::uintptr_t address);
// What 0x4F66C6 answers for `slot` (null empties it).
void PutWeaponInSlot(std::int32_t slot, void* weapon);
// The player takes `weapon` in hand: it goes into `slot` and the first
// inventory field names that slot.
void EquipWeapon(void* weapon, std::int32_t slot);

// A new player in the game whose inventory fields lead, in order, to a
// weapon whose torch object lies in unmapped memory (slot 0), to a weapon
// pointer into unmapped memory (slot 3) and to the weapon in hand (slot 1),
// a torch weapon whose torch routine faults; returns that weapon.
void* PutBrokenInventoryInGame();
// Whether the weapon's light is on, as the torch routines last left it.
bool LightOn(void* weapon);

struct SlotQuery {
    void* player;
    std::int32_t slot;
};
std::vector<SlotQuery> SlotQueries();

struct TorchCall {
    void* weapon;
    bool on;
};
std::vector<TorchCall> TorchCalls();

struct PrintCall {
    std::int32_t channel;
    std::string format;
    std::string text;
};
std::vector<PrintCall> PrintCalls();

void ClearPlayerRecords();

} // namespace standin_game::player
