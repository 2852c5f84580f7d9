// Names the audio lines print for FMOD's enumerations and version numbers.
#pragma once

#include "freshcoat/audio/fmod_types.h"

#include <cstdint>
#include <string>

// "default", "raw", "mono", "stereo", … for 0 to 8; "unknown" otherwise.
const char* SpeakerModeName(FMOD_SPEAKERMODE mode);
// "none", "pcm8", … "bitstream" for 0 to 6; "unknown" otherwise.
const char* SoundFormatName(FMOD_SOUND_FORMAT format);
// An FMOD version word as "major.minor.release" (bits 16-23, 8-15, 0-7).
std::string DottedVersion(std::uint32_t version);
