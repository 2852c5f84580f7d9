// The game's GetVersionExA/W answers: the newer of what the system's
// GetVersionEx reports and what RtlGetVersion reports, so a system that
// shims the version for programs without a manifest is still seen as it is.
//
// The library entry hooks both import entries before the game's own
// start-up runs (the settings are not known then); the installer's pass
// hooks what is still missing, publishes LogVersionCalls and ends the
// early phase, whose call lines it then flushes.
#pragma once

#include "winapi/winapi.h"

#include <atomic>

// Set once the entry is hooked; a set flag means it is never hooked again.
extern std::atomic<bool> versionHookInstalledA;
extern std::atomic<bool> versionHookInstalledW;
// What the game's import entries held before the hooks (null: unknown).
// Written by the first pass that hooks the entry and never overwritten;
// read and written with atomic accesses.
extern void* previousGetVersionExA;
extern void* previousGetVersionExW;
// LogVersionCalls, published by the installer's pass.
extern std::atomic<bool> versionLogEnabled;

BOOL WINAPI GetVersionExAHook(LPOSVERSIONINFOA info);
BOOL WINAPI GetVersionExWHook(LPOSVERSIONINFOW info);

// The library entry's pass: hooks each entry not hooked yet, composing
// nothing; a failure is left for the installer's pass.
void HookVersionEntriesEarly(HMODULE hostImage);

// The installer's pass: publishes the log switch, ends the early phase,
// hooks what the entry left unhooked and flushes the early lines. True
// when both entries are hooked.
bool InstallVersionHooks(HMODULE hostImage, bool logVersionCalls);
