#include "freshcoat/input/input_switches.h"

// A torn 64-bit sum would hand the game a wild mouse jump.
static_assert(alignof(std::atomic<std::int64_t>) == 8 && __atomic_always_lock_free(8, nullptr));

std::atomic<bool> rawInputSwitch{false};
std::atomic<bool> inputLogSwitch{false};
std::atomic<bool> clipSwitch{false};
std::atomic<bool> guardSwitch{false};
std::atomic<std::int64_t> motionAccumulatorX{0};
std::atomic<std::int64_t> motionAccumulatorY{0};
