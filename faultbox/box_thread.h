// Showing Faultbox's box from a thread of its own, for a faulting thread
// that has no stack left to show it itself.
#pragma once

#include "winapi/winapi.h"

// Shows the box for `code` at `address` and returns MessageBoxW's answer.
// Kept out of line, so that its text buffer is on the stack of whichever
// thread shows the box, never on the filter's.
int ShowExceptionBox(DWORD code, DWORD address);

// Shows the box from a new thread and waits until the player has closed
// it. False, with nothing shown, when no thread could be started, when
// another thread is already showing a box this way, or when the new thread
// has not begun within a few seconds (the faulting thread may hold a lock
// every new thread must pass, such as the loader lock): the caller then
// decides what else to do.
bool ShowExceptionBoxFromNewThread(DWORD code, DWORD address);
