// Process-wide platform settings applied by the installer: DPI awareness,
// the system timer resolution and the execution-speed power throttling.
//
// Every system function is looked up at run time (the module with
// GetModuleHandleW, or LoadLibraryW for user32 and winmm, then
// GetProcAddress), so Freshcoat loads on systems that lack the newer ones
// and its own calls never pass through the game's import entries.
#pragma once

#include "winapi/winapi.h"

#include <atomic>
#include <cstdint>

// The period (ms) Freshcoat's own timeBeginPeriod obtained; 0 until one
// succeeded. Set once, before the timer-period hooks exist.
extern std::atomic<std::uint32_t> requestedTimerPeriodMs;

// Per-monitor (v2) awareness through SetProcessDpiAwarenessContext, else
// SetProcessDPIAware. An awareness already set counts as success.
bool ApplyDpiAwareness();

// timeBeginPeriod with `milliseconds` (0 means 1, at most 16). Never ended
// by Freshcoat: it stays in force for the life of the process.
bool RequestTimerResolution(std::uint32_t milliseconds);

// SetProcessInformation(ProcessPowerThrottling) with execution-speed
// throttling switched off. Systems that do not know it (no export, or
// ERROR_INVALID_FUNCTION / ERROR_NOT_SUPPORTED) are left alone silently.
bool DisableExecutionSpeedThrottling();
