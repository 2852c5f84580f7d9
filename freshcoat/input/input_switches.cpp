#include "freshcoat/input/input_switches.h"

// A torn 64-bit sum would hand the game a wild mouse jump.
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

std::atomic<bool> rawInputSwitch{false};
std::atomic<bool> inputLogSwitch{false};
std::atomic<bool> clipSwitch{false};
std::atomic<bool> guardSwitch{false};
std::atomic<std::int64_t> motionAccumulatorX{0};
std::atomic<std::int64_t> motionAccumulatorY{0};
