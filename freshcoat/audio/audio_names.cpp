/*
 * Turns FMOD enumeration values and version words into the text the audio log lines print. Both
 * enumerations go through one bounds-checked table lookup, and a version is split into three byte
 * fields.
 */
#include "freshcoat/audio/audio_names.h"

namespace {

constexpr const char* kSpeakerModeNames[] = {"default", "raw",      "mono", "stereo", "quad",
                                             "surround", "5.1",     "7.1",  "7.1.4"};
constexpr const char* kSoundFormatNames[] = {"none",  "pcm8",     "pcm16",    "pcm24",
                                             "pcm32", "pcmfloat", "bitstream"};

template <std::size_t N>
const char* NameOf(const char* const (&names)[N], int value)
{
    // Negative values (a missing out-value reads as -1) name nothing.
    if (value < 0 || static_cast<std::size_t>(value) >= N)
        return "unknown";
    return names[value];
}

} // namespace

const char* SpeakerModeName(FMOD_SPEAKERMODE mode)
{
    return NameOf(kSpeakerModeNames, mode);
}

const char* SoundFormatName(FMOD_SOUND_FORMAT format)
{
    return NameOf(kSoundFormatNames, format);
}

std::string DottedVersion(std::uint32_t version)
{
    // Bits 24 to 31 are dropped. For example, 0x00041A0B splits into 0x04, 0x1A and 0x0B and
    // prints as "4.26.11".
    return std::to_string((version >> 16) & 0xFF) + "." + std::to_string((version >> 8) & 0xFF) +
           "." + std::to_string(version & 0xFF);
}
