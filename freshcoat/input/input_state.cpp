/*
 * Storage for the input lock, the subclassed window and the clip state, all starting empty.
 */
#include "freshcoat/input/input_state.h"

SRWLOCK inputLock = SRWLOCK_INIT;
HWND subclassedWindow = nullptr;
ClipState clipState;
