/*
 * Installs the frame limiter into the game's image. It checks the game's frame-time call site,
 * writes the rounded frame duration into the limiter's immediate, and publishes the settings
 * PaceFrame reads. Only then, when hybrid pacing or statistics are on, does it redirect the call
 * to PaceFrame. A stop at any of the early checks leaves the image as it was, and the statistics
 * are emptied before the redirect so that the first sample counts only paced frames.
 */
#include "freshcoat/pacing/frame_limiter.h"

#include "freshcoat/core/code_patches.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/pacing/pace_frame.h"
#include "freshcoat/pacing/pacing_state.h"
#include "host/freshcoat.h"

#include <algorithm>

std::uint32_t ClampFrameRate(std::uint32_t hz)
{
    return std::clamp(hz, kLowestFrameRateHz, kHighestFrameRateHz);
}

std::uint32_t FrameDurationUs(std::uint32_t hz)
{
    const std::uint32_t rate = ClampFrameRate(hz);
    // Adding half the rate before dividing rounds to the nearest microsecond: 60 Hz gives (30 +
    // 1000000) / 60 = 16667, and 144 Hz gives (72 + 1000000) / 144 = 6944.
    return (rate / 2 + 1000000u) / rate;
}

namespace {

void PublishConfig(std::uint32_t foregroundTarget, std::uint32_t backgroundTarget, bool hybridPacing,
                   std::uint32_t spinThresholdUs, bool statsEnabled, std::uint32_t statsIntervalFrames,
                   std::uint32_t lateThresholdUs, bool backgroundLimit)
{
    PacingConfig.foregroundTargetUs.store(foregroundTarget);
    PacingConfig.backgroundTargetUs.store(backgroundTarget);
    PacingConfig.spinThresholdUs.store(spinThresholdUs);
    PacingConfig.hybridEnabled.store(hybridPacing);
    PacingConfig.statsEnabled.store(statsEnabled);
    PacingConfig.backgroundEnabled.store(backgroundLimit);
    // The value -1 matches neither focus state, so the first paced frame always composes its focus
    // line.
    PacingConfig.lastFocusState.store(-1);
    PacingConfig.lateThresholdUs.store(lateThresholdUs);
    PacingConfig.statsIntervalFrames.store(std::max(statsIntervalFrames, 1u));
}

} // namespace

bool InstallFrameLimiter(HMODULE hostImage, std::uint32_t frameLimitHz, bool hybridPacing,
                         std::uint32_t spinThresholdUs, bool statsEnabled,
                         std::uint32_t statsIntervalFrames, std::uint32_t lateThresholdUs,
                         bool backgroundLimit, std::uint32_t backgroundFrameLimitHz)
{
    if (hostImage == nullptr || frameLimitHz == 0)
        return false;
    const auto base = reinterpret_cast<std::uintptr_t>(hostImage);
    const std::uintptr_t callSite = base + host::freshcoat::kFrameTimeCall;
    const std::uintptr_t durationImmediate = base + host::freshcoat::kFrameDurationImmediate;

    // A build without the frame-time call at its place would have some
    // other value at the duration's place too: leave it alone entirely.
    // A call that already reaches PaceFrame would become its own game
    // routine and call itself without end.
    const auto gameRoutine = CallSiteTarget(callSite);
    if (!gameRoutine || *gameRoutine == reinterpret_cast<std::uintptr_t>(&PaceFrame))
        return false;

    const std::uint32_t foregroundTarget = FrameDurationUs(frameLimitHz);
    // A background target of 0 is what PaceFrame reads as no background limit, and it then keeps
    // the foreground target.
    const std::uint32_t backgroundTarget = backgroundLimit ? FrameDurationUs(backgroundFrameLimitHz) : 0;
    // The duration is written before anything is published, so a refused write returns false with
    // PacingConfig untouched.
    if (!WriteCodeDword(durationImmediate, foregroundTarget))
        return false;

    PublishConfig(foregroundTarget, backgroundTarget, hybridPacing, spinThresholdUs, statsEnabled,
                  statsIntervalFrames, lateThresholdUs, backgroundLimit);
    (void)TakeStatsSample();

    MessageLine patched;
    patched << "Patched frame limiter to " << ClampFrameRate(frameLimitHz) << " Hz (" << foregroundTarget
            << " us/frame)";
    patched.Emit();

    // The game's own limiter now waits for the new duration by itself.
    if (!hybridPacing && !statsEnabled)
        return true;

    // The game's routine found at the call site is passed along with hostFrameTimeQuery, the place
    // where PaceFrame looks it up to read elapsed time.
    if (!RedirectCall(callSite, reinterpret_cast<const void*>(&PaceFrame), &hostFrameTimeQuery, *gameRoutine))
        return false;

    if (hybridPacing) {
        MessageLine line;
        line << "Installed hybrid frame pacing with spin threshold " << spinThresholdUs << " us";
        line.Emit();
    }
    if (statsEnabled) {
        MessageLine line;
        line << "Enabled frame pacing stats every " << PacingConfig.statsIntervalFrames.load()
             << " frames, late threshold " << lateThresholdUs << " us";
        line.Emit();
    }
    if (backgroundLimit && backgroundTarget != 0) {
        MessageLine line;
        line << "Enabled background frame limit: " << ClampFrameRate(backgroundFrameLimitHz) << " Hz ("
             << backgroundTarget << " us/frame)";
        line.Emit();
    }
    return true;
}
