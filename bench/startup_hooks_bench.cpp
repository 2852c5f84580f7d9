// The start-up profiler's file replacements with detail mode off, against
// the bare stand-in functions the game's import entries held before: a
// CreateFileA (with its CloseHandle, in both) and a 16-byte ReadFile. Each
// hooked call is measured twice: while calls tie the slowest open (every
// call takes 0 ms, so each one names the slowest and takes the lock) and
// below a slower open already seen (the common case once one open took a
// millisecond). The variants run in alternating blocks within one
// benchmark and are reported as ratios to the bare call (qemu-i386 on a
// shared machine, not Windows: only the ratios mean much).
#include "freshcoat/profiler/startup_hooks.h"
#include "freshcoat/profiler/startup_summary.h"

#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using CreateFileAFunction = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
using ReadFileFunction = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

constexpr int kBlock = 200;

template <class Function>
Function EntryTarget(const char* function)
{
    return reinterpret_cast<Function>(static_cast<std::uintptr_t>(
        standin_game::ReadDword(standin_game::ImportEntryAddress("KERNEL32.dll", function))));
}

template <class Function>
Function BareTarget(const char* function)
{
    return reinterpret_cast<Function>(standin_game::OriginalImportTarget("KERNEL32.dll", function));
}

template <class Work>
double BlockSeconds(Work&& work)
{
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i)
        work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StartupHookRatios(benchmark::State& state)
{
    standin::Reset();
    standin_game::Build();
    standin::SetClockMode(standin::ClockMode::Real);
    InstallStartupHooks(standin_game::Image());
    InstallStartupProfiler(standin_game::Image(), false, 3);

    char pattern[] = "/tmp/startup-bench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern) ? pattern : "/tmp";
    const std::string path = dir + "/gmodelspc.tex";
    std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'x');

    const auto hookedOpen = EntryTarget<CreateFileAFunction>("CreateFileA");
    const auto bareOpen = BareTarget<CreateFileAFunction>("CreateFileA");
    const auto hookedRead = EntryTarget<ReadFileFunction>("ReadFile");
    const auto bareRead = BareTarget<ReadFileFunction>("ReadFile");
    auto open = [&](CreateFileAFunction function) {
        HANDLE file = function(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        benchmark::DoNotOptimize(file);
        CloseHandle(file);
    };
    HANDLE file = bareOpen(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    char buffer[16];
    DWORD read = 0;
    auto readOnce = [&](ReadFileFunction function) {
        benchmark::DoNotOptimize(function(file, buffer, sizeof buffer, &read, nullptr));
    };

    double openTie = 0, openBelow = 0, openBare = 0, readHooked = 0, readBare = 0;
    for (auto _ : state) {
        startupProfiler.slowest_file_open_ms.store(0);
        openTie += BlockSeconds([&] { open(hookedOpen); });
        startupProfiler.slowest_file_open_ms.store(1000);
        openBelow += BlockSeconds([&] { open(hookedOpen); });
        openBare += BlockSeconds([&] { open(bareOpen); });
        readHooked += BlockSeconds([&] { readOnce(hookedRead); });
        readBare += BlockSeconds([&] { readOnce(bareRead); });
    }
    CloseHandle(file);
    std::remove(path.c_str());
    std::remove(dir.c_str());

    const double calls = static_cast<double>(state.iterations()) * kBlock;
    state.counters["open_tie_ns"] = openTie / calls * 1e9;
    state.counters["open_below_ns"] = openBelow / calls * 1e9;
    state.counters["bare_open_ns"] = openBare / calls * 1e9;
    state.counters["read_ns"] = readHooked / calls * 1e9;
    state.counters["bare_read_ns"] = readBare / calls * 1e9;
    state.counters["open_tie/bare"] = openTie / openBare;
    state.counters["open_below/bare"] = openBelow / openBare;
    state.counters["read/bare"] = readHooked / readBare;
}

BENCHMARK(BM_StartupHookRatios)->Unit(benchmark::kMillisecond);

} // namespace
