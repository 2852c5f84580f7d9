// The stand-in FMOD's methods: what each of the 24 imports does once its
// call has been recorded and the call hook has run. Only what the
// documentation promises and the game's code relies on is modelled.
//
// Deviations from the real library:
// - No sound is produced, opened or mixed; objects are opaque addresses, and
//   any non-null address is accepted as an object of the right class.
// - A null object answers FMOD_ERR_INVALID_HANDLE, taken as 37 here
//   (kInvalidHandle); no other argument is validated.
// - Out pointers below 0x10000 (an address range Windows never maps) are
//   treated like null ones: nothing is written, where the real library
//   would fault.
// - createStream and createSound with a null out pointer succeed without
//   handing out a sound (the real library refuses the call); playSound with
//   one still starts a channel (it takes the next handle) and only writes
//   nothing.
// - Out-values and results come from the test's script (standin_fmod.h),
//   not from a device: getDriverCaps, getVersion, getOpenState and
//   Event::getState answer the scripted values whatever the object is.
// - set3DListenerAttributes, Channel setFrequency, set3DMinMaxDistance,
//   set3DAttributes and Event set3DAttributes change nothing observable.
// - A failed call (scripted result not 0) changes no state and writes
//   nothing, which the documentation does not promise in every case.

#include "testbed/game/fmod_internal.h"
#include "testbed/game/layer_services.h"

#include <cstring>

namespace standin_fmod::detail {
namespace {

constexpr std::uint32_t kLowestMappedAddress = 0x10000;

template <typename T>
void WriteOut(std::uint32_t address, T value)
{
    if (address >= kLowestMappedAddress) std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

const void* AsObject(std::uint32_t word)
{
    return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(word));
}

std::uint32_t AsWord(const void* handle)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}

// Bools are passed as a whole stack word; only its low byte is the value.
bool LowByte(std::uint32_t word)
{
    return (word & 0xFF) != 0;
}

ObjectState& StateToChange(Store& store, const void* object)
{
    standin_game::detail::OwnRecords own;
    return store.objects[object];
}

SystemState& SystemToChange(Store& store, const void* system)
{
    standin_game::detail::OwnRecords own;
    return store.systems[system];
}

void PutBackToDefaults(Store& store, const void* object)
{
    const auto found = store.objects.find(object);
    if (found != store.objects.end()) found->second = ObjectState{};
}

void* TakeHandle(Store& store, std::deque<void*>& queue)
{
    if (queue.empty()) return FreshHandle(store);
    void* handle = queue.front();
    queue.pop_front();
    return handle;
}

// The effect of a successful call; the store's lock is held.
void Apply(Store& store, Method method, const std::uint32_t* a)
{
    const void* object = AsObject(a[0]);
    switch (method) {
    case Method::GetDriverCaps:
        WriteOut(a[2], store.caps.caps);
        WriteOut(a[3], store.caps.minFrequency);
        WriteOut(a[4], store.caps.maxFrequency);
        WriteOut(a[5], store.caps.controlPanelSpeakerMode);
        break;
    case Method::SetSpeakerMode:
        SystemToChange(store, object).speakerMode = static_cast<std::int32_t>(a[1]);
        break;
    case Method::SetSoftwareFormat:
        SystemToChange(store, object).sampleRate = static_cast<std::int32_t>(a[1]);
        break;
    case Method::SetDSPBufferSize: {
        SystemState& system = SystemToChange(store, object);
        system.dspBufferLength = a[1];
        system.dspBufferCount = static_cast<std::int32_t>(a[2]);
        break;
    }
    case Method::SetSoftwareChannels:
        SystemToChange(store, object).softwareChannels = static_cast<std::int32_t>(a[1]);
        break;
    case Method::GetVersion:
        WriteOut(a[1], store.version);
        break;
    case Method::CreateStream:
    case Method::CreateSound:
        // Nothing handed out, so nothing taken from the queue.
        if (a[4] >= kLowestMappedAddress) WriteOut(a[4], AsWord(TakeHandle(store, store.queuedSounds)));
        break;
    case Method::PlaySound: {
        void* channel = TakeHandle(store, store.queuedChannels);
        ObjectState fresh;
        fresh.paused = LowByte(a[3]);
        if (fresh.paused)
            StateToChange(store, channel) = fresh;
        else
            PutBackToDefaults(store, channel);
        WriteOut(a[4], AsWord(channel));
        break;
    }
    case Method::GetOpenState:
        WriteOut(a[1], store.openState);
        WriteOut(a[2], store.percentBuffered);
        WriteOut(a[3], static_cast<std::uint8_t>(store.starving ? 1 : 0));
        break;
    case Method::EventGetState:
        WriteOut(a[1], store.eventState);
        break;
    case Method::ChannelSetPaused:
    case Method::EventSetPaused: {
        ObjectState& state = StateToChange(store, object);
        state.paused = LowByte(a[1]);
        ++state.appliedSets;
        break;
    }
    case Method::ChannelSetVolume:
    case Method::EventSetVolume: {
        ObjectState& state = StateToChange(store, object);
        state.volumeBits = a[1];
        ++state.appliedSets;
        break;
    }
    case Method::EventSetPitch: {
        ObjectState& state = StateToChange(store, object);
        state.pitchBits = a[1];
        ++state.appliedSets;
        break;
    }
    case Method::ChannelStop:
    case Method::EventStart:
    case Method::EventStop:
        PutBackToDefaults(store, object);
        break;
    case Method::Set3DListenerAttributes:
    case Method::ChannelSetFrequency:
    case Method::ChannelSet3DMinMaxDistance:
    case Method::ChannelSet3DAttributes:
    case Method::EventSet3DAttributes:
        break;
    }
}

} // namespace

std::uint32_t Answer(Method method, const std::uint32_t* arguments)
{
    Store& store = TheStore();
    if (hooked.load(std::memory_order_acquire)) {
        std::shared_ptr<const CallHook> hook;
        {
            std::lock_guard<std::mutex> lock(store.lock);
            hook = store.hook;
        }
        // Outside the lock: the hook may call FMOD again.
        if (hook) (*hook)(method, arguments);
    }
    std::lock_guard<std::mutex> lock(store.lock);
    if (arguments[0] == 0) return static_cast<std::uint32_t>(kInvalidHandle);
    const std::int32_t result = TakeResult(store, method, AsObject(arguments[0]));
    if (result == 0) Apply(store, method, arguments);
    return static_cast<std::uint32_t>(result);
}

} // namespace standin_fmod::detail
