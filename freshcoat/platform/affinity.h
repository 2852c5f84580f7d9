// The game's one SetProcessAffinityMask call, redirected so that a request
// for the first processor alone becomes every processor the process may use.
#pragma once

#include "winapi/winapi.h"

#include <atomic>

// LogAffinityPatch, published by the install before the call is redirected.
extern std::atomic<bool> affinityLogEnabled;

// Turns the game's `call [SetProcessAffinityMask entry]` into a direct call
// of AffinityReplacement, after checking its six bytes. False for a null
// image, for bytes other than the game's (composing the preflight line) and
// for a refused protection change (silently); nothing is written then.
bool InstallAffinityPatch(HMODULE hostImage, bool logAffinityPatch);

// SetProcessAffinityMask's own convention: the call site needs no other
// change. Widens a request for mask 1 to the process mask when that has
// more than one processor; a failing GetProcessAffinityMask makes the call
// a successful no-op.
BOOL WINAPI AffinityReplacement(HANDLE process, DWORD_PTR requested);
