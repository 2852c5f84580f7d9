// The four setters whose repeated values the game sends from one call site
// each: a value the object already holds from its last successful set is
// answered FMOD_OK without reaching FMOD.
//
// Each setter takes its caller's offset itself, first thing:
// CallerHostOffset skips exactly its own frame and the setter's, so no
// helper may stand between them and the setters are never inlined.
#include "freshcoat/audio/audio_hooks.h"
#include "freshcoat/audio/runtime_calls.h"
#include "freshcoat/audio/setter_caches.h"
#include "host/freshcoat.h"

#include <bit>

namespace {

struct ElidedSetter {
    FmodMethod method;
    SetterCache cache;
    std::uint32_t site; // the return offset of the game's call whose repeats are skipped
    const char* api;
    const char* objectKey;
    const char* valueKey;
};

constexpr ElidedSetter kEventSetVolume{FmodMethod::EventSetVolume, kEventVolumeCache,
                                       host::freshcoat::kEventSetVolumeReturn,
                                       "FMOD::Event setVolume", "event", "volume"};
constexpr ElidedSetter kEventSetPitch{FmodMethod::EventSetPitch, kEventPitchCache,
                                      host::freshcoat::kEventSetPitchReturn,
                                      "FMOD::Event setPitch", "event", "pitch"};
constexpr ElidedSetter kChannelSetPaused{FmodMethod::ChannelSetPaused, kChannelPausedCache,
                                         host::freshcoat::kChannelSetPausedReturn,
                                         "FMOD::Channel setPaused", "channel", "paused"};
constexpr ElidedSetter kChannelSetVolume{FmodMethod::ChannelSetVolume, kChannelVolumeCache,
                                         host::freshcoat::kChannelSetVolumeReturn,
                                         "FMOD::Channel setVolume", "channel", "volume"};

// Values are compared bit for bit: -0.0 is not +0.0 and a NaN matches the
// very same NaN. The float is only reinterpreted, never converted, so a
// signalling NaN reaches FMOD as the game sent it.
std::uint32_t Bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}
std::uint32_t Bits(bool value)
{
    return value ? 1u : 0u;
}

const char* ValueText(bool value)
{
    return value ? "1" : "0";
}
float ValueText(float value)
{
    return value;
}

template <class Value>
void ComposeElidedLine(const ElidedSetter& setter, const void* object, Value value) noexcept
{
    try {
        ComposeElision(setter.api, setter.objectKey, object, setter.valueKey, ValueText(value),
                       setter.site);
    } catch (...) {
        // A line memory cannot hold is dropped; the game's call goes on.
    }
}

template <class Method, class Object, class Value>
FMOD_RESULT SetThroughCache(const ElidedSetter& setter, Object* object, Value value,
                            std::uint32_t callerOffset)
{
    const std::uint32_t bits = Bits(value);
    InFlightCall call;
    if (object != nullptr) {
        const bool mayElide = callerOffset == setter.site &&
                              audioSettings.setter_elision.load(std::memory_order_relaxed);
        if (BeginSet(call, setter.cache, object, bits, mayElide)) {
            ComposeElidedLine(setter, object, value);
            return kFmodOk;
        }
    }
    const FMOD_RESULT result = PreviousFmod<Method>(setter.method)(object, value);
    if (object != nullptr)
        EndSet(call, setter.cache, bits, result);
    ComposeRuntimeLine(setter.method, [&](MessageLine& line) {
        line << setter.api << '(' << setter.objectKey << '=' << Pointer(object) << ", "
             << setter.valueKey << '=' << value << ") -> result=" << result;
    });
    return result;
}

} // namespace

__attribute__((noinline)) FMOD_RESULT FMOD_METHOD EventSetVolumeHook(FMOD::Event* event, float volume)
{
    const std::uint32_t callerOffset = CallerHostOffset();
    return SetThroughCache<EventSetFloatFn>(kEventSetVolume, event, volume, callerOffset);
}

__attribute__((noinline)) FMOD_RESULT FMOD_METHOD EventSetPitchHook(FMOD::Event* event, float pitch)
{
    const std::uint32_t callerOffset = CallerHostOffset();
    return SetThroughCache<EventSetFloatFn>(kEventSetPitch, event, pitch, callerOffset);
}

__attribute__((noinline)) FMOD_RESULT FMOD_METHOD ChannelSetPausedHook(FMOD::Channel* channel,
                                                                       bool paused)
{
    const std::uint32_t callerOffset = CallerHostOffset();
    return SetThroughCache<ChannelSetPausedFn>(kChannelSetPaused, channel, paused, callerOffset);
}

__attribute__((noinline)) FMOD_RESULT FMOD_METHOD ChannelSetVolumeHook(FMOD::Channel* channel,
                                                                       float volume)
{
    const std::uint32_t callerOffset = CallerHostOffset();
    return SetThroughCache<ChannelSetFloatFn>(kChannelSetVolume, channel, volume, callerOffset);
}
