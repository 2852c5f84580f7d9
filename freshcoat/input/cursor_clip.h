// Cursor clip modernization: the game's ClipCursor calls are watched, the
// clip is released while the game window is out of focus and the game's
// rectangle put back, once, when it returns.
#pragma once

#include "winapi/winapi.h"

// What the game's ClipCursor import entry held before the hook.
extern void* previousClipCursor;

BOOL WINAPI ClipCursorHook(const RECT* rectangle);

// Focus handling for a message the window procedure has already passed on:
// WM_KILLFOCUS and WM_ACTIVATEAPP 0 release the clip, WM_SETFOCUS and
// WM_ACTIVATEAPP 1 put a released one back. Only for the current subclassed
// window; other messages and WM_ACTIVATEAPP values are ignored.
void HandleFocusMessage(HWND window, UINT message, WPARAM wParam);
