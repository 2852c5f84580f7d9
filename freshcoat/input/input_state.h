// The game window that raw mouse input subclassed, and the lock that guards
// it together with the cursor-clip state. Frame pacing reads the window
// under the same lock to tell whether the game has the focus.
#pragma once

#include "winapi/winapi.h"

// Held only for short reads and updates: never across a call into the
// game's window procedure, ClipCursor or Sleep.
extern SRWLOCK inputLock;

// Null while no window is subclassed. Read and written under inputLock.
extern HWND subclassedWindow;
