// Installing Freshcoat's frame limiter into the game's: the game's frame
// duration rewritten for the configured rate and, when pacing or its
// statistics are wanted, the limiter's frame-time call led to PaceFrame.
#pragma once

#include "winapi/winapi.h"

#include <cstdint>

// The rates the limiter accepts; others are brought to the nearer bound.
constexpr std::uint32_t kLowestFrameRateHz = 15;
constexpr std::uint32_t kHighestFrameRateHz = 360;
std::uint32_t ClampFrameRate(std::uint32_t hz);

// Microseconds per frame at `hz` (clamped first), rounded to the nearest.
std::uint32_t FrameDurationUs(std::uint32_t hz);

// Writes the frame duration into the game's limiter and publishes
// PacingConfig; then, when hybrid pacing or statistics are on, redirects the
// limiter's frame-time call to PaceFrame. False when the image is null,
// FrameLimitHz is 0, the call site is not the game's E8 call (or already
// reaches PaceFrame) or the duration cannot be written, in each case with
// nothing changed; false also when only the redirect fails, which leaves
// the game's own limiter running at the new rate.
bool InstallFrameLimiter(HMODULE hostImage, std::uint32_t frameLimitHz, bool hybridPacing,
                         std::uint32_t spinThresholdUs, bool statsEnabled,
                         std::uint32_t statsIntervalFrames, std::uint32_t lateThresholdUs,
                         bool backgroundLimit, std::uint32_t backgroundFrameLimitHz);
