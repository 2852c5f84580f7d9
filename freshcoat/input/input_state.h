// The game window that raw mouse input subclassed, the cursor clip the game
// asked for, and the lock that guards both. Frame pacing reads the window
// under the same lock to tell whether the game has the focus.
#pragma once

#include "freshcoat/core/exclusive_lock.h"
#include "winapi/winapi.h"

// Held only for short reads and updates: never across a call into the
// game's window procedure, ClipCursor or Sleep.
extern SRWLOCK inputLock;

// The window whose focus messages Freshcoat acts on: the one the game last
// gave to SetCooperativeLevel. Null while none is. Read and written under
// inputLock.
extern HWND subclassedWindow;

// The game's cursor clip and what focus handling did with it. Read and
// written under inputLock.
struct ClipState {
    bool captured = false;       // the game has a clip rectangle in force
    RECT gameRectangle{};        // the rectangle of the game's last successful clip
    bool restorePending = false; // released for a focus loss, to be put back
    bool released = false;       // Freshcoat released the clip for a focus loss
};
extern ClipState clipState;

