// Running out of memory inside Bindery, on purpose: one chosen allocation
// of one thread throws std::bad_alloc.
//
// Only allocations Bindery makes count: those made inside the stand-in
// game's routines or the stand-in Windows functions (which the real game
// and system would never answer with a C++ exception) are let through.
#pragma once

#include "testbed/win/windows_standin.h"

namespace bindery_test {

// The allocation number `index` (0: the next one) that thread `thread`
// makes from now on throws std::bad_alloc; the others succeed.
void FailAllocation(long index, DWORD thread = GetCurrentThreadId());
// Stops failing; returns whether the chosen allocation was reached (and
// failed).
bool StopFailingAllocations();

} // namespace bindery_test
