// The mouse and accessibility settings guard: the game's
// SystemParametersInfoA/W calls that would change mouse settings, button
// swapping or the FilterKeys, ToggleKeys and StickyKeys settings are
// answered with success and change nothing.
#pragma once

#include "winapi/winapi.h"

// What the game's import entries held before the hooks.
extern void* previousSystemParametersInfoA;
extern void* previousSystemParametersInfoW;

BOOL WINAPI SystemParametersInfoAHook(UINT action, UINT parameter, PVOID data, UINT winIni);
BOOL WINAPI SystemParametersInfoWHook(UINT action, UINT parameter, PVOID data, UINT winIni);

// The action's name ("SPI_SETMOUSESPEED"), "SPI_UNKNOWN" for an action
// without one.
const char* SpiActionName(UINT action);
// Whether the guard refuses the action.
bool SpiActionGuarded(UINT action);
