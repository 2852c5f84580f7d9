// Frame pacing through the stand-in game's limiter on the stand-in's real
// clock: PaceFrame's sleep-then-spin against the game's own sleep-only loop
// and against a pure spin. The three take frames in turn, so each meets
// the same load of a shared machine, and their results are compared as
// ratios from one run rather than as absolute times.
//
// Per limiter: frame-end lateness (wall time of the frame beyond its target)
// at p50, p99 and max, and the share of the frame the game's thread spent
// on the processor, which for these limiters is the share spent spinning.
// Timings are those of qemu-i386 and the host's scheduler, not Windows'.
#include "freshcoat/pacing/frame_limiter.h"
#include "freshcoat/pacing/pacing_state.h"

#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

enum Limiter { kHybrid, kSleepOnly, kSpinOnly, kLimiterCount };
const char* const kLimiterNames[kLimiterCount] = {"hybrid", "sleep", "spin"};
constexpr std::uint32_t kSpinThresholdUs = 1500;
constexpr int kFramesPerLimiter = 300;

// One install serves all three: the configuration PaceFrame reads decides.
void Select(Limiter limiter)
{
    switch (limiter) {
    case kHybrid:
        PacingConfig.hybridEnabled.store(true);
        PacingConfig.spinThresholdUs.store(kSpinThresholdUs);
        break;
    case kSleepOnly:
        // PaceFrame hands back the game's reading at once; the game's own
        // loop of Sleep(1) waits for the duration the install wrote.
        PacingConfig.hybridEnabled.store(false);
        break;
    case kSpinOnly:
        PacingConfig.hybridEnabled.store(true);
        PacingConfig.spinThresholdUs.store(std::numeric_limits<std::uint32_t>::max());
        break;
    case kLimiterCount:
        break;
    }
}

double Nanoseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct Frames {
    std::vector<double> latenessUs;
    double busyNs = 0;
    double wallNs = 0;
};

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double Ratio(double numerator, double denominator)
{
    return denominator > 0 ? numerator / denominator : std::numeric_limits<double>::quiet_NaN();
}

void BM_FramePacing(benchmark::State& state)
{
    const auto hz = static_cast<std::uint32_t>(state.range(0));
    standin::Reset();
    standin::SetClockMode(standin::ClockMode::Real);
    standin_game::Build();
    if (!InstallFrameLimiter(standin_game::Image(), hz, true, kSpinThresholdUs, false, 600, 500, false, 15)) {
        state.SkipWithError("the frame limiter was not installed");
        return;
    }
    const double targetNs = FrameDurationUs(hz) * 1e3;

    Frames frames[kLimiterCount];
    for (auto _ : state) {
        for (int limiter = 0; limiter < kLimiterCount; ++limiter) {
            Select(static_cast<Limiter>(limiter));
            const double wallStart = Nanoseconds(CLOCK_MONOTONIC);
            const double cpuStart = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
            standin_game::RestartFrameClock();
            benchmark::DoNotOptimize(standin_game::RunFrameLimiterStep());
            const double cpuEnd = Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
            const double wallEnd = Nanoseconds(CLOCK_MONOTONIC);
            Frames& f = frames[limiter];
            f.latenessUs.push_back((wallEnd - wallStart - targetNs) / 1e3);
            f.busyNs += cpuEnd - cpuStart;
            f.wallNs += wallEnd - wallStart;
        }
    }

    struct Summary {
        double p50, p99, max, busy;
    } summary[kLimiterCount];
    for (int limiter = 0; limiter < kLimiterCount; ++limiter) {
        const Frames& f = frames[limiter];
        summary[limiter] = {Percentile(f.latenessUs, 0.50), Percentile(f.latenessUs, 0.99),
                            Percentile(f.latenessUs, 1.0), Ratio(f.busyNs, f.wallNs)};
        const std::string name = kLimiterNames[limiter];
        state.counters[name + "_late_p50_us"] = summary[limiter].p50;
        state.counters[name + "_late_p99_us"] = summary[limiter].p99;
        state.counters[name + "_late_max_us"] = summary[limiter].max;
        state.counters[name + "_busy_share"] = summary[limiter].busy;
    }
    for (int other : {kSleepOnly, kSpinOnly}) {
        const std::string over = std::string("hybrid_over_") + kLimiterNames[other];
        state.counters[over + "_late_p50"] = Ratio(summary[kHybrid].p50, summary[other].p50);
        state.counters[over + "_late_p99"] = Ratio(summary[kHybrid].p99, summary[other].p99);
        state.counters[over + "_late_max"] = Ratio(summary[kHybrid].max, summary[other].max);
        state.counters[over + "_busy"] = Ratio(summary[kHybrid].busy, summary[other].busy);
    }
    standin::SetClockMode(standin::ClockMode::Simulated);
}

BENCHMARK(BM_FramePacing)
    ->ArgName("hz")
    ->Arg(60)
    ->Arg(144)
    ->Arg(360)
    ->Iterations(kFramesPerLimiter)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
