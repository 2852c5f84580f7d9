// The GetTickCount hook against what it is built from and what it replaces,
// on the stand-in's real clock: a bare QueryPerformanceCounter (the hook's
// one system call) and the stand-in's own GetTickCount. With logging off
// the hook should cost its counter read plus one 64-bit division; compare
// the three as ratios within one run (qemu-i386 on a shared machine, not
// Windows).
#include "freshcoat/core/startup_state.h"
#include "freshcoat/platform/timer_hooks.h"
#include "freshcoat/platform/timer_switches.h"

#include "testbed/win/standin_control.h"

#include <benchmark/benchmark.h>

namespace {

void StartOnTheRealClock()
{
    standin::Reset();
    standin::SetClockMode(standin::ClockMode::Real);
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    InstallTimeBase.qpcFrequency.store(static_cast<std::uint64_t>(value.QuadPart));
    QueryPerformanceCounter(&value);
    InstallTimeBase.qpcAtInstall.store(static_cast<std::uint64_t>(value.QuadPart));
    timerLogEnabled.store(false);
}

void BM_TimerTickCountHook(benchmark::State& state)
{
    StartOnTheRealClock();
    for (auto _ : state)
        benchmark::DoNotOptimize(TickCountHook());
    standin::SetClockMode(standin::ClockMode::Simulated);
}

void BM_TimerQueryPerformanceCounter(benchmark::State& state)
{
    StartOnTheRealClock();
    for (auto _ : state) {
        LARGE_INTEGER counter{};
        benchmark::DoNotOptimize(QueryPerformanceCounter(&counter));
        benchmark::DoNotOptimize(counter);
    }
    standin::SetClockMode(standin::ClockMode::Simulated);
}

void BM_TimerStandinGetTickCount(benchmark::State& state)
{
    StartOnTheRealClock();
    for (auto _ : state)
        benchmark::DoNotOptimize(GetTickCount());
    standin::SetClockMode(standin::ClockMode::Simulated);
}

BENCHMARK(BM_TimerTickCountHook)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TimerQueryPerformanceCounter)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TimerStandinGetTickCount)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace
