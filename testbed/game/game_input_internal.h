// Pieces of the game's input code that its source files share; not for tests.
#pragma once

#include "testbed/game/game_input.h"

#include <cstdint>
#include <initializer_list>

namespace standin_game::detail {

// The game's call sites for its input, clip and settings calls, each a
// routine in the image that pushes its arguments, calls and checks ESP and
// the marks afterwards.
enum class InputCallSite {
    DirectInput8Create,   // through the DINPUT8 import entry
    CreateDevice,         // IDirectInput8 slot 3; the object is the first argument
    SetDataFormat,        // IDirectInputDevice8 slot 11
    SetCooperativeLevel,  // slot 13
    Acquire,              // slot 7
    GetDeviceState,       // slot 9
    ClipCursor,           // through the USER32 import entries
    SystemParametersInfoA,
    SystemParametersInfoW,
    Count
};

// Makes the site's call with these arguments (first argument first; a
// method's object first) and returns EAX. A site whose import entry holds
// no address is not called: `*called` is then false and 0 comes back.
std::uint32_t CallFromSite(InputCallSite site, std::initializer_list<std::uint32_t> arguments,
                           bool* called = nullptr);

// What CreateGameWindow made (however the system made it).
void RememberGameWindow(HWND window);

// Lays the call sites into the image, and puts the window, DirectInput and
// call-site state back to the start (both are part of Build()).
void LayGameInput();
void ResetGameInput();
void ResetInputCallSites();
void ResetDirectInputState();
void ResetGameWindow();

} // namespace standin_game::detail
