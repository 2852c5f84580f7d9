// The stand-in FMOD: what the game's fmodex.dll and fmod_event.dll import
// entries lead to. Each entry's routine records the call (ImportCallRecords,
// floats as their bits, bools as the whole pushed word) and then answers it
// here as the documented methods do: out-values written, per-object state
// kept, results as scripted. Build() gives a fresh FMOD with the defaults
// below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace standin_fmod {

// The 24 methods the game imports, in its import table's order.
enum class Method : unsigned {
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
constexpr unsigned kMethodCount = 24;
const char* DllName(Method method);       // "fmodex.dll" or "fmod_event.dll"
const char* DecoratedName(Method method); // the import's name
// "DLL!name", as ImportCallRecords names the call.
std::string CallName(Method method);

// A System object the game can use (a fixed, non-null address that FMOD
// never hands out otherwise).
void* DefaultSystem();

// ---- Out-values -------------------------------------------------------------
struct DriverCaps {
    std::uint32_t caps = 0x2;       // bit 1 set: the driver has what it needs
    std::int32_t minFrequency = 4000;
    std::int32_t maxFrequency = 48000;
    std::int32_t controlPanelSpeakerMode = 3; // stereo
};
void SetDriverCaps(const DriverCaps& caps);
void SetVersion(std::uint32_t version);   // default 0x00044400
void SetOpenState(std::int32_t state, std::uint32_t percentBuffered, bool starving);
void SetEventState(std::uint32_t state);
// createStream/createSound and playSound hand out these pointers in order,
// then fresh ones of their own (distinct, non-null, not reused before the
// next Build).
// createStream/createSound with a null out pointer take nothing; playSound
// with one still takes its channel (and resets it) but writes nothing. Out
// pointers below 0x10000 count as null.
void QueueSounds(const std::vector<void*>& sounds);
void QueueChannels(const std::vector<void*>& channels);

// ---- Per-object state -------------------------------------------------------
// What the last applied call left on an object: volume and pitch as float
// bits (1.0f after start, stop or play), paused 0 or 1, and the number of
// sets that took effect. Event start and stop, Channel stop and playSound
// (for the channel it hands out) put an object back to its defaults
// (appliedSets then counts from 0 again; playSound's paused flag is kept).
struct ObjectState {
    std::uint32_t volumeBits = 0x3F800000;
    std::uint32_t pitchBits = 0x3F800000;
    bool paused = false;
    std::uint32_t appliedSets = 0;
};
ObjectState StateOf(const void* object);
// The speaker mode, DSP buffer and software format last set on the system.
struct SystemState {
    std::int32_t speakerMode = 0;
    std::uint32_t dspBufferLength = 0;
    std::int32_t dspBufferCount = 0;
    std::int32_t sampleRate = 0;
    std::int32_t softwareChannels = 0;
};
SystemState StateOfSystem(const void* system);

// ---- Results ----------------------------------------------------------------
// A failed call (result not 0) changes no state and writes no out-value.
// Precedence: FailNextCalls, then SetObjectResult, then SetMethodResult.
// A call on a null object fails with FMOD_ERR_INVALID_HANDLE (37 here)
// whatever is scripted. standin_game::SetImportResult on an FMOD method's
// entry acts as SetMethodResult.
void SetMethodResult(Method method, std::int32_t result);                     // every call
void SetObjectResult(Method method, const void* object, std::int32_t result); // calls on one object
void FailNextCalls(Method method, std::int32_t result, unsigned count = 1);   // the next `count` calls

// ---- Inside a call ----------------------------------------------------------
// Runs on the calling thread while a call is inside FMOD: after it was
// recorded, before it takes effect. `arguments` are the stack words the call
// brought, object first. A call made from the hook is answered (and hooked)
// as any other. An empty function removes the hook.
void SetCallHook(std::function<void(Method method, const std::uint32_t* arguments)> hook);

// Off: calls are answered but not recorded (ImportCallRecords misses them),
// for measurements. On after Build().
void SetRecording(bool on);

} // namespace standin_fmod
