// The game's routine that returns the weapon object in an inventory slot.
#pragma once

#include <cstdint>

// Calls the game's routine at 0x4F66C6 with the player in ECX and the slot
// number in EAX; returns what it leaves in EAX. Not guarded: a fault inside
// the routine is not caught.
void* WeaponInSlot(void* player, std::int32_t slot);
