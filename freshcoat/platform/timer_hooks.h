// The game's GetTickCount and Sleep imports, answered from the performance
// counter: GetTickCount counts milliseconds since the installer's time base,
// and short sleeps of the game's main thread become busy waits.
#pragma once

#include "winapi/winapi.h"

// What the game's Sleep import entry held before the hook (null while not
// hooked: SleepHook then returns at once).
extern void* previousSleep;

// GetTickCount's convention. Milliseconds since InstallTimeBase was taken;
// 0 without a frequency or with a counter behind the time base. Composes
// "GetTickCount -> N" only with timerLogEnabled (nothing is allocated
// otherwise).
DWORD WINAPI TickCountHook();

// Sleep's convention. Sleeps of 1 to 4 ms on spinFixThreadId, with
// spinFixEnabled, wait on the performance counter instead of the system;
// every other sleep goes to the previous Sleep. Also passed on: sleeps when
// the counter cannot be read or has no frequency, and sleeps while the
// process may run on one processor only, where a busy wait would keep the
// threads the game yields to from running.
void WINAPI SleepHook(DWORD milliseconds);

// Installer row of EnableGetTickCountHook: KERNEL32.dll!GetTickCount, with no
// previous pointer (the hook never calls the system's).
void InstallTickCountHook(HMODULE hostImage);
// Installer row of EnableSleepSpinFix: clears previousSleep, then hooks
// KERNEL32.dll!Sleep.
void InstallSleepHook(HMODULE hostImage);
