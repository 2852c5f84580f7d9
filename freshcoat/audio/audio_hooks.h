// Freshcoat between the game and FMOD: the audio installer, the direct
// patch of the game's start-up calls and the 24 replacements. Each
// replacement has its method's signature and convention (stdcall, object
// first) and passes the call on through its previous-pointer slot.
#pragma once

#include "freshcoat/audio/fmod_types.h"
#include "winapi/winapi.h"

#include <cstdint>
#include <string>

// The audio installer (the EnableAudioModernization row). True when the
// direct patch or at least one import hook was installed.
bool InstallAudioModernization(HMODULE hostImage, bool directInitPatch, bool logInit,
                               bool logRuntime, bool setterElision, bool logSetterElision,
                               bool preferStereoFallback, bool fixMissingDspBuffer,
                               std::uint32_t forceSampleRateHz,
                               std::uint32_t forceReportedVersion,
                               std::uint32_t minDspBufferLength, std::uint32_t minDspBufferCount,
                               std::uint32_t runtimeSampleLimit);

// Checks the seven start-up call sites, then redirects them to the
// start-up replacements. True when all seven were rewritten.
bool InstallDirectAudioInitPatch(std::uintptr_t hostBase);

// " (force_sample_rate=…, …, runtime_sample_limit=…)", from the snapshot.
std::string AudioSettingsSuffix();

// Start-up replacements.
FMOD_RESULT FMOD_METHOD GetDriverCapsHook(FMOD::System* system, int id, unsigned int* caps,
                                          int* minFrequency, int* maxFrequency,
                                          FMOD_SPEAKERMODE* controlPanelMode);
FMOD_RESULT FMOD_METHOD SetSpeakerModeHook(FMOD::System* system, FMOD_SPEAKERMODE mode);
FMOD_RESULT FMOD_METHOD SetSoftwareFormatHook(FMOD::System* system, int sampleRate,
                                              FMOD_SOUND_FORMAT format, int outputChannels,
                                              int maxInputChannels, FMOD_DSP_RESAMPLER resampler);
FMOD_RESULT FMOD_METHOD SetDSPBufferSizeHook(FMOD::System* system, unsigned int length, int count);
FMOD_RESULT FMOD_METHOD SetSoftwareChannelsHook(FMOD::System* system, int count);
FMOD_RESULT FMOD_METHOD GetVersionHook(FMOD::System* system, unsigned int* version);

// Runtime replacements.
FMOD_RESULT FMOD_METHOD CreateStreamHook(FMOD::System* system, const char* name, FMOD_MODE mode,
                                         FMOD_CREATESOUNDEXINFO* exinfo, FMOD::Sound** sound);
FMOD_RESULT FMOD_METHOD CreateSoundHook(FMOD::System* system, const char* name, FMOD_MODE mode,
                                        FMOD_CREATESOUNDEXINFO* exinfo, FMOD::Sound** sound);
FMOD_RESULT FMOD_METHOD PlaySoundHook(FMOD::System* system, FMOD_CHANNELINDEX index,
                                      FMOD::Sound* sound, bool paused, FMOD::Channel** channel);
FMOD_RESULT FMOD_METHOD GetOpenStateHook(FMOD::Sound* sound, FMOD_OPENSTATE* state,
                                         unsigned int* percentBuffered, bool* starving);
FMOD_RESULT FMOD_METHOD Set3DListenerAttributesHook(FMOD::System* system, int listener,
                                                    const FMOD_VECTOR* position,
                                                    const FMOD_VECTOR* velocity,
                                                    const FMOD_VECTOR* forward,
                                                    const FMOD_VECTOR* up);
FMOD_RESULT FMOD_METHOD ChannelStopHook(FMOD::Channel* channel);
FMOD_RESULT FMOD_METHOD ChannelSetPausedHook(FMOD::Channel* channel, bool paused);
FMOD_RESULT FMOD_METHOD ChannelSetVolumeHook(FMOD::Channel* channel, float volume);
FMOD_RESULT FMOD_METHOD ChannelSetFrequencyHook(FMOD::Channel* channel, float frequency);
FMOD_RESULT FMOD_METHOD ChannelSet3DMinMaxDistanceHook(FMOD::Channel* channel, float minimum,
                                                       float maximum);
FMOD_RESULT FMOD_METHOD ChannelSet3DAttributesHook(FMOD::Channel* channel,
                                                   const FMOD_VECTOR* position,
                                                   const FMOD_VECTOR* velocity);
FMOD_RESULT FMOD_METHOD EventStartHook(FMOD::Event* event);
FMOD_RESULT FMOD_METHOD EventGetStateHook(FMOD::Event* event, FMOD_EVENT_STATE* state);
FMOD_RESULT FMOD_METHOD EventSetPausedHook(FMOD::Event* event, bool paused);
FMOD_RESULT FMOD_METHOD EventSetVolumeHook(FMOD::Event* event, float volume);
FMOD_RESULT FMOD_METHOD EventSetPitchHook(FMOD::Event* event, float pitch);
FMOD_RESULT FMOD_METHOD EventStopHook(FMOD::Event* event, bool immediate);
FMOD_RESULT FMOD_METHOD EventSet3DAttributesHook(FMOD::Event* event, const FMOD_VECTOR* position,
                                                 const FMOD_VECTOR* velocity,
                                                 const FMOD_VECTOR* orientation);

// The replacement of each method, indexed by FmodMethod.
extern const void* const kFmodReplacements[kFmodMethodCount];
