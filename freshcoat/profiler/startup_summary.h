// Configuring the start-up profiler from the settings, handing on the
// detail events held until then, and the one summary of the start-up up to
// the game's first window.
#pragma once

#include "winapi/winapi.h"

#include <cstdint>

// The installer's profiler row: publishes the two settings and ends the
// buffering, hooks what the library entry could not, composes its line and
// flushes the held events.
void InstallStartupProfiler(HMODULE hostImage, bool logStartupDetails,
                            std::uint32_t slowIoThresholdMs);

// Hands on the held events after a line that counts them (none held and
// none dropped: no line).
void FlushStartupEvents();

// Called by the window replacements after every call; only the process's
// first call is recorded. A class name below 0x10000 is an atom and is
// recorded as empty without being read.
void OnFirstWindow(LPCSTR className, LPCSTR windowName) noexcept;
void OnFirstWindow(LPCWSTR className, LPCWSTR windowName) noexcept;

// Composes the summary once, when the profiler is configured and the first
// window was seen.
void ComposeStartupSummary();
