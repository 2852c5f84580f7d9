// Values the installer publishes to the GetTickCount and Sleep hooks.
#pragma once

#include "winapi/winapi.h"

#include <atomic>

// The only thread whose short sleeps become busy waits (the game's main thread).
extern std::atomic<DWORD> spinFixThreadId;
extern std::atomic<bool> spinFixEnabled;
extern std::atomic<bool> timerLogEnabled;
