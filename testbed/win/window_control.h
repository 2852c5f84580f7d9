// What a test can observe and steer of the stand-in's windows, raw input,
// cursor clip, foreground window and system settings.
//
// standin::Reset() forgets every window, queued raw-input record,
// registration, clip, armed failure and record (the procedure fault count
// too), puts the system settings back to their start values and the
// foreground window back to null. Window and raw-input handles are never
// handed out twice in a process, so one kept from before a Reset stays
// unknown.
//
// The call records (DefWindowProcCalls, ClipCursorCalls,
// SystemParametersCalls) keep the first kKeptWindowRecords calls since
// Reset each and drop the rest, so a loop that calls for a whole test does
// not fill memory.
//
// Where each area deviates from Windows is said at the top of its source:
// windows_and_messages.cpp, window_procedure_call.cpp (the call itself:
// strict_call.cpp), raw_input.cpp, cursor_clip.cpp, system_parameters.cpp.
#pragma once

#include "testbed/win/windows_standin.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

inline constexpr std::size_t kKeptWindowRecords = 65536;

// ---- Windows and messages ---------------------------------------------------
// A window of this process whose (Unicode) procedure is `procedure`.
HWND CreateTestWindow(WNDPROC procedure);
bool WindowExists(HWND window);
// The window's current procedure (what GetWindowLongW(GWL_WNDPROC) answers).
WNDPROC WindowProcedure(HWND window);

// Delivers one message through the window's current procedure on this
// thread, as the system's dispatcher does: on a stack aligned to 4 bytes
// only, with EBX, ESI, EDI and EBP holding marks that must come back.
// WM_NCDESTROY is the window's last message: the window is gone once its
// procedure has returned. A WM_INPUT frees the raw-input record its lParam
// names once the procedure has returned. Returns the procedure's result (0
// for a window that does not exist, or whose procedure is null).
LRESULT DeliverMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Procedure calls (from DeliverMessage or CallWindowProcW) that did not give
// back ESP, EBX, ESI, EDI or EBP as they were.
std::uint32_t WindowProcedureFaults();

struct WindowMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
std::vector<WindowMessage> DefWindowProcCalls();

// The next SetWindowLongW fails: returns 0 with `error` as last error and
// changes nothing.
void FailNextSetWindowLong(DWORD error);

// ---- Window creation ----------------------------------------------------------
// One CreateWindowExA/W call: the class as a text, or its atom when the
// pointer's value was below 0x10000 (never read then); the title (null told
// apart from empty); texts in UTF-8. The handle answered (null on failure),
// the error of a failure (0 on success), and the calling thread. The first
// kKeptWindowRecords calls since Reset are kept.
struct WindowCreationCall {
    bool wide = false;
    bool classIsAtom = false;
    std::uint16_t atom = 0;
    std::string className;
    bool titleNull = false;
    std::string title;
    HWND result = nullptr;
    DWORD error = 0;
    DWORD threadId = 0;
};
std::vector<WindowCreationCall> WindowCreationCalls();
// The next CreateWindowExA/W fails: NULL with `error`, no window made (the
// call is still recorded). A created window is a real stand-in window
// (WindowExists) whose procedure is DefWindowProcW. Where creation deviates
// from Windows is said at the top of window_creation.cpp.
void FailNextCreateWindow(DWORD error = ERROR_CANNOT_FIND_WND_CLASS);

// ---- Raw input --------------------------------------------------------------
// Queues one raw-input record; the handle stays valid until a WM_INPUT
// carrying it has been delivered through DeliverMessage, or Reset.
HRAWINPUT QueueRawInput(const std::vector<std::uint8_t>& record);
// A 40-byte mouse record (RIM_TYPEMOUSE) with this motion and usFlags.
HRAWINPUT QueueRawMouse(LONG lastX, LONG lastY, USHORT flags = MOUSE_MOVE_RELATIVE);
// A 32-byte keyboard record (a key going down).
HRAWINPUT QueueRawKeyboard(USHORT virtualKey);
// Records queued and not yet released by a delivered WM_INPUT.
std::uint32_t RawInputRecordsHeld();
// Queues a relative mouse record and delivers WM_INPUT for it to `window`.
LRESULT DeliverRawMouse(HWND window, LONG lastX, LONG lastY, USHORT flags = MOUSE_MOVE_RELATIVE);

std::vector<RAWINPUTDEVICE> RegisteredRawInputDevices();
// The next RegisterRawInputDevices fails with `error` and registers nothing.
void FailNextRegisterRawInputDevices(DWORD error);

// ---- Focus ------------------------------------------------------------------
// What GetForegroundWindow answers (null at start).
void SetForegroundWindowForTest(HWND window);

// ---- Cursor clip ------------------------------------------------------------
// The rectangle in force; nothing when the cursor is free.
std::optional<RECT> CurrentClip();
// Every ClipCursor call: the rectangle passed (nothing for null) and its result.
struct ClipCursorCall {
    std::optional<RECT> rectangle;
    BOOL result = FALSE;
};
std::vector<ClipCursorCall> ClipCursorCalls();
// The next `count` ClipCursor calls fail with `error` and change nothing.
void FailNextClipCursor(int count, DWORD error);

// ---- System settings --------------------------------------------------------
struct SystemParametersCall {
    bool wide = false;
    UINT action = 0;
    UINT parameter = 0;
    BOOL result = FALSE;
    PVOID data = nullptr;
    UINT winIni = 0;
};
std::vector<SystemParametersCall> SystemParametersCalls();
// The held settings the SPI_SET... actions change.
UINT MouseSpeed();                    // 1..20, 10 at start
bool MouseButtonsSwapped();           // false at start
std::array<int, 3> MouseThresholdsAndAcceleration();   // {6, 10, 1} at start
FILTERKEYS FilterKeysSetting();
TOGGLEKEYS ToggleKeysSetting();
STICKYKEYS StickyKeysSetting();
// Number of SystemParametersInfoA/W calls that stored a held setting (every
// successful SPI_SET... call but SPI_SETCURSORS, even one that stores the
// value already held).
std::uint32_t SystemSettingsChanges();

} // namespace standin
