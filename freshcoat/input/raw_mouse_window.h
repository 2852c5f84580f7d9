// The game window's side of raw mouse input: Freshcoat's window procedure,
// which adds up WM_INPUT motion and runs the cursor clip's focus handling,
// and putting it onto the window the game gives DirectInput.
#pragma once

#include "winapi/winapi.h"

#include <cstddef>

// Windows whose procedure Freshcoat replaced and could not give back yet.
// While all are taken, a further window is refused and nothing changes.
constexpr std::size_t kSubclassCapacity = 8;

// Makes `window` the current window: subclassed (once in its life) and the
// target of raw mouse input. The window that was current before gets its
// own procedure back when Freshcoat's is still on top of it; otherwise it
// stays listed, its messages still reaching its own previous procedure,
// until its WM_NCDESTROY. True when the hook is in place.
bool InstallWindowHook(HWND window);

LRESULT CALLBACK RawInputWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The procedure Freshcoat replaced on `window`; null when it is not listed
// (or replaced none).
WNDPROC ReplacedWindowProcedure(HWND window);

// Forgets every listed window, the current window and the clip state,
// without touching the windows.
void ForgetSubclassedWindows();
