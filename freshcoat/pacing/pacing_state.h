// What the frame limiter's install publishes to PaceFrame, and the
// statistics PaceFrame keeps about how well frames met their target.
#pragma once

#include <atomic>
#include <cstdint>

// Written by the install before the frame-time call is redirected, read by
// PaceFrame on the game's thread afterwards.
struct PacingConfigRecord {
    std::atomic<std::uint32_t> foregroundTargetUs{0};
    // 0 when the background limit is off.
    std::atomic<std::uint32_t> backgroundTargetUs{0};
    std::atomic<std::uint32_t> spinThresholdUs{0};
    std::atomic<bool> hybridEnabled{false};
    std::atomic<bool> statsEnabled{false};
    std::atomic<bool> backgroundEnabled{false};
    // -1 until PaceFrame first looked at the focus; then 1 (foreground) or 0.
    std::atomic<std::int32_t> lastFocusState{-1};
    std::atomic<std::uint32_t> lateThresholdUs{0};
    // At least 1.
    std::atomic<std::uint32_t> statsIntervalFrames{1};
};
extern PacingConfigRecord PacingConfig;

// The game's frame-time routine (host::freshcoat::FrameTimeQuery), as the
// redirected call reached it before. Null until recorded; stored by the
// redirect before the call changes, so PaceFrame always finds it there.
extern void* hostFrameTimeQuery;

// Touched only by PaceFrame on the game's thread (and reset once by the
// install before PaceFrame can run), so plain values.
struct PacingStatsRecord {
    std::uint32_t frames = 0;
    std::uint32_t sleptFrames = 0;
    std::uint32_t lateFrames = 0;
    std::uint32_t minFinalUs = 0xFFFFFFFFu;
    std::uint32_t maxFinalUs = 0;
    std::uint32_t maxOvershootUs = 0;
    std::uint64_t sumPreUs = 0;
    std::uint64_t sumFinalUs = 0;
    std::uint64_t sumSleepMs = 0;
    std::uint64_t sumOvershootUs = 0;
};
extern PacingStatsRecord PacingStats;

struct StatsSample {
    std::uint32_t frames = 0;
    std::uint32_t sleptFrames = 0;
    std::uint32_t lateFrames = 0;
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::uint32_t pre_avg = 0;
    std::uint32_t final_avg = 0;
    std::uint32_t sleep_avg = 0;
    std::uint32_t overshoot_avg = 0;
    std::uint32_t overshoot_max = 0;
};

// The statistics gathered since the last sample (all 0 when no frame was
// counted); empties PacingStats.
StatsSample TakeStatsSample();
