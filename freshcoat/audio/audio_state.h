// Freshcoat's audio settings and state: copied and cleared by the audio
// installer before any hook exists, then read by the replacements on
// whichever game threads call FMOD.
#pragma once

#include "freshcoat/audio/fmod_types.h"

#include <atomic>
#include <cstdint>

// The settings snapshot (field names as the summaries print them).
struct AudioSettings {
    std::atomic<bool> log_init{false};
    std::atomic<bool> log_runtime{false};
    std::atomic<bool> setter_elision{false};
    std::atomic<bool> log_setter_elision{false};
    std::atomic<bool> prefer_stereo_fallback{false};
    std::atomic<bool> fix_missing_dsp_buffer{false};
    std::atomic<std::uint32_t> force_sample_rate{0};
    std::atomic<std::uint32_t> force_reported_version{0};
    std::atomic<std::uint32_t> min_dsp_buffer_length{0};
    std::atomic<std::uint32_t> min_dsp_buffer_count{0};
    std::atomic<std::uint32_t> runtime_sample_limit{0};
};
extern AudioSettings audioSettings;

// What each hooked method's call led to before Freshcoat (the real method,
// or the old call target the direct patch found), indexed by FmodMethod.
// Read and written with the __atomic built-ins: a replacement may run on
// another thread the moment its site is switched.
extern void* previousFmodMethods[kFmodMethodCount];

inline void* PreviousFmodMethod(FmodMethod method)
{
    return __atomic_load_n(&previousFmodMethods[static_cast<unsigned>(method)], __ATOMIC_ACQUIRE);
}
template <class Function>
Function PreviousFmod(FmodMethod method)
{
    return reinterpret_cast<Function>(PreviousFmodMethod(method));
}
// The slot's address, as HookImport and RedirectCall take it.
inline void** PreviousFmodSlot(FmodMethod method)
{
    return &previousFmodMethods[static_cast<unsigned>(method)];
}

// The start-up handshake: armed by getDriverCaps, consumed by the next
// setSpeakerMode.
extern std::atomic<bool> stereoFallbackApplied;
extern std::atomic<bool> dspBufferFixPending;

// Sample counters of the runtime lines, one per runtime method, indexed by
// method minus kFirstRuntimeMethod.
extern std::atomic<std::uint32_t> runtimeLogCounters[kRuntimeMethodCount];
inline std::atomic<std::uint32_t>& RuntimeLogCounter(FmodMethod method)
{
    return runtimeLogCounters[static_cast<unsigned>(method) -
                              static_cast<unsigned>(kFirstRuntimeMethod)];
}
