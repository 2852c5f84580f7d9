// Key capture: the next key or mouse button that is down after the player
// chose a key-binding entry becomes that action's binding.
#pragma once

#include "bindery/key_names.h"

#include <cstdint>
#include <optional>

// The highest virtual-key code that is down (each code is asked twice
// before it counts as up), or nothing. Mouse buttons have the lowest codes
// and so win only when no key is down.
std::optional<std::uint32_t> ScanPressedKey();

// The code a captured virtual key binds. The left- and right-hand Shift,
// Control and Alt keys, which the scan meets before the generic codes, give
// their own keys' codes; every other key what VirtualKeyToKeyCode gives (0
// for a key without a row).
KeyCode CapturedKeyCode(std::uint32_t virtualKey);

// Finishes the pending capture with the virtual key found: shows the code
// on the entry, writes it into the game's binding table and saves the
// bindings file. Does nothing when no entry is waiting.
void CaptureStep(std::uint32_t virtualKey);
