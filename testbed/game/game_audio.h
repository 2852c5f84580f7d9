// The game's FMOD code: its audio start-up routine, which reaches FMOD
// through the seven E8 call sites and their import thunks, and its calls of
// the four setters whose repeats Freshcoat may skip. Every call is made as
// the game makes it: on a stack aligned to 4 bytes only, arguments pushed,
// the callee removing them; ESP, EBX, ESI and EDI are checked after each
// call and a call that did not keep them is counted (AudioCallerFaults).
#pragma once

#include <cstdint>

namespace standin_game {

// The game's data cells the start-up routine passes by address or value.
struct AudioCells {
    std::uint32_t system;            // FMOD::System* the routine calls on
    std::int32_t driverId;
    std::uint32_t caps;              // getDriverCaps' out-values
    std::int32_t minFrequency;
    std::int32_t maxFrequency;
    std::int32_t speakerMode;        // the game's speaker-mode variable
    std::uint32_t version;           // getVersion's out-value
};

struct AudioStartupOptions {
    std::uint32_t system = 0;        // 0: standin_fmod::DefaultSystem()
    std::int32_t driverId = 0;
    std::int32_t softwareChannels = 64;
    bool callDspBufferSize = true;   // the game's own setDSPBufferSize call
    std::uint32_t dspBufferLength = 1024;
    std::int32_t dspBufferCount = 10;
    std::int32_t sampleRate = 44100;
    std::int32_t format = 2;         // pcm16
    std::int32_t outputChannels = 0;
    std::int32_t maxInputChannels = 6;
    std::int32_t resampler = 1;
    bool retrySpeakerMode = false;   // the second setSpeakerMode call (0x4CE62F)
};

// The order of the routine's calls: getVersion(&version),
// setSoftwareChannels(count), getDriverCaps(id, &caps, &min, &max,
// &speakerMode), setDSPBufferSize(length, count) when chosen,
// setSpeakerMode(speakerMode as the variable holds it then),
// setSoftwareFormat(rate, format, out, in, resampler), and, when chosen,
// setSpeakerMode(variable) again from the retry site. The cells are
// zeroed first (speakerMode -1), then passed.
struct AudioStartupOutcome {
    AudioCells cells;                // as the routine left them
    std::int32_t results[7];         // EAX of each call in the order above; -1 if not made
};
AudioStartupOutcome RunAudioStartup(const AudioStartupOptions& options = {});

// The setters whose game call returns to a fixed address.
enum class AudioSetter { EventSetVolume, EventSetPitch, ChannelSetPaused, ChannelSetVolume };
// Return addresses of the game's calls: 0x4CE322, 0x4CE3BA, 0x4C4CFE,
// 0x4C3F6B (the elision sites), and one other call of each setter.
std::uintptr_t ElisionReturnAddress(AudioSetter setter);
std::uintptr_t OtherReturnAddress(AudioSetter setter);

// Calls the setter through its import entry (`call dword ptr [entry]`) from
// the elision site or the other one, pushing `value` as the whole argument
// word: a float's bits, or a bool with junk in the upper bytes as the game
// leaves it (e.g. 0xCCCCCC01). Safe on several threads at once and from
// inside a call hook. Returns EAX.
std::uint32_t CallSetter(AudioSetter setter, const void* object, std::uint32_t value,
                         bool fromElisionSite = true);

// Calls of the routines above that did not give back ESP, EBX, ESI or EDI,
// since Build.
std::uint32_t AudioCallerFaults();

} // namespace standin_game
