/*
 * Defines the start-up clock, profiler record and seven hook slots.
 */
#include "freshcoat/profiler/startup_state.h"

StartupClockRecord StartupClock;
StartupProfilerRecord startupProfiler;
std::array<StartupHookSlot, kStartupHookCount> startupHooks;
