// The FMOD interface as the game imports it: class methods by decorated
// name, each stdcall with the object pointer first, each returning an
// FMOD_RESULT. Freshcoat declares only what its replacements pass on; no
// FMOD header or library is used.
#pragma once

#include "host/freshcoat_imports.h"

#include <cstdint>

using FMOD_RESULT = int;              // 0 is FMOD_OK
using FMOD_SPEAKERMODE = int;
using FMOD_SOUND_FORMAT = int;
using FMOD_DSP_RESAMPLER = int;
using FMOD_CHANNELINDEX = int;        // -1 asks for a free channel
using FMOD_OPENSTATE = int;
using FMOD_MODE = unsigned int;
using FMOD_EVENT_STATE = unsigned int;

constexpr FMOD_RESULT kFmodOk = 0;
constexpr FMOD_CHANNELINDEX kFmodChannelFree = -1;
// Open modes whose name argument is not text.
constexpr FMOD_MODE kFmodOpenUser = 0x400;
constexpr FMOD_MODE kFmodOpenMemory = 0x800;
constexpr FMOD_MODE kFmodOpenMemoryPoint = 0x10000000;

struct FMOD_VECTOR {
    float x, y, z;
};
struct FMOD_CREATESOUNDEXINFO;

// The objects are FMOD's; Freshcoat only passes their pointers on.
namespace FMOD {
class System;
class Sound;
class Channel;
class Event;
} // namespace FMOD

#define FMOD_METHOD __attribute__((stdcall))

// The hooked methods, in the order their import hooks are installed.
enum class FmodMethod : unsigned {
    GetDriverCaps,
    SetSpeakerMode,
    SetSoftwareFormat,
    SetDSPBufferSize,
    SetSoftwareChannels,
    GetVersion,
    CreateStream,
    CreateSound,
    PlaySound,
    GetOpenState,
    Set3DListenerAttributes,
    ChannelStop,
    ChannelSetPaused,
    ChannelSetVolume,
    ChannelSetFrequency,
    ChannelSet3DMinMaxDistance,
    ChannelSet3DAttributes,
    EventStart,
    EventGetState,
    EventSetPaused,
    EventSetVolume,
    EventSetPitch,
    EventStop,
    EventSet3DAttributes,
};
constexpr unsigned kFmodMethodCount = 24;
// The first method of the runtime group (logged and sampled); the six
// before it are the start-up methods.
constexpr FmodMethod kFirstRuntimeMethod = FmodMethod::CreateStream;
constexpr unsigned kRuntimeMethodCount = 18;

// Indexed by FmodMethod; the names are decorated and matched exactly.
using FmodImport = host::freshcoat::ImportName;
using host::freshcoat::kFmodImports;
static_assert(sizeof kFmodImports / sizeof kFmodImports[0] == kFmodMethodCount);

// The methods' signatures.
using GetDriverCapsFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::System*, int id, unsigned int* caps,
                                                  int* minFrequency, int* maxFrequency,
                                                  FMOD_SPEAKERMODE* controlPanelMode);
using SetSpeakerModeFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::System*, FMOD_SPEAKERMODE mode);
using SetSoftwareFormatFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::System*, int sampleRate,
                                                      FMOD_SOUND_FORMAT format, int outputChannels,
                                                      int maxInputChannels,
                                                      FMOD_DSP_RESAMPLER resampler);
using SetDSPBufferSizeFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::System*, unsigned int length, int count);
using SetSoftwareChannelsFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::System*, int count);
using GetVersionFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::System*, unsigned int* version);
using CreateSoundFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::System*, const char* name, FMOD_MODE mode,
                                                FMOD_CREATESOUNDEXINFO* exinfo, FMOD::Sound** sound);
using PlaySoundFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::System*, FMOD_CHANNELINDEX index,
                                              FMOD::Sound* sound, bool paused,
                                              FMOD::Channel** channel);
using GetOpenStateFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::Sound*, FMOD_OPENSTATE* state,
                                                 unsigned int* percentBuffered, bool* starving);
using Set3DListenerAttributesFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::System*, int listener,
                                                            const FMOD_VECTOR* position,
                                                            const FMOD_VECTOR* velocity,
                                                            const FMOD_VECTOR* forward,
                                                            const FMOD_VECTOR* up);
using ChannelStopFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::Channel*);
using ChannelSetPausedFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::Channel*, bool paused);
using ChannelSetFloatFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::Channel*, float value);
using ChannelSet3DMinMaxDistanceFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::Channel*, float minimum,
                                                               float maximum);
using ChannelSet3DAttributesFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::Channel*,
                                                           const FMOD_VECTOR* position,
                                                           const FMOD_VECTOR* velocity);
using EventStartFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::Event*);
using EventGetStateFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::Event*, FMOD_EVENT_STATE* state);
using EventSetBoolFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::Event*, bool value);
using EventSetFloatFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::Event*, float value);
using EventSet3DAttributesFn = FMOD_RESULT(FMOD_METHOD*)(FMOD::Event*, const FMOD_VECTOR* position,
                                                         const FMOD_VECTOR* velocity,
                                                         const FMOD_VECTOR* orientation);
