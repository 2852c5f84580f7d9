// Adding up raw mouse motion between two polls of the game, and handing the
// sums over. Lock-free: WM_INPUT arrives on the window's thread while the
// game may poll from any other.
#pragma once

#include "winapi/winapi.h"

#include <atomic>
#include <cstdint>

// Adds one record's motion. Stops at the 64-bit bounds instead of wrapping,
// so even an endless stream of extreme records cannot flip the direction.
void AddMotion(std::atomic<std::int64_t>& sum, LONG delta);

// The sum since the last take; the sum starts again from 0.
std::int64_t TakeMotion(std::atomic<std::int64_t>& sum);

// The nearest value a 32-bit motion field can hold.
LONG SaturateToLong(std::int64_t value);
