/*
 * Defines the shared pacing records and takes statistics samples. TakeStatsSample copies the
 * counters, derives each average by dividing its sum by the frame count, and resets PacingStats to
 * its defaults.
 */
#include "freshcoat/pacing/pacing_state.h"

PacingConfigRecord PacingConfig;
void* hostFrameTimeQuery = nullptr;
PacingStatsRecord PacingStats;

namespace {

// Averages of 32-bit values stay below 2^32.
std::uint32_t Average(std::uint64_t sum, std::uint32_t count)
{
    return static_cast<std::uint32_t>(sum / count);
}

} // namespace

StatsSample TakeStatsSample()
{
    const PacingStatsRecord& stats = PacingStats;
    StatsSample sample;
    sample.frames = stats.frames;
    sample.sleptFrames = stats.sleptFrames;
    sample.lateFrames = stats.lateFrames;
    sample.max = stats.maxFinalUs;
    // With no frames, the averages would divide by zero and min would carry its starting value, so
    // both stay 0.
    if (stats.frames != 0) {
        sample.min = stats.minFinalUs;
        sample.pre_avg = Average(stats.sumPreUs, stats.frames);
        sample.final_avg = Average(stats.sumFinalUs, stats.frames);
        sample.sleep_avg = Average(stats.sumSleepMs, stats.frames);
        sample.overshoot_avg = Average(stats.sumOvershootUs, stats.frames);
        sample.overshoot_max = stats.maxOvershootUs;
    }
    PacingStats = PacingStatsRecord{};
    return sample;
}
