/*
 * Stands in for the game's frame-time routine. PaceFrame asks the game's routine for the elapsed
 * time and picks the foreground or background target from the focus of the window raw input
 * subclassed. With hybrid pacing on, it waits out the rest of the frame in WaitForTarget. With
 * statistics on, AccountFrame adds each frame to PacingStats and composes a sample line once the
 * configured interval is reached. The value returned is the elapsed time after waiting, so the
 * caller sees a frame already at or past its target.
 */
#include "freshcoat/pacing/pace_frame.h"

#include "freshcoat/core/messages.h"
#include "freshcoat/input/input_state.h"
#include "freshcoat/pacing/pacing_state.h"
#include "winapi/winapi.h"

namespace {

using host::freshcoat::FrameTimeQuery;

FrameTimeQuery GameFrameTimeQuery()
{
    return reinterpret_cast<FrameTimeQuery>(__atomic_load_n(&hostFrameTimeQuery, __ATOMIC_ACQUIRE));
}

// The game counts as focused while raw input has recorded no window of it.
bool GameHasFocus()
{
    // Holding inputLock keeps subclassedWindow from changing between the read and the foreground
    // comparison.
    AcquireSRWLockExclusive(&inputLock);
    const HWND window = subclassedWindow;
    const bool focused = window == nullptr || GetForegroundWindow() == window;
    ReleaseSRWLockExclusive(&inputLock);
    return focused;
}

inline void ProcessorPause()
{
    __builtin_ia32_pause();
}

void ComposeFocusLine(bool focused, std::uint32_t target)
{
    ComposeQuietly([&](MessageLine& line) {
        line << "Frame pacing focus state: " << (focused ? "foreground" : "background")
             << ", target=" << target << " us";
    });
}

void ComposeSampleLine(const StatsSample& sample, std::uint32_t lateThreshold)
{
    ComposeQuietly([&](MessageLine& line) {
        line << "Frame pacing sample " << sample.frames << "f" << ": pre_avg=" << sample.pre_avg
             << "us" << ", final_avg=" << sample.final_avg << "us" << ", min=" << sample.min << "us"
             << ", max=" << sample.max << "us" << ", sleep_avg=" << sample.sleep_avg << "ms"
             << ", slept=" << sample.sleptFrames << ", late=" << sample.lateFrames << " (>"
             << lateThreshold << "us)" << ", overshoot_avg=" << sample.overshoot_avg << "us"
             << ", overshoot_max=" << sample.overshoot_max << "us";
    });
}

// Called only with pre < target. Sleeps whole milliseconds while that
// leaves more than the spin threshold of the frame, then polls the game's
// routine until the target is reached. Returns the last elapsed time.
std::uint32_t WaitForTarget(FrameTimeQuery query, std::uint32_t argument, std::uint32_t pre,
                            std::uint32_t target, std::uint32_t& sleptMs)
{
    const std::uint32_t remaining = target - pre;
    const std::uint32_t spinThreshold = PacingConfig.spinThresholdUs.load(std::memory_order_relaxed);
    if (remaining > spinThreshold) {
        // Only whole milliseconds above the spin threshold are slept: 9000 us remaining with a
        // 2000 us threshold sleeps 7 ms and leaves about 2000 us to spin, while 2500 us remaining
        // sleeps 0 ms and goes straight to spinning.
        sleptMs = (remaining - spinThreshold) / 1000;
        if (sleptMs > 0) {
            Sleep(sleptMs);
            const std::uint32_t afterSleep = query(argument);
            // Sleep can overrun, so a frame already past its target after the sleep returns
            // without spinning.
            if (afterSleep >= target)
                return afterSleep;
        }
    }
    std::uint32_t elapsed;
    do {
        ProcessorPause();
        elapsed = query(argument);
    } while (elapsed < target);
    return elapsed;
}

void AccountFrame(std::uint32_t pre, std::uint32_t final, std::uint32_t sleptMs, std::uint32_t target)
{
    PacingStatsRecord& stats = PacingStats;
    // A frame that ends early counts no overshoot, rather than wrapping below zero.
    const std::uint32_t overshoot = final > target ? final - target : 0;
    const std::uint32_t lateThreshold = PacingConfig.lateThresholdUs.load(std::memory_order_relaxed);
    stats.frames += 1;
    stats.sumPreUs += pre;
    stats.sumFinalUs += final;
    stats.sumSleepMs += sleptMs;
    if (sleptMs > 0)
        stats.sleptFrames += 1;
    if (final < stats.minFinalUs)
        stats.minFinalUs = final;
    if (final > stats.maxFinalUs)
        stats.maxFinalUs = final;
    stats.sumOvershootUs += overshoot;
    if (overshoot > stats.maxOvershootUs)
        stats.maxOvershootUs = overshoot;
    if (overshoot > lateThreshold)
        stats.lateFrames += 1;
    // Reaching the interval both composes the line and empties the statistics, so each line covers
    // exactly the frames since the previous one.
    if (stats.frames >= PacingConfig.statsIntervalFrames.load(std::memory_order_relaxed))
        ComposeSampleLine(TakeStatsSample(), lateThreshold);
}

} // namespace

std::uint32_t PaceFrame(std::uint32_t argument)
{
    const FrameTimeQuery query = GameFrameTimeQuery();
    const std::uint32_t pre = query ? query(argument) : 0;

    const bool focused = GameHasFocus();
    std::uint32_t target = PacingConfig.foregroundTargetUs.load(std::memory_order_acquire);
    const std::uint32_t backgroundTarget = PacingConfig.backgroundTargetUs.load(std::memory_order_relaxed);
    if (!focused && backgroundTarget != 0 && PacingConfig.backgroundEnabled.load(std::memory_order_relaxed))
        target = backgroundTarget;

    const std::int32_t focusState = focused ? 1 : 0;
    // The exchange records the new state and returns the old one, so the focus line is composed
    // only when the state changes.
    if (PacingConfig.lastFocusState.exchange(focusState) != focusState)
        ComposeFocusLine(focused, target);

    std::uint32_t sleptMs = 0;
    // The value final starts at pre, so an unpaced frame returns and accounts the routine's own
    // reading, which is 0 when there is no routine.
    std::uint32_t final = pre;
    // Without the game's routine elapsed time reads as 0 for ever: waiting
    // for a target would never end, so the frame is left unpaced.
    if (query && target != 0 && pre < target && PacingConfig.hybridEnabled.load(std::memory_order_relaxed))
        final = WaitForTarget(query, argument, pre, target, sleptMs);

    if (PacingConfig.statsEnabled.load(std::memory_order_relaxed))
        AccountFrame(pre, final, sleptMs, target);
    return final;
}
