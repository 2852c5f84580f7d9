// Freshcoat's settings: "Freshcoat.ini", section [Freshcoat], read once.
#pragma once

#include "winapi/winapi.h"

#include <cstdint>

enum class PrecisionMode : std::uint32_t { Unchanged = 0, Single = 1, Double = 2, Extended = 3 };

// One field per key, in the file's reading order, holding the built-in
// defaults. Values are stored as read; each consumer applies its own bounds.
struct FreshcoatSettings {
    bool EnableGetTickCountHook = false;
    bool EnableSleepSpinFix = false;
    bool EnableCrashDumps = true;
    bool LogTimerCalls = false;
    bool LogVersionCalls = false;
    bool LogStartupDetails = false;
    std::uint32_t StartupSlowIoThresholdMs = 3;
    bool EnableAffinityModernization = true;
    bool LogAffinityPatch = false;
    bool EnableDpiAwareness = true;
    bool EnableTimerResolution = true;
    std::uint32_t TimerResolutionMs = 1;
    bool DisablePowerThrottling = true;
    bool LogPlatformModernization = false;
    bool EnableD3D9Probe = true;
    bool LogRenderHooks = false;
    bool EnableRenderPresentationPolicy = true;
    bool RenderForceFullscreenIntervalOne = true;
    bool EnableRenderResetSanitation = true;
    bool EnableRenderDeviceLostThrottle = true;
    std::uint32_t RenderDeviceLostSleepMs = 1;
    bool EnableRawMouseInput = true;
    bool EnableCursorClipModernization = true;
    bool EnableMouseSpiGuard = true;
    bool LogInputHooks = false;
    bool EnableAudioModernization = true;
    bool EnableDirectAudioInitPatch = true;
    bool LogAudioInitCalls = false;
    bool LogAudioRuntimeCalls = false;
    bool EnableAudioSetterElision = true;
    bool LogAudioSetterElision = false;
    bool AudioPreferStereoFallback = true;
    bool AudioFixMissingDspBuffer = true;
    std::uint32_t AudioForceSampleRateHz = 0;
    std::uint32_t AudioForceReportedFmodVersion = 0;
    std::uint32_t AudioMinDspBufferLength = 512;
    std::uint32_t AudioMinDspBufferCount = 4;
    std::uint32_t AudioRuntimeLogSampleLimit = 16;
    bool EnableFrameLimiterPatch = true;
    bool EnableHybridFramePacing = true;
    bool EnableFramePacingStats = false;
    bool EnableBackgroundFrameLimit = true;
    std::uint32_t FrameLimitHz = 60;
    std::uint32_t BackgroundFrameLimitHz = 15;
    std::uint32_t FramePacingSpinThresholdUs = 1500;
    std::uint32_t FramePacingStatsIntervalFrames = 600;
    std::uint32_t FramePacingLateThresholdUs = 500;
    bool EnableFpuPrecisionHook = false;
    ::PrecisionMode PrecisionMode = ::PrecisionMode::Unchanged;

    bool operator==(const FreshcoatSettings&) const = default;
};

// Full path of "Freshcoat.ini" beside the module file of `module`.
WideString IniPathFor(HMODULE module);

// Reads every key; cannot fail: anything unreadable takes its default.
FreshcoatSettings LoadFreshcoatSettings(HMODULE module);

// The two keys read as text.
PrecisionMode ParsePrecisionMode(const WCHAR* text);
std::uint32_t ParseReportedFmodVersion(const WCHAR* text);
