// Shared by the runtime and elision tests: the game's FMOD calls made
// through its import entries (what Freshcoat hooked), its setter calls from
// its own code, and what reached the stand-in FMOD.
#pragma once

#include "tests/freshcoat/audio_test_support.h"

#include <bit>
#include <cstdint>
#include <string>

namespace elision_test {

using standin_game::AudioSetter;

// What the game's import entry of `method` leads to now (Freshcoat's
// replacement once installed).
template <class Function>
Function GameEntry(FmodMethod method)
{
    const FmodImport& import = kFmodImports[static_cast<unsigned>(method)];
    return reinterpret_cast<Function>(static_cast<std::uintptr_t>(
        standin_game::ReadDword(standin_game::ImportEntryAddress(import.dll, import.name))));
}

inline std::uint32_t Bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

template <class Object = void>
Object* Handle(std::uintptr_t value)
{
    return reinterpret_cast<Object*>(value);
}

inline standin_fmod::Method FmodSide(AudioSetter setter)
{
    switch (setter) {
    case AudioSetter::EventSetVolume:
        return standin_fmod::Method::EventSetVolume;
    case AudioSetter::EventSetPitch:
        return standin_fmod::Method::EventSetPitch;
    case AudioSetter::ChannelSetPaused:
        return standin_fmod::Method::ChannelSetPaused;
    case AudioSetter::ChannelSetVolume:
        return standin_fmod::Method::ChannelSetVolume;
    }
    return standin_fmod::Method::EventSetVolume;
}

// Calls of the setter's FMOD method that reached the stand-in so far.
inline std::size_t FmodCalls(AudioSetter setter)
{
    return audio_test::CallsOf(FmodSide(setter)).size();
}

// The value the setter's FMOD method last applied to the object: float
// bits, or 0/1 for paused.
inline std::uint32_t FmodValue(AudioSetter setter, const void* object)
{
    const standin_fmod::ObjectState state = standin_fmod::StateOf(object);
    switch (setter) {
    case AudioSetter::EventSetPitch:
        return state.pitchBits;
    case AudioSetter::ChannelSetPaused:
        return state.paused ? 1 : 0;
    default:
        return state.volumeBits;
    }
}

// The game's start, stops and play, through its import entries.
inline FMOD_RESULT StartEvent(const void* event)
{
    return GameEntry<EventStartFn>(FmodMethod::EventStart)(Handle<FMOD::Event>(
        reinterpret_cast<std::uintptr_t>(event)));
}
inline FMOD_RESULT StopEvent(const void* event)
{
    return GameEntry<EventSetBoolFn>(FmodMethod::EventStop)(
        Handle<FMOD::Event>(reinterpret_cast<std::uintptr_t>(event)), true);
}
inline FMOD_RESULT StopChannel(const void* channel)
{
    return GameEntry<ChannelStopFn>(FmodMethod::ChannelStop)(
        Handle<FMOD::Channel>(reinterpret_cast<std::uintptr_t>(channel)));
}
// Plays a sound on a free channel; FMOD hands out `channel`.
inline FMOD_RESULT PlayOn(const void* channel)
{
    standin_fmod::QueueChannels({const_cast<void*>(channel)});
    FMOD::Channel* received = nullptr;
    return GameEntry<PlaySoundFn>(FmodMethod::PlaySound)(
        Handle<FMOD::System>(reinterpret_cast<std::uintptr_t>(standin_fmod::DefaultSystem())),
        kFmodChannelFree, Handle<FMOD::Sound>(0x5000), false, &received);
}

} // namespace elision_test
