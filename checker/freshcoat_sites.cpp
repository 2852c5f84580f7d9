// Freshcoat's sites in the game file, each checked as Freshcoat checks it
// before it writes, with the feature that stays off when it is not there.
//
// Freshcoat takes the game's base from the running process and adds its
// offsets, so it needs no image base of its own: its rows read each offset
// as an RVA. The one absolute address is inside the game's own bytes (the
// affinity call names its import entry); the game carries no relocations,
// so it loads at the base its file gives, and that entry is looked up
// there.

#include "checker/import_walk.h"
#include "checker/plugin_checks.h"
#include "checker/site_rows.h"

#include "host/freshcoat.h"
#include "host/game_image.h"

#include <algorithm>
#include <cstring>

namespace corvelle_check {
namespace {

namespace hf = host::freshcoat;

const char kFrameLimiter[] = "frame limiter (EnableFrameLimiterPatch)";
const char kDirectAudio[] = "direct audio init patch (EnableDirectAudioInitPatch)";
const char kAffinity[] = "affinity patch (EnableAffinityModernization)";
const char kElision[] = "audio setter elision (EnableAudioSetterElision)";
const char kEverything[] = "every feature (Freshcoat cannot run in this program)";

const char kAffinityDll[] = "KERNEL32.dll";
const char kAffinityFunction[] = "SetProcessAffinityMask";

std::uint32_t At(std::uint32_t offset)
{
    return static_cast<std::uint32_t>(host::kImageBase + offset);
}

// The entry the game's affinity call goes through, taken from the call's
// own bytes as Freshcoat expects them.
std::uint32_t AffinityEntry()
{
    std::uint32_t entry = 0;
    std::memcpy(&entry, hf::kAffinityCallBytes + 2, sizeof entry);
    return entry;
}

CheckRow AffinityEntryRow(const MappedImage& image)
{
    const std::uint32_t entry = AffinityEntry();
    CheckRow row;
    row.address = entry;
    row.site = HexAddress(entry) + " import entry of the affinity call";
    row.expected = std::string(kAffinityDll) + "!" + kAffinityFunction + " entry";
    row.feature = kAffinity;
    if (entry < image.imageBase || !IsMapped(image, entry - image.imageBase, 4)) {
        row.found = entry < image.imageBase ? "outside the image" : Placement(image, entry - image.imageBase, 4);
        return row;
    }
    const std::optional<ImportOwner> owner = ImportAtEntry(image, entry - image.imageBase);
    if (!owner) {
        row.found = "no import entry";
        return row;
    }
    const std::string function = owner->function.empty() ? "(bound)" : owner->function;
    row.found = owner->dll + "!" + function + " entry";
    row.ok = EqualIgnoringAsciiCase(owner->dll, kAffinityDll) && owner->function == kAffinityFunction;
    return row;
}

// One past the highest address Freshcoat's rows read.
std::uint64_t HighestEnd()
{
    std::uint64_t end = At(hf::kFrameDurationImmediate) + 4;
    for (const hf::AudioStartupCall& call : hf::kAudioStartupCalls) end = std::max<std::uint64_t>(end, At(call.site) + 5);
    end = std::max<std::uint64_t>(end, At(hf::kAffinityCall) + sizeof hf::kAffinityCallBytes);
    end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(AffinityEntry()) + 4);
    for (std::uint32_t offset : {hf::kEventSetVolumeReturn, hf::kEventSetPitchReturn, hf::kChannelSetPausedReturn,
                                 hf::kChannelSetVolumeReturn})
        end = std::max<std::uint64_t>(end, At(offset) + 1);
    return end;
}

} // namespace

PluginReport CheckFreshcoat(const MappedImage& image)
{
    PluginReport report;
    report.plugin = "Freshcoat";
    report.file = "Freshcoat.asi";

    // Machine and format decide whether Freshcoat runs at all. SizeOfImage
    // carries no feature of its own: each site past it fails on its own row.
    HeaderNeeds needs;
    needs.highestEnd = HighestEnd();
    needs.formatFeature = kEverything;
    AddHeaderRows(image, needs, report);

    // The limiter's duration is written only after its call proved to be there.
    report.rows.push_back(CallRow(image, At(hf::kFrameTimeCall), hf::kFrameTimeCall, "frame-time call", kFrameLimiter));
    report.rows.push_back(MappedRow(image, At(hf::kFrameDurationImmediate), hf::kFrameDurationImmediate, 4,
                                    "frame duration immediate", kFrameLimiter));

    // All seven or none: one call elsewhere keeps every one unpatched.
    // Freshcoat expects each target at its offset from the base the game
    // loaded at, which is the file's own.
    for (const hf::AudioStartupCall& call : hf::kAudioStartupCalls)
        report.rows.push_back(CallRow(image, At(call.site), call.site, std::string("audio start-up call ") + call.name,
                                      kDirectAudio, image.imageBase + call.expectedTarget));

    report.rows.push_back(BytesRow(image, At(hf::kAffinityCall), hf::kAffinityCall, hf::kAffinityCallBytes,
                                   sizeof hf::kAffinityCallBytes, "affinity call", kAffinity));
    report.rows.push_back(AffinityEntryRow(image));

    // A skipped setter is recognised by its caller's offset in the image.
    const struct {
        std::uint32_t offset;
        const char* what;
    } returns[] = {
        {hf::kEventSetVolumeReturn, "return address of Event::setVolume"},
        {hf::kEventSetPitchReturn, "return address of Event::setPitch"},
        {hf::kChannelSetPausedReturn, "return address of Channel::setPaused"},
        {hf::kChannelSetVolumeReturn, "return address of Channel::setVolume"},
    };
    for (const auto& ret : returns)
        report.rows.push_back(MappedRow(image, At(ret.offset), ret.offset, 1, ret.what, kElision));

    AddFreshcoatImportRows(image, report);
    Conclude(report);
    return report;
}

} // namespace corvelle_check
