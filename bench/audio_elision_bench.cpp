// Freshcoat's FMOD setters and runtime calls against the stand-in FMOD they
// pass on to, with logging and the stand-in's records off: Event::setVolume
// from its elision site with a repeated value (elided), the same with a
// value that alternates (every call cached and passed on), and
// Channel::setFrequency through its replacement against the bare stand-in
// method the import entry held before. The variants run in alternating
// blocks within one benchmark and are reported as ratios to the bare call
// (qemu-i386 on a shared machine, not Windows: only the ratios mean much).
#include "freshcoat/audio/audio_hooks.h"

#include "testbed/game/game_audio.h"
#include "testbed/game/standin_fmod.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdint>

namespace {

using Clock = std::chrono::steady_clock;
using standin_game::AudioSetter;

constexpr int kBlock = 500;

FMOD::Event* const kEvent = reinterpret_cast<FMOD::Event*>(0x7100);
FMOD::Event* const kOtherEvent = reinterpret_cast<FMOD::Event*>(0x7200);
FMOD::Channel* const kChannel = reinterpret_cast<FMOD::Channel*>(0x6100);

ChannelSetFloatFn EntryTarget()
{
    const FmodImport& import = kFmodImports[static_cast<unsigned>(FmodMethod::ChannelSetFrequency)];
    return reinterpret_cast<ChannelSetFloatFn>(static_cast<std::uintptr_t>(
        standin_game::ReadDword(standin_game::ImportEntryAddress(import.dll, import.name))));
}

ChannelSetFloatFn BareTarget()
{
    const FmodImport& import = kFmodImports[static_cast<unsigned>(FmodMethod::ChannelSetFrequency)];
    return reinterpret_cast<ChannelSetFloatFn>(
        standin_game::OriginalImportTarget(import.dll, import.name));
}

template <class Work>
double BlockSeconds(Work&& work)
{
    const auto start = Clock::now();
    for (int i = 0; i < kBlock; ++i)
        work(i);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_AudioSetterRatios(benchmark::State& state)
{
    standin::Reset();
    standin_game::Build();
    InstallAudioModernization(standin_game::Image(), true, false, false, true, false, true, true,
                              0, 0, 512, 4, 16);
    standin_fmod::SetRecording(false);
    const ChannelSetFloatFn replacement = EntryTarget();
    const ChannelSetFloatFn bare = BareTarget();
    const std::uint32_t half = std::bit_cast<std::uint32_t>(0.5f);
    const std::uint32_t quarter = std::bit_cast<std::uint32_t>(0.25f);
    standin_game::CallSetter(AudioSetter::EventSetVolume, kEvent, half);

    double elided = 0, stored = 0, frequency = 0, bareFrequency = 0;
    for (auto _ : state) {
        elided += BlockSeconds([&](int) {
            benchmark::DoNotOptimize(standin_game::CallSetter(AudioSetter::EventSetVolume, kEvent, half));
        });
        stored += BlockSeconds([&](int i) {
            benchmark::DoNotOptimize(standin_game::CallSetter(
                AudioSetter::EventSetVolume, kOtherEvent, (i & 1) ? half : quarter));
        });
        frequency += BlockSeconds([&](int) { benchmark::DoNotOptimize(replacement(kChannel, 44100.0f)); });
        bareFrequency += BlockSeconds([&](int) { benchmark::DoNotOptimize(bare(kChannel, 44100.0f)); });
    }
    const double calls = static_cast<double>(state.iterations()) * kBlock;
    state.counters["elided_ns"] = elided / calls * 1e9;
    state.counters["stored_ns"] = stored / calls * 1e9;
    state.counters["setFrequency_ns"] = frequency / calls * 1e9;
    state.counters["bare_setFrequency_ns"] = bareFrequency / calls * 1e9;
    state.counters["elided/bare"] = elided / bareFrequency;
    state.counters["stored/bare"] = stored / bareFrequency;
    state.counters["setFrequency/bare"] = frequency / bareFrequency;
    state.counters["elided/stored"] = elided / stored;
    standin_fmod::SetRecording(true);
}

BENCHMARK(BM_AudioSetterRatios)->Unit(benchmark::kMillisecond);

} // namespace
