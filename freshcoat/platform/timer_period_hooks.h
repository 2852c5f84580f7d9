// The game's timeBeginPeriod and timeEndPeriod imports: passed through,
// except that the game cannot end the period Freshcoat requested.
#pragma once

#include "winapi/winapi.h"

// The product's lean <windows.h> leaves the multimedia declarations out.
#ifdef _WIN32
typedef UINT MMRESULT;
#endif

// What the game's import entries held before the hooks (null while not
// hooked: the hooks then answer TIMERR_NOCANDO without calling anything).
extern void* previousTimeBeginPeriod;
extern void* previousTimeEndPeriod;

// timeBeginPeriod's convention. Composes "timeBeginPeriod(N) -> mmresult=R"
// only with platformLogEnabled.
MMRESULT WINAPI TimeBeginPeriodHook(UINT period);

// timeEndPeriod's convention. The period Freshcoat requested is answered
// TIMERR_NOERROR without reaching the system; any other goes on.
MMRESULT WINAPI TimeEndPeriodHook(UINT period);

// Installer row of EnableTimerResolution: clears each slot, then hooks
// WINMM.dll!timeBeginPeriod and WINMM.dll!timeEndPeriod (logged).
void InstallTimerPeriodHooks(HMODULE hostImage);
