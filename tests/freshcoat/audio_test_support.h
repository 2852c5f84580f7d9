// Shared by the audio tests: the audio installer on the stand-in game with
// settings as Freshcoat.ini's defaults, the lines it composed, and the calls
// that reached the stand-in FMOD.
#pragma once

#include "freshcoat/audio/audio_hooks.h"
#include "freshcoat/audio/audio_state.h"
#include "freshcoat/core/diagnostics.h"

#include "host/freshcoat.h"
#include "testbed/game/game_audio.h"
#include "testbed/game/standin_fmod.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace audio_test {

constexpr std::uintptr_t kBase = standin_game::kImageBase;

// The installer's arguments after the image, defaults as Freshcoat.ini's.
struct AudioSwitches {
    bool directPatch = true;
    bool logInit = false;
    bool logRuntime = false;
    bool setterElision = true;
    bool logSetterElision = false;
    bool preferStereoFallback = true;
    bool fixMissingDspBuffer = true;
    std::uint32_t forceSampleRateHz = 0;
    std::uint32_t forceReportedVersion = 0;
    std::uint32_t minDspBufferLength = 512;
    std::uint32_t minDspBufferCount = 4;
    std::uint32_t runtimeSampleLimit = 16;
};

inline bool Install(const AudioSwitches& s = {}, HMODULE host = standin_game::Image())
{
    return InstallAudioModernization(host, s.directPatch, s.logInit, s.logRuntime, s.setterElision,
                                     s.logSetterElision, s.preferStereoFallback,
                                     s.fixMissingDspBuffer, s.forceSampleRateHz,
                                     s.forceReportedVersion, s.minDspBufferLength,
                                     s.minDspBufferCount, s.runtimeSampleLimit);
}

// The summary of both installers with the default settings.
inline const std::string kDefaultSuffix =
    " (force_sample_rate=off, force_reported_version=off, min_dsp_buffer=512x4, "
    "prefer_stereo_fallback=on, fix_missing_dsp_buffer=on, log_init=off, log_runtime=off, "
    "setter_elision=on, log_setter_elision=off, runtime_sample_limit=16)";

// A line without its ", stack=" tail (the frames depend on the build).
inline std::string WithoutStack(const std::string& line)
{
    const std::size_t stack = line.find(", stack=");
    return stack == std::string::npos ? line : line.substr(0, stack);
}

// The composed lines that start with `start`, stack tails cut off.
inline std::vector<std::string> LinesStartingWith(const std::string& start)
{
    std::vector<std::string> found;
    for (const std::string& line : standin::MessageLines())
        if (line.compare(0, start.size(), start) == 0)
            found.push_back(WithoutStack(line));
    return found;
}

inline bool HasLine(const std::string& line)
{
    for (const std::string& seen : standin::MessageLines())
        if (WithoutStack(seen) == line)
            return true;
    return false;
}

// What the installer composes for one row of the direct patch.
inline std::string SiteText(const host::freshcoat::AudioStartupCall& call)
{
    char offset[16];
    std::snprintf(offset, sizeof offset, "%x", call.site);
    return std::string(call.name) + " at Corvelle.exe+0x" + offset;
}

// Calls that reached the stand-in FMOD's `method`, with their arguments.
inline std::vector<std::vector<std::uint32_t>> CallsOf(standin_fmod::Method method,
                                                       const std::string& dll = "")
{
    std::string name = standin_fmod::CallName(method);
    if (!dll.empty())
        name = dll + name.substr(name.find('!'));
    std::vector<std::vector<std::uint32_t>> calls;
    for (const auto& call : standin_game::ImportCallRecords())
        if (call.name == name)
            calls.push_back(call.arguments);
    return calls;
}

// The FMOD calls in order, as "method(arguments after the object)".
inline std::vector<std::string> FmodCallTexts()
{
    std::vector<std::string> texts;
    for (const auto& call : standin_game::ImportCallRecords()) {
        const std::size_t bang = call.name.find('!');
        const std::size_t at = call.name.find('@');
        if (bang == std::string::npos || at == std::string::npos || call.name.find("FMOD@@") == std::string::npos)
            continue;
        std::string text = call.name.substr(bang + 2, at - bang - 2) + "(";
        for (std::size_t i = 1; i < call.arguments.size(); ++i)
            text += (i > 1 ? ", " : "") + std::to_string(call.arguments[i]);
        texts.push_back(text + ")");
    }
    return texts;
}

// The direct patch's rows in the host table's order, with their methods.
constexpr FmodMethod kRowMethods[7] = {
    FmodMethod::GetVersion,       FmodMethod::SetSoftwareChannels, FmodMethod::GetDriverCaps,
    FmodMethod::SetDSPBufferSize, FmodMethod::SetSpeakerMode,      FmodMethod::SetSpeakerMode,
    FmodMethod::SetSoftwareFormat,
};

inline std::uintptr_t SiteAddress(unsigned row)
{
    return kBase + host::freshcoat::kAudioStartupCalls[row].site;
}
// The import thunk the game's call at `row` leads to.
inline std::uintptr_t ThunkAddress(unsigned row)
{
    return kBase + host::freshcoat::kAudioStartupCalls[row].expectedTarget;
}

inline std::uintptr_t Slot(FmodMethod method)
{
    return reinterpret_cast<std::uintptr_t>(PreviousFmodMethod(method));
}

} // namespace audio_test
