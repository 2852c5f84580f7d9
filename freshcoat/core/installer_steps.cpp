// The installer's table: one row per step, in the order they run. Each
// feature fills the action of its own row.
#include "freshcoat/audio/audio_hooks.h"
#include "freshcoat/core/crash_handling.h"
#include "freshcoat/core/installer.h"
#include "freshcoat/core/startup_state.h"
#include "freshcoat/input/input_install.h"
#include "freshcoat/input/input_switches.h"
#include "freshcoat/pacing/frame_limiter.h"
#include "freshcoat/platform/affinity.h"
#include "freshcoat/platform/fpu_precision.h"
#include "freshcoat/platform/platform_switches.h"
#include "freshcoat/platform/process_settings.h"
#include "freshcoat/platform/timer_period_hooks.h"
#include "freshcoat/platform/timer_hooks.h"
#include "freshcoat/platform/timer_switches.h"
#include "freshcoat/platform/version_hooks.h"
#include "freshcoat/profiler/startup_summary.h"
#include "freshcoat/render/render_hooks.h"

namespace {

void PublishPlatformLogSwitch(InstallContext& context)
{
    platformLogEnabled.exchange(context.settings.LogPlatformModernization);
}

// Taken before any timer hook exists, so the hooks' time base predates
// every call they answer. A failing query leaves its half at zero.
void CaptureInstallTimeBase(InstallContext&)
{
    LARGE_INTEGER value{};
    if (QueryPerformanceFrequency(&value))
        InstallTimeBase.qpcFrequency.store(static_cast<std::uint64_t>(value.QuadPart));
    value.QuadPart = 0;
    if (QueryPerformanceCounter(&value))
        InstallTimeBase.qpcAtInstall.store(static_cast<std::uint64_t>(value.QuadPart));
}

void PublishTimerSwitches(InstallContext& context)
{
    spinFixThreadId.exchange(mainThreadId.load());
    spinFixEnabled.exchange(context.settings.EnableSleepSpinFix);
    timerLogEnabled.exchange(context.settings.LogTimerCalls);
}

void PublishRawInputSwitch(InstallContext& context)
{
    rawInputSwitch.exchange(context.settings.EnableRawMouseInput);
    if (!context.settings.EnableRawMouseInput) {
        motionAccumulatorX.exchange(0);
        motionAccumulatorY.exchange(0);
    }
}

void PublishInputSwitches(InstallContext& context)
{
    inputLogSwitch.exchange(context.settings.LogInputHooks);
    clipSwitch.exchange(context.settings.EnableCursorClipModernization);
    guardSwitch.exchange(context.settings.EnableMouseSpiGuard);
}

// The result is not needed: the limiter composes its own lines.
void InstallFrameLimiterStep(InstallContext& context)
{
    const FreshcoatSettings& settings = context.settings;
    InstallFrameLimiter(context.hostImage, settings.FrameLimitHz, settings.EnableHybridFramePacing,
                        settings.FramePacingSpinThresholdUs, settings.EnableFramePacingStats,
                        settings.FramePacingStatsIntervalFrames, settings.FramePacingLateThresholdUs,
                        settings.EnableBackgroundFrameLimit, settings.BackgroundFrameLimitHz);
}

void InstallRawMouseInputStep(InstallContext& context)
{
    InstallRawMouseInput(context.hostImage);
}

void InstallCursorClipStep(InstallContext& context)
{
    InstallCursorClipHook(context.hostImage);
}

void InstallSettingsGuardStep(InstallContext& context)
{
    InstallSettingsGuard(context.hostImage);
}

// Configures the start-up profiler, hooks what the library entry could not
// and flushes the detail events held until now.
void InstallStartupProfilerStep(InstallContext& context)
{
    InstallStartupProfiler(context.hostImage, context.settings.LogStartupDetails,
                           context.settings.StartupSlowIoThresholdMs);
}

// Hooks what the library entry left unhooked and ends the early phase; the
// result is not needed (the pass composes its own lines).
void InstallVersionHooksStep(InstallContext& context)
{
    InstallVersionHooks(context.hostImage, context.settings.LogVersionCalls);
}

// Rows 4 to 6 ignore the results: each setting composes its own lines.
void ApplyDpiAwarenessStep(InstallContext&)
{
    ApplyDpiAwareness();
}

void RequestTimerResolutionStep(InstallContext& context)
{
    RequestTimerResolution(context.settings.TimerResolutionMs);
}

void DisableThrottlingStep(InstallContext&)
{
    DisableExecutionSpeedThrottling();
}

void InstallTimerPeriodHooksStep(InstallContext& context)
{
    InstallTimerPeriodHooks(context.hostImage);
}

// A refused patch leaves the game's call as it was; the patch composes
// its own preflight line.
void InstallAffinityPatchStep(InstallContext& context)
{
    InstallAffinityPatch(context.hostImage, context.settings.LogAffinityPatch);
}

void InstallTickCountHookStep(InstallContext& context)
{
    InstallTickCountHook(context.hostImage);
}

void InstallSleepHookStep(InstallContext& context)
{
    InstallSleepHook(context.hostImage);
}

void ApplyFpuPrecisionStep(InstallContext& context)
{
    ApplyFpuPrecision(context.settings.PrecisionMode);
}

// The result is not needed: a failed install leaves the game's lookups as
// they were.
void InstallRenderProbeStep(InstallContext& context)
{
    const FreshcoatSettings& settings = context.settings;
    InstallRenderProbe(context.hostImage, settings.LogRenderHooks,
                       settings.EnableRenderPresentationPolicy,
                       settings.RenderForceFullscreenIntervalOne,
                       settings.EnableRenderResetSanitation,
                       settings.EnableRenderDeviceLostThrottle, settings.RenderDeviceLostSleepMs);
}

// The result is not needed: the audio installer composes its own lines.
void InstallAudioModernizationStep(InstallContext& context)
{
    const FreshcoatSettings& settings = context.settings;
    InstallAudioModernization(
        context.hostImage, settings.EnableDirectAudioInitPatch, settings.LogAudioInitCalls,
        settings.LogAudioRuntimeCalls, settings.EnableAudioSetterElision,
        settings.LogAudioSetterElision, settings.AudioPreferStereoFallback,
        settings.AudioFixMissingDspBuffer, settings.AudioForceSampleRateHz,
        settings.AudioForceReportedFmodVersion, settings.AudioMinDspBufferLength,
        settings.AudioMinDspBufferCount, settings.AudioRuntimeLogSampleLimit);
}

void InstallCrashHandlingStep(InstallContext& context)
{
    InstallCrashHandling(context.freshcoatModule);
}

void InstallSetFilterHookStep(InstallContext& context)
{
    InstallSetFilterHook(context.hostImage);
}

using S = FreshcoatSettings;

} // namespace

std::array<InstallerStep, kLastStep - kFirstTableStep + 1>& InstallerSteps()
{
    static std::array<InstallerStep, kLastStep - kFirstTableStep + 1> steps = {{
        {3, nullptr, PublishPlatformLogSwitch},
        {4, &S::EnableDpiAwareness, ApplyDpiAwarenessStep},
        {5, &S::EnableTimerResolution, RequestTimerResolutionStep},
        {6, &S::DisablePowerThrottling, DisableThrottlingStep},
        {7, nullptr, CaptureInstallTimeBase},
        {8, nullptr, PublishTimerSwitches},
        {9, nullptr, PublishRawInputSwitch},
        {10, nullptr, PublishInputSwitches},
        {11, &S::EnableCrashDumps, InstallCrashHandlingStep},
        {12, nullptr, InstallStartupProfilerStep},
        {13, nullptr, InstallVersionHooksStep},
        {14, &S::EnableAffinityModernization, InstallAffinityPatchStep},
        {15, &S::EnableAudioModernization, InstallAudioModernizationStep},
        {16, &S::EnableFrameLimiterPatch, InstallFrameLimiterStep},
        {17, &S::EnableD3D9Probe, InstallRenderProbeStep},
        {18, &S::EnableRawMouseInput, InstallRawMouseInputStep},
        {19, &S::EnableCursorClipModernization, InstallCursorClipStep},
        {20, &S::EnableMouseSpiGuard, InstallSettingsGuardStep},
        {21, &S::EnableTimerResolution, InstallTimerPeriodHooksStep},
        {22, &S::EnableGetTickCountHook, InstallTickCountHookStep},
        {23, &S::EnableCrashDumps, InstallSetFilterHookStep},
        {24, &S::EnableSleepSpinFix, InstallSleepHookStep},
        {25, &S::EnableFpuPrecisionHook, ApplyFpuPrecisionStep},
    }};
    return steps;
}
