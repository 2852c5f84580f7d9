/*
 * Defines the shared audio state the header declares, with each value starting at zero, false or
 * null.
 */
#include "freshcoat/audio/audio_state.h"

AudioSettings audioSettings;
void* previousFmodMethods[kFmodMethodCount] = {};
std::atomic<bool> stereoFallbackApplied{false};
std::atomic<bool> dspBufferFixPending{false};
std::atomic<std::uint32_t> runtimeLogCounters[kRuntimeMethodCount] = {};
