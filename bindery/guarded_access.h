// Reads of the game's memory and calls into its code that survive a fault.
//
// The worker reads the player's inventory and weapons while the game's own
// thread may be freeing or rebuilding them, and calls the game's torch
// routines from outside the game's thread. Any exception raised inside a
// guarded read or call ends it; the caller gets "failed" and the game goes
// on. See guarded_access.cpp for how this works in each build.
#pragma once

#include <cstdint>

// Runs body(context). Returns true when it returned normally, false when an
// exception (an access violation above all) ended it; what the body did
// before the fault stays done. Exceptions that the body's own callees
// handle never reach the guard. Guards may nest.
bool RunGuarded(void (*body)(void*), void* context);

// Reads the 32-bit value at `address`. False, with `value` untouched, when
// the read faults.
bool GuardedRead32(std::uintptr_t address, std::uint32_t& value);

// Calls the game routine at `routine` as a member function of `object`
// (object in ECX, no stack arguments). False when an exception ended it.
bool GuardedMemberCall(std::uintptr_t routine, void* object);
