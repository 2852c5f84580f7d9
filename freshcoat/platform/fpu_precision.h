// The x87 precision of the game's main thread, set once at start-up.
#pragma once

#include "freshcoat/core/settings.h"

// Sets the precision-control bits of the x87 control word of the thread
// `mainThreadId` names to `mode`, leaving every other bit as it was, and
// composes the outcome line. Unchanged, or a value outside single..extended:
// nothing at all.
void ApplyFpuPrecision(PrecisionMode mode);
