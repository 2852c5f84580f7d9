// The start-up replacements: the driver-caps/speaker-mode handshake (stereo
// fallback and the injected DSP buffer call), the DSP buffer minimums, the
// forced mixer rate and the reported version. They run inside the game's
// audio start-up code, so every line is composed quietly: the game has no
// handler for an exception unwinding into it.
#include "freshcoat/audio/audio_hooks.h"

#include "freshcoat/audio/audio_names.h"
#include "freshcoat/audio/audio_state.h"
#include "freshcoat/core/diagnostics.h"
#include "freshcoat/core/messages.h"

namespace {

// The driver capability bit whose absence leaves the game's DSP buffer
// unusable without an explicit size.
constexpr unsigned int kCapsHardwareMixing = 0x2;
// kNoSpeakerMode is what is logged when the caller passed no mode pointer; it differs from mono,
// so it can never trigger the stereo fallback.
constexpr FMOD_SPEAKERMODE kSpeakerModeMono = 2;
constexpr FMOD_SPEAKERMODE kSpeakerModeStereo = 3;
constexpr FMOD_SPEAKERMODE kNoSpeakerMode = -1;

// The setting is read afresh on every call, so logging switched at run time applies from the next
// call.
bool LogInit()
{
    return audioSettings.log_init.load(std::memory_order_relaxed);
}

// The snapshot keeps only counts FMOD can take as an int (larger settings
// read as 0), so this never turns negative.
int MinimumDspBufferCount()
{
    return static_cast<int>(audioSettings.min_dsp_buffer_count.load(std::memory_order_relaxed));
}

// Calls the function PreviousFmod gives for setDSPBufferSize, not SetDSPBufferSizeHook. The
// configured length is therefore passed as it stands, even 0, and only the count is adjusted here.
// Without a known previous function nothing is injected and nothing is logged.
void InjectDspBufferSize(FMOD::System* system)
{
    const auto setDSPBufferSize = PreviousFmod<SetDSPBufferSizeFn>(FmodMethod::SetDSPBufferSize);
    if (setDSPBufferSize == nullptr)
        return;
    const unsigned int length = audioSettings.min_dsp_buffer_length.load(std::memory_order_relaxed);
    // The count is at least 1: a minimum of 0 gives 1, and a minimum of 4 gives 4.
    const int count = MinimumDspBufferCount() < 1 ? 1 : MinimumDspBufferCount();
    const FMOD_RESULT result = setDSPBufferSize(system, length, count);
    // Logged whatever the log_init setting says: the injected call is never the game's own.
    ComposeQuietly([&](MessageLine& line) {
        line << "Injected FMOD setDSPBufferSize(length=" << length << ", count=" << count
             << ") before speaker mode -> result=" << result << StackText();
    });
}

} // namespace

FMOD_RESULT FMOD_METHOD GetDriverCapsHook(FMOD::System* system, int id, unsigned int* caps,
                                          int* minFrequency, int* maxFrequency,
                                          FMOD_SPEAKERMODE* controlPanelMode)
{
    // FMOD is asked first, and both flags are decided from its answer. A null caps pointer reads
    // as 0 and a null mode pointer as kNoSpeakerMode.
    const FMOD_RESULT result = PreviousFmod<GetDriverCapsFn>(FmodMethod::GetDriverCaps)(
        system, id, caps, minFrequency, maxFrequency, controlPanelMode);
    const unsigned int capsValue = caps ? *caps : 0;
    const FMOD_SPEAKERMODE mode = controlPanelMode ? *controlPanelMode : kNoSpeakerMode;

    // Example: caps 0x0 or 0x4 leaves the hardware-mixing bit clear, so the fix is pending; caps
    // 0x2 is not. A failed call never sets it.
    const bool fixPending = audioSettings.fix_missing_dsp_buffer.load(std::memory_order_relaxed) &&
                            result == kFmodOk && (capsValue & kCapsHardwareMixing) == 0;
    // Stored on every call, so a later getDriverCaps replaces an earlier pending fix before
    // setSpeakerMode consumes it.
    dspBufferFixPending.store(fixPending);
    // Stricter than the fix: caps must be exactly 0 and the reported mode mono. Caps 0x4 with mono
    // therefore leaves the fix pending but gives no fallback.
    const bool fallback = controlPanelMode != nullptr &&
                          audioSettings.prefer_stereo_fallback.load(std::memory_order_relaxed) &&
                          result == kFmodOk && capsValue == 0 && mode == kSpeakerModeMono;
    if (fallback)
        *controlPanelMode = kSpeakerModeStereo;
    // Remembered so SetSpeakerModeHook turns a mono request into stereo, even when the game passes
    // mono again.
    stereoFallbackApplied.store(fallback);

    if (LogInit()) {
        // The frequencies are read only for the log line; null pointers show 0.
        const int minimum = minFrequency ? *minFrequency : 0;
        const int maximum = maxFrequency ? *maxFrequency : 0;
        ComposeQuietly([&](MessageLine& line) {
            line << "FMOD getDriverCaps(id=" << id << ") -> result=" << result
                 << ", caps=0x" << Hex(capsValue) << ", min_hz=" << minimum
                 << ", max_hz=" << maximum << ", speaker_mode=" << SpeakerModeName(mode) << "("
                 << mode << ")";
            if (fallback)
                line << " -> stereo fallback";
            if (fixPending)
                line << " -> missing-dsp-buffer fix pending";
            line << StackText();
        });
    }
    return result;
}

FMOD_RESULT FMOD_METHOD SetSpeakerModeHook(FMOD::System* system, FMOD_SPEAKERMODE mode)
{
    // Both flags are consumed by this call, whichever way it goes: a later
    // call (the game's retry) passes its mode through unchanged.
    if (dspBufferFixPending.exchange(false))
        InjectDspBufferSize(system);
    // The mode is changed only when it is mono; any other mode passes unchanged, though the flag
    // is still cleared.
    const bool fallback = stereoFallbackApplied.exchange(false);
    const FMOD_SPEAKERMODE effective =
        fallback && mode == kSpeakerModeMono ? kSpeakerModeStereo : mode;

    const FMOD_RESULT result =
        PreviousFmod<SetSpeakerModeFn>(FmodMethod::SetSpeakerMode)(system, effective);
    // A changed mode is always logged, even with init logging off.
    if (LogInit() || effective != mode) {
        ComposeQuietly([&](MessageLine& line) {
            line << "FMOD setSpeakerMode(mode=" << SpeakerModeName(mode) << "(" << mode << ")";
            if (effective != mode)
                line << "->" << SpeakerModeName(effective) << "(" << effective << ")";
            line << ") -> result=" << result << StackText();
        });
    }
    return result;
}

FMOD_RESULT FMOD_METHOD SetDSPBufferSizeHook(FMOD::System* system, unsigned int length, int count)
{
    const unsigned int minimumLength =
        audioSettings.min_dsp_buffer_length.load(std::memory_order_relaxed);
    // A minimum of 0 means no minimum. Example: with a minimum of 1024, a length of 512 becomes
    // 1024 and 2048 stays 2048.
    const unsigned int effectiveLength =
        minimumLength != 0 && length < minimumLength ? minimumLength : length;
    // A negative count is first clamped to 0, then raised to the minimum. Example: -1 with no
    // minimum becomes 0, and 2 with a minimum of 4 becomes 4.
    int effectiveCount = count > 0 ? count : 0;
    const int minimumCount = MinimumDspBufferCount();
    if (minimumCount != 0 && effectiveCount < minimumCount)
        effectiveCount = minimumCount;

    const FMOD_RESULT result = PreviousFmod<SetDSPBufferSizeFn>(FmodMethod::SetDSPBufferSize)(
        system, effectiveLength, effectiveCount);
    // Either change forces a line, so every altered call leaves a record.
    if (LogInit() || effectiveLength != length || effectiveCount != count) {
        ComposeQuietly([&](MessageLine& line) {
            line << "FMOD setDSPBufferSize(length=" << length;
            if (effectiveLength != length)
                line << "->" << effectiveLength;
            line << ", count=" << count;
            if (effectiveCount != count)
                line << "->" << effectiveCount;
            line << ") -> result=" << result << StackText();
        });
    }
    return result;
}

FMOD_RESULT FMOD_METHOD SetSoftwareFormatHook(FMOD::System* system, int sampleRate,
                                              FMOD_SOUND_FORMAT format, int outputChannels,
                                              int maxInputChannels, FMOD_DSP_RESAMPLER resampler)
{
    // Like the counts, the snapshot keeps only rates that fit an int.
    const int forced = static_cast<int>(audioSettings.force_sample_rate.load(std::memory_order_relaxed));
    // A forced rate of 0 keeps the game's rate; any other value replaces it, so 44100 forced to
    // 48000 reaches FMOD as 48000.
    const int effectiveRate = forced != 0 ? forced : sampleRate;

    const FMOD_RESULT result = PreviousFmod<SetSoftwareFormatFn>(FmodMethod::SetSoftwareFormat)(
        system, effectiveRate, format, outputChannels, maxInputChannels, resampler);
    if (LogInit() || effectiveRate != sampleRate) {
        ComposeQuietly([&](MessageLine& line) {
            line << "FMOD setSoftwareFormat(rate=" << sampleRate;
            if (effectiveRate != sampleRate)
                line << "->" << effectiveRate;
            line << ", format=" << SoundFormatName(format) << "(" << format
                 << "), out_channels=" << outputChannels << ", in_channels=" << maxInputChannels
                 << ", resampler=" << resampler << ") -> result=" << result << StackText();
        });
    }
    return result;
}

FMOD_RESULT FMOD_METHOD SetSoftwareChannelsHook(FMOD::System* system, int count)
{
    // Passed through unchanged; the replacement only logs it.
    const FMOD_RESULT result =
        PreviousFmod<SetSoftwareChannelsFn>(FmodMethod::SetSoftwareChannels)(system, count);
    if (LogInit()) {
        ComposeQuietly([&](MessageLine& line) {
            line << "FMOD setSoftwareChannels(count=" << count << ") -> result=" << result
                 << StackText();
        });
    }
    return result;
}

FMOD_RESULT FMOD_METHOD GetVersionHook(FMOD::System* system, unsigned int* version)
{
    // The version is adjusted whatever FMOD answered: the game reads it
    // either way.
    const FMOD_RESULT result = PreviousFmod<GetVersionFn>(FmodMethod::GetVersion)(system, version);
    // FMOD's own value, kept for the log before any replacement; with a null pointer it reads 0
    // and nothing is written.
    const unsigned int reported = version ? *version : 0;
    const unsigned int forced = audioSettings.force_reported_version.load(std::memory_order_relaxed);
    // Nothing is written when the forced value already equals FMOD's, so the log then shows no
    // change.
    const bool replaced = version != nullptr && forced != 0 && forced != reported;
    if (replaced)
        *version = forced;

    if (LogInit()) {
        ComposeQuietly([&](MessageLine& line) {
            line << "FMOD getVersion() -> result=" << result << ", version=0x" << Hex(reported)
                 << " (" << DottedVersion(reported) << ")";
            if (replaced)
                line << " -> 0x" << Hex(forced) << " (" << DottedVersion(forced) << ")";
            line << StackText();
        });
    }
    return result;
}
