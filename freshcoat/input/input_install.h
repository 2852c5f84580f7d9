// Installer rows of Freshcoat's input features. Each hooks the game's own
// import entries in `hostImage` (with HookImportLogged, so each composes
// its "Patched ..." or "Failed to patch ..." line) after clearing the
// previous pointer it fills; an entry that cannot be hooked leaves that
// pointer null and the game's import as it was. The switches they depend
// on are published by the rows before them.
#pragma once

#include "winapi/winapi.h"

// DINPUT8.dll!DirectInput8Create (EnableRawMouseInput).
void InstallRawMouseInput(HMODULE hostImage);
// USER32.dll!ClipCursor (EnableCursorClipModernization).
void InstallCursorClipHook(HMODULE hostImage);
// USER32.dll!SystemParametersInfoA, then SystemParametersInfoW (EnableMouseSpiGuard).
void InstallSettingsGuard(HMODULE hostImage);

// Forgets what the input hooks have recorded (method tables, mouse devices,
// windows, clip state, previous pointers) and zeroes the motion sums, for a
// process that starts over with a fresh game. Hooked entries, slots and
// window procedures are not touched.
void ForgetInputHooks();
