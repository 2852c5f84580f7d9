// The runtime replacements that only pass the call on and describe it:
// sound creation, playing, open state, the listener, channel and event
// control. The start, stop and play calls also keep the setter caches from
// outliving what FMOD holds for an object.
#include "freshcoat/audio/audio_hooks.h"
#include "freshcoat/audio/runtime_calls.h"
#include "freshcoat/audio/setter_caches.h"

#include <cstring>

namespace {

// A name given with one of these modes is memory or user data, not text.
constexpr FMOD_MODE kNameIsNotText = kFmodOpenMemory | kFmodOpenMemoryPoint | kFmodOpenUser;

// With the memory or user modes, the name points at data rather than a terminated string, so
// streaming it as text could read past its end; it prints as an address instead. A null name
// prints "<null>" whatever the mode.
void AppendSoundName(MessageLine& line, const char* name, FMOD_MODE mode)
{
    if (name == nullptr)
        line << "<null>";
    else if ((mode & kNameIsNotText) != 0)
        line << Pointer(name);
    else
        line << name;
}

// Only the low byte of a bool counts; the object may come from code that
// leaves the rest of the word as it was.
bool FlagAt(const bool* flag)
{
    // The one byte is copied out rather than loading the pointee as a bool, since a byte other
    // than 0 or 1 is not a valid bool value. For example, 0x02 reads here as true.
    unsigned char byte;
    std::memcpy(&byte, flag, 1);
    return byte != 0;
}

// Passes a start or stop of `object` on to FMOD while it is tracked as a
// call in flight, so a set of the object that overlaps it is not stored.
// A start drops the object's values before the call, whatever it answers;
// a stop drops them after it, and only when it succeeded.
template <class Call>
FMOD_RESULT ResetTracked(const void* object, unsigned caches, bool dropBeforeCall, Call&& call)
{
    // One tracking record serves both BeginReset and EndReset. With a null object neither runs,
    // and the call goes straight to FMOD untracked.
    InFlightCall tracked;
    if (object != nullptr)
        BeginReset(tracked, caches, object, dropBeforeCall);
    const FMOD_RESULT result = call();
    if (object != nullptr)
        EndReset(tracked, !dropBeforeCall && result == kFmodOk);
    // Tracking never changes FMOD's answer; the caller gets exactly what the call returned.
    return result;
}

// The shared body of createStream and createSound, which have one signature. The method value
// chooses both the slot called through and the method the line is composed for, and lineStart
// supplies the line's opening text.
FMOD_RESULT CreateThroughSlot(FmodMethod method, const char* lineStart, FMOD::System* system,
                              const char* name, FMOD_MODE mode, FMOD_CREATESOUNDEXINFO* exinfo,
                              FMOD::Sound** sound)
{
    // The slot is read at call time, so this calls whatever HookImport or the direct patch last
    // stored for the method.
    const FMOD_RESULT result = PreviousFmod<CreateSoundFn>(method)(system, name, mode, exinfo, sound);
    // The line is composed only after the call returns, so it can report the result and the sound
    // FMOD wrote back.
    ComposeRuntimeLine(method, [&](MessageLine& line) {
        line << lineStart;
        AppendSoundName(line, name, mode);
        line << ", mode=0x" << Hex(mode) << ", exinfo=" << Pointer(exinfo)
             << ") -> result=" << result
             << ", sound=" << Pointer(sound != nullptr ? *sound : nullptr);
    });
    return result;
}

} // namespace

// Takes the same path as createSound, differing only in its slot and the line's opening text.
FMOD_RESULT FMOD_METHOD CreateStreamHook(FMOD::System* system, const char* name, FMOD_MODE mode,
                                         FMOD_CREATESOUNDEXINFO* exinfo, FMOD::Sound** sound)
{
    return CreateThroughSlot(FmodMethod::CreateStream, "FMOD createStream(name=", system, name,
                             mode, exinfo, sound);
}

FMOD_RESULT FMOD_METHOD CreateSoundHook(FMOD::System* system, const char* name, FMOD_MODE mode,
                                        FMOD_CREATESOUNDEXINFO* exinfo, FMOD::Sound** sound)
{
    return CreateThroughSlot(FmodMethod::CreateSound, "FMOD createSound(name=", system, name,
                             mode, exinfo, sound);
}

FMOD_RESULT FMOD_METHOD PlaySoundHook(FMOD::System* system, FMOD_CHANNELINDEX index,
                                      FMOD::Sound* sound, bool paused, FMOD::Channel** channel)
{
    const FMOD_RESULT result =
        PreviousFmod<PlaySoundFn>(FmodMethod::PlaySound)(system, index, sound, paused, channel);
    // A null out-pointer is treated as no channel received, so the cache step below is skipped.
    FMOD::Channel* const received = channel != nullptr ? *channel : nullptr;
    // Before the game sees the channel: a value cached for an earlier
    // channel at the same address must not suppress a set on this one.
    if (result == kFmodOk && received != nullptr)
        ForgetNewChannel(received);
    ComposeRuntimeLine(FmodMethod::PlaySound, [&](MessageLine& line) {
        line << "FMOD playSound(channel_index=";
        // Channel index -1 asks FMOD for a free channel and prints as "free"; any other index
        // prints as its number.
        if (index == kFmodChannelFree)
            line << "free";
        else
            line << index;
        line << ", sound=" << Pointer(sound) << ", paused=" << paused << ") -> result=" << result
             << ", channel=" << Pointer(received);
    });
    return result;
}

FMOD_RESULT FMOD_METHOD GetOpenStateHook(FMOD::Sound* sound, FMOD_OPENSTATE* state,
                                         unsigned int* percentBuffered, bool* starving)
{
    const FMOD_RESULT result = PreviousFmod<GetOpenStateFn>(FmodMethod::GetOpenState)(
        sound, state, percentBuffered, starving);
    ComposeRuntimeLine(FmodMethod::GetOpenState, [&](MessageLine& line) {
        // Each missing out-value prints as a fixed placeholder: state -1, buffered 0, and starving
        // -1. The -1 for starving keeps a missing flag distinct from a false one, which prints 0
        // after FlagAt reads the byte.
        line << "FMOD getOpenState(sound=" << Pointer(sound) << ") -> result=" << result
             << ", state=" << (state != nullptr ? *state : -1)
             << ", buffered=" << (percentBuffered != nullptr ? *percentBuffered : 0u)
             << ", starving=" << (starving != nullptr ? (FlagAt(starving) ? 1 : 0) : -1);
    });
    return result;
}

// The vectors print as addresses only; this replacement never dereferences them, so null vectors
// pass through unread.
FMOD_RESULT FMOD_METHOD Set3DListenerAttributesHook(FMOD::System* system, int listener,
                                                    const FMOD_VECTOR* position,
                                                    const FMOD_VECTOR* velocity,
                                                    const FMOD_VECTOR* forward,
                                                    const FMOD_VECTOR* up)
{
    const FMOD_RESULT result = PreviousFmod<Set3DListenerAttributesFn>(
        FmodMethod::Set3DListenerAttributes)(system, listener, position, velocity, forward, up);
    ComposeRuntimeLine(FmodMethod::Set3DListenerAttributes, [&](MessageLine& line) {
        line << "FMOD set3DListenerAttributes(listener=" << listener << ", pos=" << Pointer(position)
             << ", vel=" << Pointer(velocity) << ", fwd=" << Pointer(forward)
             << ", up=" << Pointer(up) << ") -> result=" << result;
    });
    return result;
}

FMOD_RESULT FMOD_METHOD ChannelStopHook(FMOD::Channel* channel)
{
    // This uses kChannelCaches with dropBeforeCall false, so the channel's stored values are kept
    // when the stop fails.
    const FMOD_RESULT result = ResetTracked(channel, kChannelCaches, false, [&] {
        return PreviousFmod<ChannelStopFn>(FmodMethod::ChannelStop)(channel);
    });
    ComposeRuntimeLine(FmodMethod::ChannelStop, [&](MessageLine& line) {
        line << "FMOD::Channel stop(channel=" << Pointer(channel) << ") -> result=" << result;
    });
    return result;
}

// This replacement neither reads nor drops any setter cache; it only calls through and describes
// the call. The same holds for the min/max distance and 3D attribute setters below.
FMOD_RESULT FMOD_METHOD ChannelSetFrequencyHook(FMOD::Channel* channel, float frequency)
{
    const FMOD_RESULT result =
        PreviousFmod<ChannelSetFloatFn>(FmodMethod::ChannelSetFrequency)(channel, frequency);
    ComposeRuntimeLine(FmodMethod::ChannelSetFrequency, [&](MessageLine& line) {
        line << "FMOD::Channel setFrequency(channel=" << Pointer(channel)
             << ", frequency=" << frequency << ") -> result=" << result;
    });
    return result;
}

FMOD_RESULT FMOD_METHOD ChannelSet3DMinMaxDistanceHook(FMOD::Channel* channel, float minimum,
                                                       float maximum)
{
    const FMOD_RESULT result = PreviousFmod<ChannelSet3DMinMaxDistanceFn>(
        FmodMethod::ChannelSet3DMinMaxDistance)(channel, minimum, maximum);
    ComposeRuntimeLine(FmodMethod::ChannelSet3DMinMaxDistance, [&](MessageLine& line) {
        line << "FMOD::Channel set3DMinMaxDistance(channel=" << Pointer(channel)
             << ", min=" << minimum << ", max=" << maximum << ") -> result=" << result;
    });
    return result;
}

FMOD_RESULT FMOD_METHOD ChannelSet3DAttributesHook(FMOD::Channel* channel,
                                                   const FMOD_VECTOR* position,
                                                   const FMOD_VECTOR* velocity)
{
    const FMOD_RESULT result = PreviousFmod<ChannelSet3DAttributesFn>(
        FmodMethod::ChannelSet3DAttributes)(channel, position, velocity);
    ComposeRuntimeLine(FmodMethod::ChannelSet3DAttributes, [&](MessageLine& line) {
        line << "FMOD::Channel set3DAttributes(channel=" << Pointer(channel)
             << ", pos=" << Pointer(position) << ", vel=" << Pointer(velocity)
             << ") -> result=" << result;
    });
    return result;
}

FMOD_RESULT FMOD_METHOD EventStartHook(FMOD::Event* event)
{
    // A started event begins from its defaults, whatever FMOD answers.
    const FMOD_RESULT result = ResetTracked(event, kEventCaches, true, [&] {
        return PreviousFmod<EventStartFn>(FmodMethod::EventStart)(event);
    });
    ComposeRuntimeLine(FmodMethod::EventStart, [&](MessageLine& line) {
        line << "FMOD::Event start(event=" << Pointer(event) << ") -> result=" << result;
    });
    return result;
}

FMOD_RESULT FMOD_METHOD EventGetStateHook(FMOD::Event* event, FMOD_EVENT_STATE* state)
{
    const FMOD_RESULT result = PreviousFmod<EventGetStateFn>(FmodMethod::EventGetState)(event, state);
    ComposeRuntimeLine(FmodMethod::EventGetState, [&](MessageLine& line) {
        // A null state pointer prints as 0x0.
        line << "FMOD::Event getState(event=" << Pointer(event) << ") -> result=" << result
             << ", state=0x" << Hex(state != nullptr ? *state : 0u);
    });
    return result;
}

FMOD_RESULT FMOD_METHOD EventSetPausedHook(FMOD::Event* event, bool paused)
{
    // This takes the EventSetBoolFn signature, which EventStop also uses, but calls through its
    // own EventSetPaused slot.
    const FMOD_RESULT result = PreviousFmod<EventSetBoolFn>(FmodMethod::EventSetPaused)(event, paused);
    ComposeRuntimeLine(FmodMethod::EventSetPaused, [&](MessageLine& line) {
        line << "FMOD::Event setPaused(event=" << Pointer(event) << ", paused=" << paused
             << ") -> result=" << result;
    });
    return result;
}

// The immediate flag is passed to FMOD unchanged. The event's cached values are dropped only after
// a successful stop, through kEventCaches.
FMOD_RESULT FMOD_METHOD EventStopHook(FMOD::Event* event, bool immediate)
{
    const FMOD_RESULT result = ResetTracked(event, kEventCaches, false, [&] {
        return PreviousFmod<EventSetBoolFn>(FmodMethod::EventStop)(event, immediate);
    });
    ComposeRuntimeLine(FmodMethod::EventStop, [&](MessageLine& line) {
        line << "FMOD::Event stop(event=" << Pointer(event) << ", immediate=" << immediate
             << ") -> result=" << result;
    });
    return result;
}

FMOD_RESULT FMOD_METHOD EventSet3DAttributesHook(FMOD::Event* event, const FMOD_VECTOR* position,
                                                 const FMOD_VECTOR* velocity,
                                                 const FMOD_VECTOR* orientation)
{
    const FMOD_RESULT result = PreviousFmod<EventSet3DAttributesFn>(
        FmodMethod::EventSet3DAttributes)(event, position, velocity, orientation);
    // Position, velocity and orientation print as addresses only and are never read here.
    ComposeRuntimeLine(FmodMethod::EventSet3DAttributes, [&](MessageLine& line) {
        line << "FMOD::Event set3DAttributes(event=" << Pointer(event)
             << ", pos=" << Pointer(position) << ", vel=" << Pointer(velocity)
             << ", orientation=" << Pointer(orientation) << ") -> result=" << result;
    });
    return result;
}
