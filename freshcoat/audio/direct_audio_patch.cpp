// The direct patch of the game's seven audio start-up calls: every site is
// checked first, and only when all of them hold the expected call is any of
// them rewritten to enter its start-up replacement.
#include "freshcoat/audio/audio_hooks.h"

#include "freshcoat/audio/audio_state.h"
#include "freshcoat/core/code_patches.h"
#include "freshcoat/core/messages.h"
#include "host/freshcoat.h"

#include <cstddef>

namespace {

using host::freshcoat::AudioStartupCall;
using host::freshcoat::kAudioStartupCalls;

constexpr std::size_t kStartupCallCount = sizeof kAudioStartupCalls / sizeof kAudioStartupCalls[0];

// The method each row of the host table calls, row for row; the two
// speaker-mode sites share one method and so one slot.
constexpr FmodMethod kStartupCallMethods[] = {
    FmodMethod::GetVersion,       FmodMethod::SetSoftwareChannels, FmodMethod::GetDriverCaps,
    FmodMethod::SetDSPBufferSize, FmodMethod::SetSpeakerMode,      FmodMethod::SetSpeakerMode,
    FmodMethod::SetSoftwareFormat,
};
static_assert(sizeof kStartupCallMethods / sizeof kStartupCallMethods[0] == kStartupCallCount);

const void* StartupReplacement(FmodMethod method)
{
    switch (method) {
    case FmodMethod::GetVersion:
        return reinterpret_cast<const void*>(&GetVersionHook);
    case FmodMethod::SetSoftwareChannels:
        return reinterpret_cast<const void*>(&SetSoftwareChannelsHook);
    case FmodMethod::GetDriverCaps:
        return reinterpret_cast<const void*>(&GetDriverCapsHook);
    case FmodMethod::SetDSPBufferSize:
        return reinterpret_cast<const void*>(&SetDSPBufferSizeHook);
    case FmodMethod::SetSpeakerMode:
        return reinterpret_cast<const void*>(&SetSpeakerModeHook);
    case FmodMethod::SetSoftwareFormat:
        return reinterpret_cast<const void*>(&SetSoftwareFormatHook);
    default:
        return nullptr;
    }
}

// Pass 1: a site that cannot be read, or holds no call, reads as an opcode
// mismatch; CallSiteTarget asks whether the bytes are readable first, so a
// foreign or damaged image is never read blindly.
bool SiteAsExpected(std::uintptr_t hostBase, const AudioStartupCall& call)
{
    const std::uintptr_t site = hostBase + call.site;
    const auto target = CallSiteTarget(site);
    if (!target) {
        MessageLine line;
        line << "Direct audio init preflight failed for " << call.name
             << ": call opcode mismatch at Corvelle.exe+0x" << Hex(call.site);
        line.Emit();
        return false;
    }
    if (*target != hostBase + call.expectedTarget) {
        MessageLine line;
        line << "Direct audio init preflight failed for " << call.name
             << ": expected target Corvelle.exe+0x" << Hex(call.expectedTarget) << " but saw 0x"
             << Hex(static_cast<std::uint32_t>(*target));
        line.Emit();
        return false;
    }
    return true;
}

} // namespace

bool InstallDirectAudioInitPatch(std::uintptr_t hostBase)
{
    for (const AudioStartupCall& call : kAudioStartupCalls) {
        if (!SiteAsExpected(hostBase, call))
            return false;
    }

    // A row that fails (its bytes changed since pass 1, or the protection
    // change was refused) keeps its slot: RedirectCall fills it only once
    // the site is writable.
    bool allRewritten = true;
    for (std::size_t row = 0; row < kStartupCallCount; ++row) {
        const AudioStartupCall& call = kAudioStartupCalls[row];
        const FmodMethod method = kStartupCallMethods[row];
        const bool rewritten = RedirectCall(hostBase + call.site, StartupReplacement(method),
                                            PreviousFmodSlot(method))
                                   .has_value();
        allRewritten = allRewritten && rewritten;
        MessageLine line;
        line << (rewritten ? "Patched direct audio init call " : "Failed to patch direct audio init call ")
             << call.name << " at Corvelle.exe+0x" << Hex(call.site);
        line.Emit();
    }
    if (!allRewritten)
        return false;

    MessageLine summary;
    summary << "Installed direct Corvelle audio init patch" << AudioSettingsSuffix();
    summary.Emit();
    return true;
}
