// The audio installer: the settings snapshot and the state every
// replacement starts from, then the direct patch of the start-up calls and
// the game's FMOD import entries.
#include "freshcoat/audio/audio_hooks.h"

#include "freshcoat/audio/audio_state.h"
#include "freshcoat/audio/setter_caches.h"
#include "freshcoat/core/diagnostics.h"
#include "freshcoat/core/import_hooks.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/core/pe_image.h"

#include <cstdint>
#include <limits>

// Indexed by FmodMethod, so entry i must be the replacement for kFmodImports[i];
// InstallImportHooks pairs the two tables by index alone. The explicit size means a shorter list
// would compile and leave its trailing entries null.
const void* const kFmodReplacements[kFmodMethodCount] = {
    reinterpret_cast<const void*>(&GetDriverCapsHook),
    reinterpret_cast<const void*>(&SetSpeakerModeHook),
    reinterpret_cast<const void*>(&SetSoftwareFormatHook),
    reinterpret_cast<const void*>(&SetDSPBufferSizeHook),
    reinterpret_cast<const void*>(&SetSoftwareChannelsHook),
    reinterpret_cast<const void*>(&GetVersionHook),
    reinterpret_cast<const void*>(&CreateStreamHook),
    reinterpret_cast<const void*>(&CreateSoundHook),
    reinterpret_cast<const void*>(&PlaySoundHook),
    reinterpret_cast<const void*>(&GetOpenStateHook),
    reinterpret_cast<const void*>(&Set3DListenerAttributesHook),
    reinterpret_cast<const void*>(&ChannelStopHook),
    reinterpret_cast<const void*>(&ChannelSetPausedHook),
    reinterpret_cast<const void*>(&ChannelSetVolumeHook),
    reinterpret_cast<const void*>(&ChannelSetFrequencyHook),
    reinterpret_cast<const void*>(&ChannelSet3DMinMaxDistanceHook),
    reinterpret_cast<const void*>(&ChannelSet3DAttributesHook),
    reinterpret_cast<const void*>(&EventStartHook),
    reinterpret_cast<const void*>(&EventGetStateHook),
    reinterpret_cast<const void*>(&EventSetPausedHook),
    reinterpret_cast<const void*>(&EventSetVolumeHook),
    reinterpret_cast<const void*>(&EventSetPitchHook),
    reinterpret_cast<const void*>(&EventStopHook),
    reinterpret_cast<const void*>(&EventSet3DAttributesHook),
};

namespace {

// FMOD takes the forced rate and the DSP buffer count as ints: a setting
// beyond an int's range would reach it negative, so it counts as not set.
std::uint32_t FitsInt(std::uint32_t value)
{
    // A value of 48000 passes through unchanged, while 0x80000000 is above INT_MAX (0x7FFFFFFF)
    // and comes back as 0, the value every reader of these two settings treats as unset.
    return value > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ? 0 : value;
}

// Drops the start-up handshake flags, empties every previous-method slot, and zeroes the runtime
// and elision sample counters and the setter caches. A new install therefore begins with no slot,
// count or cached value left from an earlier one.
void ClearAudioState()
{
    stereoFallbackApplied.store(false);
    dspBufferFixPending.store(false);
    // The slots are stored with release order, matching the acquire load in PreviousFmodMethod
    // that a replacement on another thread uses.
    for (void*& slot : previousFmodMethods)
        __atomic_store_n(&slot, nullptr, __ATOMIC_RELEASE);
    for (std::atomic<std::uint32_t>& counter : runtimeLogCounters)
        counter.store(0);
    ElisionSampleCounter().store(0);
    ClearSetterCaches();
}

// Counted from HookImport's answer, not from the slot: a slot may already
// hold the old call target the direct patch stored.
unsigned InstallImportHooks(HMODULE hostImage)
{
    // This counts successes only; the caller uses zero to mean that no import route exists.
    unsigned hooked = 0;
    for (unsigned index = 0; index < kFmodMethodCount; ++index) {
        const FmodMethod method = static_cast<FmodMethod>(index);
        const FmodImport& import = kFmodImports[index];
        // The index ties together the enum value, the import name and the replacement. A failed
        // row still emits its own line, so each of the kFmodMethodCount methods reports either
        // Patched or Failed.
        const bool ok = HookImport(hostImage, import.dll, import.name, kFmodReplacements[index],
                                   PreviousFmodSlot(method));
        if (ok)
            ++hooked;
        MessageLine line;
        line << (ok ? "Patched " : "Failed to patch ") << import.dll << "!" << import.name;
        line.Emit();
    }
    return hooked;
}

} // namespace

// The result is true once any import hook is in place. With none in place, the result is the
// direct patch's own result, so false means neither route switched a single site.
bool InstallAudioModernization(HMODULE hostImage, bool directInitPatch, bool logInit,
                               bool logRuntime, bool setterElision, bool logSetterElision,
                               bool preferStereoFallback, bool fixMissingDspBuffer,
                               std::uint32_t forceSampleRateHz,
                               std::uint32_t forceReportedVersion,
                               std::uint32_t minDspBufferLength, std::uint32_t minDspBufferCount,
                               std::uint32_t runtimeSampleLimit)
{
    // Every setting is stored before any site is switched, because a replacement may run on
    // another thread as soon as its site changes and reads these values with no other handshake.
    AudioSettings& s = audioSettings;
    s.log_init.store(logInit);
    s.log_runtime.store(logRuntime);
    s.setter_elision.store(setterElision);
    s.log_setter_elision.store(logSetterElision);
    s.prefer_stereo_fallback.store(preferStereoFallback);
    s.fix_missing_dsp_buffer.store(fixMissingDspBuffer);
    // Only the two values FMOD receives as int are range-checked; the others are stored exactly as
    // given.
    s.force_sample_rate.store(FitsInt(forceSampleRateHz));
    s.force_reported_version.store(forceReportedVersion);
    s.min_dsp_buffer_length.store(minDspBufferLength);
    s.min_dsp_buffer_count.store(FitsInt(minDspBufferCount));
    s.runtime_sample_limit.store(runtimeSampleLimit);
    SetRuntimeLogSampleLimit(runtimeSampleLimit);
    SetSetterElisionLogging(logSetterElision);

    const auto base = reinterpret_cast<std::uintptr_t>(hostImage);
    const auto image = OpenPeImage(base);
    // An image that cannot be opened still records its base, but with a size of 0.
    SetHostImageRange(base, image ? image->size : 0);

    // This runs after the settings are stored and before either patch, so no slot that a patch has
    // filled is wiped afterwards.
    ClearAudioState();

    bool directPatched = false;
    // The direct patch goes first, so a start-up method's slot may already hold the call target it
    // found when HookImport is handed that slot.
    if (directInitPatch)
        directPatched = InstallDirectAudioInitPatch(base);

    const unsigned hooked = InstallImportHooks(hostImage);
    if (hooked == 0)
        return directPatched;
    MessageLine summary;
    summary << "Installed FMOD import hooks" << AudioSettingsSuffix();
    summary.Emit();
    // True even when the direct patch was requested and failed, since the import hooks alone are
    // enough to route the calls.
    return true;
}
