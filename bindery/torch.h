// The torch key (action 48): each press switches the torch of the player's
// current weapon on or off, and while it is on it is switched on again
// every 250 ms.
#pragma once

#include <cstdint>

// Torch state, worker thread only.
extern bool torchKeyWasDown;       // the torch key was down at the previous poll
extern void* lastWeapon;           // the weapon found by the previous poll
extern bool torchOn;               // whether that weapon's torch is on, as far as we know
extern std::uint32_t lastTorchTime;  // tick count of our last switch

constexpr std::int32_t kTorchAction = 48;
// Re-assert the torch while on once more than this many ms have passed.
constexpr std::uint32_t kTorchReassertInterval = 250;
// First argument of the game's print routine for the torch line.
constexpr std::int32_t kTorchPrintChannel = 1109;

// One torch poll (only while no custom page is visible and no capture is
// pending).
void TorchStep();

// The first weapon with a torch among the player's inventory slots, then
// among slots 0 to 15; null when there is none or the inventory cannot be
// read.
void* FindCurrentWeapon(void* player);

// Whether `weapon` (may be null) has a torch; false when a read faults.
bool IsTorchWeapon(void* weapon);

// Switches the weapon's torch through the game's routines; a fault inside
// them is caught and ignored. Nothing happens for a null weapon.
void SetWeaponTorch(void* weapon, bool on);

// Test support: the torch state of a freshly loaded module.
void ResetTorchState();
