// The settings suffix both audio install summaries end with.
#include "freshcoat/audio/audio_hooks.h"

#include "freshcoat/audio/audio_names.h"
#include "freshcoat/audio/audio_state.h"
#include "freshcoat/core/messages.h"

namespace {

// This gives the on/off wording each boolean setting uses in the suffix.
const char* OnOff(bool value)
{
    return value ? "on" : "off";
}

} // namespace

// Builds the text in a MessageLine and returns it without emitting it. The text opens with a space
// and a parenthesis so the caller can append it straight after its own summary words.
std::string AudioSettingsSuffix()
{
    const AudioSettings& s = audioSettings;
    MessageLine text;
    text << " (force_sample_rate=";
    // A rate or version of 0 means unset and prints "off". Otherwise a rate prints as a number,
    // such as 44100, and a version prints dotted through DottedVersion.
    if (const std::uint32_t rate = s.force_sample_rate.load())
        text << static_cast<unsigned>(rate);
    else
        text << "off";
    text << ", force_reported_version=";
    if (const std::uint32_t version = s.force_reported_version.load())
        text << DottedVersion(version);
    else
        text << "off";
    // The buffer minimum prints as length and count joined by "x", such as 1024x4. Unlike the
    // rate, zeros here print as numbers rather than "off".
    text << ", min_dsp_buffer=" << static_cast<unsigned>(s.min_dsp_buffer_length.load()) << "x"
         << static_cast<unsigned>(s.min_dsp_buffer_count.load())
         << ", prefer_stereo_fallback=" << OnOff(s.prefer_stereo_fallback.load())
         << ", fix_missing_dsp_buffer=" << OnOff(s.fix_missing_dsp_buffer.load())
         << ", log_init=" << OnOff(s.log_init.load())
         << ", log_runtime=" << OnOff(s.log_runtime.load())
         << ", setter_elision=" << OnOff(s.setter_elision.load())
         << ", log_setter_elision=" << OnOff(s.log_setter_elision.load())
         << ", runtime_sample_limit=" << static_cast<unsigned>(s.runtime_sample_limit.load())
         << ")";
    return text.Text();
}
