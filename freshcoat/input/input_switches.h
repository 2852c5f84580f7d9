// Switches and motion sums shared by the raw mouse input and the cursor
// clip and system-settings guard.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<bool> rawInputSwitch;
extern std::atomic<bool> inputLogSwitch;
extern std::atomic<bool> clipSwitch;
extern std::atomic<bool> guardSwitch;

// Raw relative motion per axis since the game's last poll.
extern std::atomic<std::int64_t> motionAccumulatorX;
extern std::atomic<std::int64_t> motionAccumulatorY;
