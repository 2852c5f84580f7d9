// The scripted keyboard and mouse behind the stand-in GetAsyncKeyState.
//
// Keys are named by the virtual-key code of the physical key or button
// (VK_LBUTTON, VK_RETURN, 'W', VK_LSHIFT, ...). Pressing the generic
// VK_SHIFT, VK_CONTROL or VK_MENU presses the left-hand key, as a keyboard
// has no key of its own for them; querying them reports either side.
//
// Besides keys held until released, a test can schedule a key to be down
// over an interval of the stand-in's tick count, so a thread polling in
// simulated time meets presses and releases at exact times without the test
// having to run in step with it.
//
// standin::Reset() releases every key, forgets schedules and clears the
// query counts.
#pragma once

#include "testbed/win/windows_standin.h"

#include <cstdint>

namespace standin {

// The key goes down (and stays down until released). Codes outside 1..255
// are ignored.
void PressKey(int virtualKey);
void ReleaseKey(int virtualKey);
// Every held key goes up and every schedule is forgotten.
void ReleaseAllKeys();

// The key is down while `fromTick` <= GetTickCount() < `untilTick`
// (compared as unsigned tick counts), in addition to any hold.
void ScheduleKeyDown(int virtualKey, DWORD fromTick, DWORD untilTick);

// Whether GetAsyncKeyState would now report the key down (no query is
// counted and the "pressed since" bit is left alone).
bool IsKeyDown(int virtualKey);

// GetAsyncKeyState calls for one code, and for all codes, since the last
// Reset or ClearKeyQueries.
std::uint64_t KeyQueryCount(int virtualKey);
std::uint64_t TotalKeyQueries();
void ClearKeyQueries();

} // namespace standin
