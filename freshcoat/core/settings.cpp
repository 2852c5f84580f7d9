/*
 * Loads FreshcoatSettings from Freshcoat.ini, found beside the given module, under the Freshcoat
 * section, through the Windows private-profile functions. A key table maps each name to a kind and
 * a member pointer. LoadFreshcoatSettings walks the table in order, passing each member's built-in
 * value as the default, so a missing key or file keeps that value. Two keys are read as text: a
 * reported FMOD version parsed as a number, and a precision name mapped to PrecisionMode.
 */
#include "freshcoat/core/settings.h"

#include <cstring>
#include <string>

namespace {

const WCHAR kSection[] = WTEXT("Freshcoat");
const WCHAR kIniFileName[] = WTEXT("Freshcoat.ini");
constexpr DWORD kPathCapacity = 260;
constexpr DWORD kTextCapacity = 64;

// Flag and Number keys carry a member pointer; ReportedVersion and Precision keys carry none and
// have their own case in the loader.
enum class KeyKind { Flag, Number, ReportedVersion, Precision };

struct SettingKey {
    const WCHAR* name;
    KeyKind kind;
    bool FreshcoatSettings::*flag;
    std::uint32_t FreshcoatSettings::*number;
};

// Each helper fills only the pointer of its kind and leaves the other null, so the loader's switch
// dereferences only the pointer that was set.
constexpr SettingKey Flag(const WCHAR* name, bool FreshcoatSettings::*field)
{
    return {name, KeyKind::Flag, field, nullptr};
}
constexpr SettingKey Number(const WCHAR* name, std::uint32_t FreshcoatSettings::*field)
{
    return {name, KeyKind::Number, nullptr, field};
}

using S = FreshcoatSettings;

// The file's keys in reading order.
const SettingKey kKeys[] = {
    Flag(WTEXT("EnableGetTickCountHook"), &S::EnableGetTickCountHook),
    Flag(WTEXT("EnableSleepSpinFix"), &S::EnableSleepSpinFix),
    Flag(WTEXT("EnableCrashDumps"), &S::EnableCrashDumps),
    Flag(WTEXT("LogTimerCalls"), &S::LogTimerCalls),
    Flag(WTEXT("LogVersionCalls"), &S::LogVersionCalls),
    Flag(WTEXT("LogStartupDetails"), &S::LogStartupDetails),
    Number(WTEXT("StartupSlowIoThresholdMs"), &S::StartupSlowIoThresholdMs),
    Flag(WTEXT("EnableAffinityModernization"), &S::EnableAffinityModernization),
    Flag(WTEXT("LogAffinityPatch"), &S::LogAffinityPatch),
    Flag(WTEXT("EnableDpiAwareness"), &S::EnableDpiAwareness),
    Flag(WTEXT("EnableTimerResolution"), &S::EnableTimerResolution),
    Number(WTEXT("TimerResolutionMs"), &S::TimerResolutionMs),
    Flag(WTEXT("DisablePowerThrottling"), &S::DisablePowerThrottling),
    Flag(WTEXT("LogPlatformModernization"), &S::LogPlatformModernization),
    Flag(WTEXT("EnableD3D9Probe"), &S::EnableD3D9Probe),
    Flag(WTEXT("LogRenderHooks"), &S::LogRenderHooks),
    Flag(WTEXT("EnableRenderPresentationPolicy"), &S::EnableRenderPresentationPolicy),
    Flag(WTEXT("RenderForceFullscreenIntervalOne"), &S::RenderForceFullscreenIntervalOne),
    Flag(WTEXT("EnableRenderResetSanitation"), &S::EnableRenderResetSanitation),
    Flag(WTEXT("EnableRenderDeviceLostThrottle"), &S::EnableRenderDeviceLostThrottle),
    Number(WTEXT("RenderDeviceLostSleepMs"), &S::RenderDeviceLostSleepMs),
    Flag(WTEXT("EnableRawMouseInput"), &S::EnableRawMouseInput),
    Flag(WTEXT("EnableCursorClipModernization"), &S::EnableCursorClipModernization),
    Flag(WTEXT("EnableMouseSpiGuard"), &S::EnableMouseSpiGuard),
    Flag(WTEXT("LogInputHooks"), &S::LogInputHooks),
    Flag(WTEXT("EnableAudioModernization"), &S::EnableAudioModernization),
    Flag(WTEXT("EnableDirectAudioInitPatch"), &S::EnableDirectAudioInitPatch),
    Flag(WTEXT("LogAudioInitCalls"), &S::LogAudioInitCalls),
    Flag(WTEXT("LogAudioRuntimeCalls"), &S::LogAudioRuntimeCalls),
    Flag(WTEXT("EnableAudioSetterElision"), &S::EnableAudioSetterElision),
    Flag(WTEXT("LogAudioSetterElision"), &S::LogAudioSetterElision),
    Flag(WTEXT("AudioPreferStereoFallback"), &S::AudioPreferStereoFallback),
    Flag(WTEXT("AudioFixMissingDspBuffer"), &S::AudioFixMissingDspBuffer),
    Number(WTEXT("AudioForceSampleRateHz"), &S::AudioForceSampleRateHz),
    {WTEXT("AudioForceReportedFmodVersion"), KeyKind::ReportedVersion, nullptr, nullptr},
    Number(WTEXT("AudioMinDspBufferLength"), &S::AudioMinDspBufferLength),
    Number(WTEXT("AudioMinDspBufferCount"), &S::AudioMinDspBufferCount),
    Number(WTEXT("AudioRuntimeLogSampleLimit"), &S::AudioRuntimeLogSampleLimit),
    Flag(WTEXT("EnableFrameLimiterPatch"), &S::EnableFrameLimiterPatch),
    Flag(WTEXT("EnableHybridFramePacing"), &S::EnableHybridFramePacing),
    Flag(WTEXT("EnableFramePacingStats"), &S::EnableFramePacingStats),
    Flag(WTEXT("EnableBackgroundFrameLimit"), &S::EnableBackgroundFrameLimit),
    Number(WTEXT("FrameLimitHz"), &S::FrameLimitHz),
    Number(WTEXT("BackgroundFrameLimitHz"), &S::BackgroundFrameLimitHz),
    Number(WTEXT("FramePacingSpinThresholdUs"), &S::FramePacingSpinThresholdUs),
    Number(WTEXT("FramePacingStatsIntervalFrames"), &S::FramePacingStatsIntervalFrames),
    Number(WTEXT("FramePacingLateThresholdUs"), &S::FramePacingLateThresholdUs),
    Flag(WTEXT("EnableFpuPrecisionHook"), &S::EnableFpuPrecisionHook),
    {WTEXT("PrecisionMode"), KeyKind::Precision, nullptr, nullptr},
};
// Guards the table's length: adding or dropping a key without updating the count fails the build.
static_assert(sizeof(kKeys) / sizeof(kKeys[0]) == 49);

// A text key into a zeroed 64-character buffer; the profile function always
// terminates what it returns.
WideString ReadText(const WideString& path, const WCHAR* key, const WCHAR* defaultText)
{
    WCHAR buffer[kTextCapacity] = {};
    GetPrivateProfileStringW(kSection, key, defaultText, buffer, kTextCapacity, path.c_str());
    // A value longer than 63 characters is cut to fit the buffer.
    buffer[kTextCapacity - 1] = 0;
    return WideString(buffer);
}

} // namespace

WideString IniPathFor(HMODULE module)
{
    WCHAR buffer[kPathCapacity] = {};
    GetModuleFileNameW(module, buffer, kPathCapacity);
    // A path cut short at 260 characters may lack its terminator; zeroing the last slot bounds it.
    buffer[kPathCapacity - 1] = 0;

    WideString path(buffer);
    // Keeps everything through the last backslash or slash, so C:\Game\freshcoat.dll gives
    // C:\Game\Freshcoat.ini. With no separator, even an empty buffer after a failed lookup, the
    // bare file name goes to the profile functions, which look for it in the Windows directory.
    const std::size_t separator = path.find_last_of(WTEXT("\\/"));
    if (separator == WideString::npos)
        path.clear();
    else
        path.resize(separator + 1);
    return path + kIniFileName;
}

std::uint32_t ParseReportedFmodVersion(const WCHAR* text)
{
    if (text == nullptr || text[0] == 0)
        return 0;
    WCHAR* end = nullptr;
    // Base 0 lets the prefix choose the base, so "0x40000" and "262144" give the same value.
    const unsigned long value = wincrt::wcstoul(text, &end, 0);
    // When no digits are consumed the text is not a number, and the result is 0, as for an empty
    // key.
    if (end == text)
        return 0;
    return static_cast<std::uint32_t>(value);
}

PrecisionMode ParsePrecisionMode(const WCHAR* text)
{
    // Lower-cased as in the C locale: under another one (Turkish, say) the
    // C library may lower-case 'I' to a letter that is not 'i'.
    std::string name;
    for (const WCHAR* c = text; c != nullptr && *c != 0; ++c) {
        // Keeps the low byte of each character and folds only A to Z; for example, "Double53"
        // becomes "double53" and maps to Double.
        const char low = static_cast<char>(*c & 0xFF);
        name.push_back(low >= 'A' && low <= 'Z' ? static_cast<char>(low - 'A' + 'a') : low);
    }

    if (name == "single" || name == "single24" || name == "24")
        return PrecisionMode::Single;
    if (name == "double" || name == "double53" || name == "53")
        return PrecisionMode::Double;
    if (name == "extended" || name == "extended64" || name == "64")
        return PrecisionMode::Extended;
    // Any other text, including an empty value, leaves the precision as it is.
    return PrecisionMode::Unchanged;
}

FreshcoatSettings LoadFreshcoatSettings(HMODULE module)
{
    const WideString path = IniPathFor(module);
    FreshcoatSettings settings;
    for (const SettingKey& key : kKeys) {
        switch (key.kind) {
        case KeyKind::Flag:
            // The member's initial value, as 1 or 0, is the default; any non-zero number in the
            // file turns the flag on, so 2 reads as true.
            settings.*key.flag = GetPrivateProfileIntW(kSection, key.name,
                                                       settings.*key.flag ? 1 : 0, path.c_str()) != 0;
            break;
        case KeyKind::Number:
            settings.*key.number = GetPrivateProfileIntW(
                kSection, key.name, static_cast<INT>(settings.*key.number), path.c_str());
            break;
        case KeyKind::ReportedVersion:
            // The empty default makes a missing key parse to 0.
            settings.AudioForceReportedFmodVersion =
                ParseReportedFmodVersion(ReadText(path, key.name, WTEXT("")).c_str());
            break;
        case KeyKind::Precision:
            settings.PrecisionMode =
                ParsePrecisionMode(ReadText(path, key.name, WTEXT("unchanged")).c_str());
            break;
        }
    }
    return settings;
}
