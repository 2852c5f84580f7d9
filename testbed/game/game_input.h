// The game's window and input: its window with its own procedure, its
// DirectInput 8 start-up and per-frame poll of mouse and keyboard, and its
// cursor-clip and system-settings calls.
//
// Every call the game makes here leaves its image (0x4A8000 on) through a
// call site of its own: DirectInput8Create, ClipCursor and
// SystemParametersInfoA/W through their import entries (`FF 15`), the
// DirectInput methods through their method tables. Like the game's other
// routines each call is made on a stack aligned to 4 bytes only, with marks
// in EBX, ESI, EDI and EBP, and afterwards counts a fault when ESP or a mark
// did not come back (InputCallFaults). Build() puts everything here back to
// its start state: no window, no DirectInput objects, totals 0, switches off.
// Each call site serves one thread at a time; the game's own routines here
// may be run from any thread.
#pragma once

#include "winapi/winapi.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace standin_game {

// ---- The game's window ------------------------------------------------------
// The game's (Unicode) window procedure: records each message and returns 0.
// With the switch of SetReleaseClipOnDeactivate on it also releases its own
// cursor clip (RunClipCursor(nullptr)) on WM_ACTIVATEAPP with wParam 0,
// before returning.
LRESULT CALLBACK GameWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Creates the game's window with GameWindowProcedure (test bed: through
// standin::CreateTestWindow) and remembers it as GameWindow(); null when
// the system refused.
HWND CreateGameWindow();
HWND GameWindow();

struct GameWindowMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Messages that reached GameWindowProcedure since Build, in order: the
// first kKeptGameWindowMessages, so a stream of WM_INPUT does not fill
// memory.
constexpr std::size_t kKeptGameWindowMessages = 65536;
std::vector<GameWindowMessage> GameWindowMessages();
void SetReleaseClipOnDeactivate(bool release);

// ---- DirectInput --------------------------------------------------------------
// Documented DirectInput values the game passes.
constexpr DWORD kDirectInputVersion = 0x0800;
constexpr DWORD kDisclExclusive = 0x1;
constexpr DWORD kDisclNonExclusive = 0x2;
constexpr DWORD kDisclForeground = 0x4;
constexpr DWORD kDisclBackground = 0x8;
extern const GUID kIidDirectInput8A;   // {BF798030-483A-4DA2-AA99-5D64ED369700}
extern const GUID kIidDirectInput8W;   // {BF798031-483A-4DA2-AA99-5D64ED369700}
extern const GUID kGuidSysMouse;       // {6F1D2B60-D5A0-11CF-BFC7-444553540000}
extern const GUID kGuidSysKeyboard;    // {6F1D2B61-D5A0-11CF-BFC7-444553540000}

// Method-table slots the game calls (IDirectInput8 and IDirectInputDevice8).
constexpr unsigned kCreateDeviceSlot = 3;
constexpr unsigned kAcquireSlot = 7;
constexpr unsigned kGetDeviceStateSlot = 9;
constexpr unsigned kSetDataFormatSlot = 11;
constexpr unsigned kSetCooperativeLevelSlot = 13;

struct InputStartOptions {
    bool wideInterface = false;     // ask for IID_IDirectInput8W instead of ...A
    bool setDataFormat = true;      // SetDataFormat before the cooperative level
    DWORD cooperativeFlags = kDisclNonExclusive | kDisclForeground;
};

// What each call of the start-up returned; a call that was not made (an
// earlier step failed) reads as kNotCalled.
constexpr HRESULT kNotCalled = static_cast<HRESULT>(0x7FFFFFFF);
struct DeviceStart {
    HRESULT create = kNotCalled;
    HRESULT dataFormat = kNotCalled;
    HRESULT cooperativeLevel = kNotCalled;
    HRESULT acquire = kNotCalled;
};
struct InputStart {
    HRESULT create = kNotCalled;   // DirectInput8Create
    DeviceStart mouse;
    DeviceStart keyboard;
};

// The game's start-up: DirectInput8Create(image, 0x0800, IID, &object, null)
// through the DINPUT8 import entry; then for the system mouse and the system
// keyboard CreateDevice (slot 3), SetDataFormat (slot 11) with the game's
// mouse (16 bytes) and keyboard (256 bytes) formats, SetCooperativeLevel
// (slot 13) on `window` with the options' flags, and Acquire (slot 7). As a
// game does, it goes no further with an interface or device whose creation
// failed or gave null, or a device whose data format was refused (that device
// is dropped and never polled); a device whose cooperative level or
// acquisition failed is kept and polled, as DirectInput then applies its
// default level and the poll re-acquires. A second start-up begins afresh
// (what the first created is dropped, not released).
InputStart StartDirectInput(HWND window, const InputStartOptions& options = {});
// The object and devices the start-up got (0 when none).
std::uintptr_t DirectInputObject();
std::uintptr_t MouseDevice();
std::uintptr_t KeyboardDevice();

// One frame of the game's input: GetDeviceState (slot 9) on the keyboard
// with 256 bytes, then on the mouse with 16 bytes (DIMOUSESTATE), each when
// the device exists. A successful mouse poll adds lX and lY to the camera total;
// a failed poll adds nothing and the game calls Acquire once for that device.
struct MouseState {
    LONG lX = 0;
    LONG lY = 0;
    LONG lZ = 0;
    BYTE buttons[4] = {};
};
struct InputFrame {
    HRESULT mouse = kNotCalled;
    HRESULT keyboard = kNotCalled;
    MouseState mouseState;   // as the last mouse poll left the game's buffer
};
InputFrame RunInputFrame();

struct CameraTotal {
    std::int64_t x = 0;
    std::int64_t y = 0;
};
CameraTotal CameraMotionTotal();
// The game's keyboard buffer as the last poll left it (all 0 before).
std::array<BYTE, 256> KeyboardState();

// Calls from the game's input, clip and settings call sites that did not
// give back ESP, EBX, ESI, EDI or EBP as they were, since Build.
std::uint32_t InputCallFaults();

// ---- Cursor clip and system settings -----------------------------------------
// ClipCursor(rectangle) through the game's USER32 import entry; returns its
// result.
BOOL RunClipCursor(const RECT* rectangle);
// SystemParametersInfoW (`wide`) or ...A through its import entry.
BOOL RunSystemParametersInfo(bool wide, UINT action, UINT parameter, PVOID data, UINT winIni);

} // namespace standin_game
