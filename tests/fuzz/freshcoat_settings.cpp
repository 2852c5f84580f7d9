// Freshcoat's settings as the profile functions hand them over: every query
// LoadFreshcoatSettings makes is answered with a piece of the input instead
// of a file, so each key can get any text Windows could return for it.
//
// Input: pieces separated by '\n', each UTF-8 (malformed bytes read as
// U+FFFD); the n-th piece answers the n-th query, and past the last piece
// the pieces are used again from the first, so a short input reaches the
// keys read last too. A piece that is exactly the byte 0xFF finds no key
// (the default applies); an empty input has no key at all.
//
// For every input:
// - the 49 keys are asked, in the file's reading order, in section
//   "Freshcoat", each through the profile function and with the default
//   the key table below gives;
// - every field holds what the profile function answers for its key (a
//   bool: whether the number is not 0), is in its range (bools are 0 or 1,
//   PrecisionMode one of its four values, named as the name table says),
//   and AudioForceReportedFmodVersion reads plain decimal text as its
//   number and text without digits as 0;
// - no file is opened, and the settings file beside the module keeps its
//   bytes; the loader frees every heap block it takes.
#include "freshcoat/core/settings.h"
#include "testbed/win/file_handles_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"
#include "tests/fuzz/support/fuzz_support.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Kind { Bool, Unsigned, VersionText, PrecisionText };

struct KeyRow {
    const char16_t* name;
    Kind kind;
    std::uint32_t defaultValue;  // Bool and Unsigned keys
    bool FreshcoatSettings::*flag;
    std::uint32_t FreshcoatSettings::*number;
};

constexpr KeyRow B(const char16_t* name, std::uint32_t value, bool FreshcoatSettings::*field)
{
    return {name, Kind::Bool, value, field, nullptr};
}
constexpr KeyRow U(const char16_t* name, std::uint32_t value, std::uint32_t FreshcoatSettings::*field)
{
    return {name, Kind::Unsigned, value, nullptr, field};
}

using S = FreshcoatSettings;

// The file's keys in reading order, with their defaults and how each is
// read: bools and 32-bit unsigned numbers through GetPrivateProfileIntW,
// the reported version and the precision as text.
const KeyRow kKeys[] = {
    B(u"EnableGetTickCountHook", 0, &S::EnableGetTickCountHook),
    B(u"EnableSleepSpinFix", 0, &S::EnableSleepSpinFix),
    B(u"EnableCrashDumps", 1, &S::EnableCrashDumps),
    B(u"LogTimerCalls", 0, &S::LogTimerCalls),
    B(u"LogVersionCalls", 0, &S::LogVersionCalls),
    B(u"LogStartupDetails", 0, &S::LogStartupDetails),
    U(u"StartupSlowIoThresholdMs", 3, &S::StartupSlowIoThresholdMs),
    B(u"EnableAffinityModernization", 1, &S::EnableAffinityModernization),
    B(u"LogAffinityPatch", 0, &S::LogAffinityPatch),
    B(u"EnableDpiAwareness", 1, &S::EnableDpiAwareness),
    B(u"EnableTimerResolution", 1, &S::EnableTimerResolution),
    U(u"TimerResolutionMs", 1, &S::TimerResolutionMs),
    B(u"DisablePowerThrottling", 1, &S::DisablePowerThrottling),
    B(u"LogPlatformModernization", 0, &S::LogPlatformModernization),
    B(u"EnableD3D9Probe", 1, &S::EnableD3D9Probe),
    B(u"LogRenderHooks", 0, &S::LogRenderHooks),
    B(u"EnableRenderPresentationPolicy", 1, &S::EnableRenderPresentationPolicy),
    B(u"RenderForceFullscreenIntervalOne", 1, &S::RenderForceFullscreenIntervalOne),
    B(u"EnableRenderResetSanitation", 1, &S::EnableRenderResetSanitation),
    B(u"EnableRenderDeviceLostThrottle", 1, &S::EnableRenderDeviceLostThrottle),
    U(u"RenderDeviceLostSleepMs", 1, &S::RenderDeviceLostSleepMs),
    B(u"EnableRawMouseInput", 1, &S::EnableRawMouseInput),
    B(u"EnableCursorClipModernization", 1, &S::EnableCursorClipModernization),
    B(u"EnableMouseSpiGuard", 1, &S::EnableMouseSpiGuard),
    B(u"LogInputHooks", 0, &S::LogInputHooks),
    B(u"EnableAudioModernization", 1, &S::EnableAudioModernization),
    B(u"EnableDirectAudioInitPatch", 1, &S::EnableDirectAudioInitPatch),
    B(u"LogAudioInitCalls", 0, &S::LogAudioInitCalls),
    B(u"LogAudioRuntimeCalls", 0, &S::LogAudioRuntimeCalls),
    B(u"EnableAudioSetterElision", 1, &S::EnableAudioSetterElision),
    B(u"LogAudioSetterElision", 0, &S::LogAudioSetterElision),
    B(u"AudioPreferStereoFallback", 1, &S::AudioPreferStereoFallback),
    B(u"AudioFixMissingDspBuffer", 1, &S::AudioFixMissingDspBuffer),
    U(u"AudioForceSampleRateHz", 0, &S::AudioForceSampleRateHz),
    {u"AudioForceReportedFmodVersion", Kind::VersionText, 0, nullptr, nullptr},
    U(u"AudioMinDspBufferLength", 512, &S::AudioMinDspBufferLength),
    U(u"AudioMinDspBufferCount", 4, &S::AudioMinDspBufferCount),
    U(u"AudioRuntimeLogSampleLimit", 16, &S::AudioRuntimeLogSampleLimit),
    B(u"EnableFrameLimiterPatch", 1, &S::EnableFrameLimiterPatch),
    B(u"EnableHybridFramePacing", 1, &S::EnableHybridFramePacing),
    B(u"EnableFramePacingStats", 0, &S::EnableFramePacingStats),
    B(u"EnableBackgroundFrameLimit", 1, &S::EnableBackgroundFrameLimit),
    U(u"FrameLimitHz", 60, &S::FrameLimitHz),
    U(u"BackgroundFrameLimitHz", 15, &S::BackgroundFrameLimitHz),
    U(u"FramePacingSpinThresholdUs", 1500, &S::FramePacingSpinThresholdUs),
    U(u"FramePacingStatsIntervalFrames", 600, &S::FramePacingStatsIntervalFrames),
    U(u"FramePacingLateThresholdUs", 500, &S::FramePacingLateThresholdUs),
    B(u"EnableFpuPrecisionHook", 0, &S::EnableFpuPrecisionHook),
    {u"PrecisionMode", Kind::PrecisionText, 0, nullptr, nullptr},
};
constexpr std::size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];
static_assert(kKeyCount == 49);

// The precision names; anything else is "unchanged" (0).
struct PrecisionName {
    const char* name;
    std::uint32_t value;
};
const PrecisionName kPrecisionNames[] = {
    {"single", 1}, {"single24", 1}, {"24", 1},         {"double", 2},
    {"double53", 2}, {"53", 2},     {"extended", 3},   {"extended64", 3}, {"64", 3},
};

constexpr std::size_t kTextCapacity = 64;

// One run's input cut into pieces, and what the loader asked. Fixed-size,
// so the answerer takes no heap block the loader's count would see.
struct Run {
    const std::uint8_t* data = nullptr;
    std::array<std::size_t, kKeyCount> begin{};
    std::array<std::size_t, kKeyCount> length{};
    std::size_t pieces = 0;
    std::size_t queries = 0;
    bool orderBroken = false;
    std::size_t brokenAt = 0;
};
Run run;

std::optional<std::u16string> PieceText(std::size_t query)
{
    if (run.pieces == 0)
        return std::nullopt;
    const std::size_t index = query % run.pieces;
    const std::string_view piece(reinterpret_cast<const char*>(run.data) + run.begin[index],
                                 run.length[index]);
    if (piece == "\xFF")
        return std::nullopt;
    return standin::Widen(std::string(piece));
}

bool DefaultMatches(const KeyRow& row, const standin::ProfileQuery& query)
{
    switch (row.kind) {
    case Kind::Bool:
    case Kind::Unsigned:
        return query.integer && static_cast<std::uint32_t>(query.defaultValue) == row.defaultValue;
    case Kind::VersionText:
        return !query.integer && query.defaultText.empty();
    case Kind::PrecisionText:
        return !query.integer && query.defaultText == u"unchanged";
    }
    return false;
}

// Answers the loader's queries in order, checking each is the one expected.
std::optional<std::u16string> AnswerInOrder(const standin::ProfileQuery& query)
{
    const std::size_t index = run.queries++;
    if (!run.orderBroken &&
        (index >= kKeyCount || query.section != u"Freshcoat" || query.key != kKeys[index].name ||
         !DefaultMatches(kKeys[index], query))) {
        run.orderBroken = true;
        run.brokenAt = index;
    }
    return PieceText(index);
}

// While a field is checked: answers with the piece its key was given.
std::size_t checkedKey = 0;
std::optional<std::u16string> AnswerCheckedKey(const standin::ProfileQuery&)
{
    return PieceText(checkedKey);
}

std::string Name(const KeyRow& row)
{
    return standin::Narrow(row.name);
}

bool IsBool(const bool& field)
{
    unsigned char byte = 0;
    std::memcpy(&byte, &field, 1);
    return byte <= 1;
}

std::uint32_t ExpectedPrecision(const std::u16string& text)
{
    std::string name;
    for (char16_t c : text) {
        const char low = static_cast<char>(c & 0xFF);
        name.push_back(low >= 'A' && low <= 'Z' ? static_cast<char>(low + ('a' - 'A')) : low);
    }
    for (const PrecisionName& entry : kPrecisionNames)
        if (name == entry.name)
            return entry.value;
    return 0;
}

// What little of wcstoul's reading the check relies on: text without any
// digit converts nothing, and plain decimal text (leading blanks, no sign,
// no leading zero, at most nine digits) is its number.
std::optional<std::uint32_t> ExpectedVersion(const std::u16string& text)
{
    bool digit = false;
    bool ascii = true;
    for (char16_t c : text) {
        digit = digit || (c >= u'0' && c <= u'9');
        ascii = ascii && c < 0x80;
    }
    if (!digit)
        return ascii ? std::optional<std::uint32_t>(0) : std::nullopt;
    std::size_t i = 0;
    while (i < text.size() && text[i] == u' ')
        ++i;
    if (i == text.size() || text[i] == u'0' || text.size() - i > 9)
        return std::nullopt;
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(text[i] - u'0');
    }
    return value;
}

std::u16string TextAnswer(const KeyRow& row, const char16_t* defaultText)
{
    WCHAR buffer[kTextCapacity] = {};
    GetPrivateProfileStringW(u"Freshcoat", row.name, defaultText, buffer, kTextCapacity, u"unused");
    return std::u16string(buffer);
}

void CheckField(const FreshcoatSettings& settings, const KeyRow& row)
{
    switch (row.kind) {
    case Kind::Bool: {
        const bool& field = settings.*row.flag;
        FUZZ_REQUIRE_MSG(IsBool(field), Name(row) + " holds a byte other than 0 or 1");
        const UINT read = GetPrivateProfileIntW(u"Freshcoat", row.name, static_cast<INT>(row.defaultValue),
                                                u"unused");
        FUZZ_REQUIRE_MSG(field == (read != 0), Name(row) + " is " + std::to_string(field) +
                                                   " for the answer " + std::to_string(read));
        break;
    }
    case Kind::Unsigned: {
        const UINT read = GetPrivateProfileIntW(u"Freshcoat", row.name, static_cast<INT>(row.defaultValue),
                                                u"unused");
        FUZZ_REQUIRE_MSG(settings.*row.number == read, Name(row) + " is " +
                                                           std::to_string(settings.*row.number) +
                                                           " for the answer " + std::to_string(read));
        break;
    }
    case Kind::VersionText: {
        const std::optional<std::uint32_t> expected = ExpectedVersion(TextAnswer(row, u""));
        FUZZ_REQUIRE_MSG(!expected || settings.AudioForceReportedFmodVersion == *expected,
                         Name(row) + " is " + std::to_string(settings.AudioForceReportedFmodVersion) +
                             ", expected " + std::to_string(expected.value_or(0)));
        break;
    }
    case Kind::PrecisionText: {
        std::uint32_t value = 0;
        static_assert(sizeof value == sizeof settings.PrecisionMode);
        std::memcpy(&value, &settings.PrecisionMode, sizeof value);
        FUZZ_REQUIRE_MSG(value <= 3, "PrecisionMode holds " + std::to_string(value));
        const std::uint32_t expected = ExpectedPrecision(TextAnswer(row, u"unchanged"));
        FUZZ_REQUIRE_MSG(value == expected, "PrecisionMode is " + std::to_string(value) + ", expected " +
                                                std::to_string(expected));
        break;
    }
    }
}

// A module handle no real module has; its file lies in the scratch folder,
// beside a settings file the loader must not touch (nor read: it says other
// things than any answer).
const HMODULE kModule = reinterpret_cast<HMODULE>(std::uintptr_t{0x6F0000});
const std::string kDecoyText =
    "[Freshcoat]\r\nFrameLimitHz=7\r\nEnableCrashDumps=0\r\nPrecisionMode=single\r\n"
    "AudioForceReportedFmodVersion=0x44\r\nEnableGetTickCountHook=1\r\n";

const std::string& ModulePath()
{
    static const std::string path = fuzz::ScratchFolder() + "/Freshcoat.asi";
    return path;
}
const std::string& DecoyPath()
{
    static const std::string path = fuzz::ScratchFolder() + "/Freshcoat.ini";
    return path;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::vector<std::uint8_t> decoy(kDecoyText.begin(), kDecoyText.end());
    if (!fuzz::WriteFileBytes(DecoyPath(), decoy))
        fuzz::Fail("the decoy settings file cannot be written", __FILE__, __LINE__, DecoyPath());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    run = Run{};
    run.data = data;
    for (std::size_t at = 0; at < size && run.pieces < kKeyCount;) {
        std::size_t end = at;
        while (end < size && data[end] != '\n')
            ++end;
        run.begin[run.pieces] = at;
        run.length[run.pieces] = end - at;
        ++run.pieces;
        at = end + 1;
    }

    // The stand-in areas the loader can meet, and so all the state one run
    // could leave for the next: module names, profile answers, file opens.
    standin::internal::ResetModules();
    standin::internal::ResetProfiles();
    standin::internal::ResetFileHandles();
    standin::SetModuleFileName(kModule, ModulePath());
    standin::AnswerProfileQueries(AnswerInOrder);

    const long long blocksBefore = fuzz::LiveHeapBlocks();
    const FreshcoatSettings settings = LoadFreshcoatSettings(kModule);
    FUZZ_REQUIRE_MSG(fuzz::LiveHeapBlocks() == blocksBefore, "the loader kept heap blocks");

    FUZZ_REQUIRE_MSG(!run.orderBroken, "query " + std::to_string(run.brokenAt) +
                                           " is not the key table's, or not as the table reads it");
    FUZZ_REQUIRE_MSG(run.queries == kKeyCount, std::to_string(run.queries) + " queries");
    FUZZ_REQUIRE(standin::FileOpenCalls().empty());
    const std::vector<std::uint8_t> decoy = fuzz::FileBytes(DecoyPath());
    FUZZ_REQUIRE_MSG(std::string(decoy.begin(), decoy.end()) == kDecoyText,
                     "the settings file beside the module was changed");

    standin::AnswerProfileQueries(AnswerCheckedKey);
    for (checkedKey = 0; checkedKey < kKeyCount; ++checkedKey)
        CheckField(settings, kKeys[checkedKey]);
    return 0;
}
