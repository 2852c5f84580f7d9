// Presentation records as the device replacements hand them to the render
// operations: the presentation policy, the reset sanitation and the
// parameter dump on any record (or none), then the lost-device throttle on
// a run of call results, with switches, the remembered device window and
// the sleep time from the input.
//
// Input layout (little-endian; missing bytes read as 0):
//   byte     switches: bit 0 EnableRenderPresentationPolicy; bit 1
//            RenderForceFullscreenIntervalOne; bit 2
//            EnableRenderResetSanitation; bit 3
//            EnableRenderDeviceLostThrottle; bit 4 LogRenderHooks; bit 5 no
//            record (null); bit 6 a device window is remembered
//   dword    the remembered window (when bit 6; 0 stays none)
//   dword    RenderDeviceLostSleepMs as written (stored clamped to 1..16)
//   byte     prefix: (mod 3) creation, reset, cooperative-level test
//   dword    the window the dump names
//   dword    the behaviour flags the dump names
//   56 bytes the record, its 14 fields in order
//   then up to 16 throttle steps: byte result choice (mod 4: DEVICELOST,
//            DEVICENOTRESET, D3D_OK, the dword below); dword result; byte
//            how many times in a row (0 counts as 1)
//
// What must hold: each operation changes only its own fields, and only
// under its conditions (interval 0 -> 1 for a full-screen record asking for
// the default; refresh -> 0 only when windowed; the device window only from
// null to the remembered one); every other byte keeps its value; each
// composes exactly its lines; the dump's line is the record written with
// the names of the tables or the fallbacks (hexadecimal, "custom",
// "unknown"); the throttle sleeps once per lost result and reports the
// streak at its first result, every 120th and when it clears.
#include "freshcoat/render/render_policies.h"
#include "freshcoat/render/render_state.h"
#include "testbed/win/standin_control.h"
#include "tests/fuzz/support/fuzz_support.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kPrefixes[] = {"IDirect3D9::CreateDevice", "IDirect3DDevice9::Reset",
                                     "IDirect3DDevice9::TestCooperativeLevel"};
constexpr HRESULT kDeviceLost = static_cast<HRESULT>(0x88760868u);
constexpr HRESULT kDeviceNotReset = static_cast<HRESULT>(0x88760869u);
constexpr std::uint32_t kReportEvery = 120;
constexpr std::size_t kMaxThrottleSteps = 16;

std::string HexText(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

std::uint32_t Bits(const void* handle)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}

std::string FormatText(std::uint32_t format)
{
    switch (format) {
    case 0: return "UNKNOWN";
    case 21: return "A8R8G8B8";
    case 22: return "X8R8G8B8";
    case 23: return "R5G6B5";
    case 71: return "D32";
    case 75: return "D24S8";
    case 77: return "D24X8";
    case 80: return "D16";
    default: return "0x" + HexText(format);
    }
}

std::string SwapText(std::uint32_t swap)
{
    const char* names[] = {"discard", "flip", "copy", "overlay", "flipex"};
    return swap >= 1 && swap <= 5 ? names[swap - 1] : "unknown";
}

std::string IntervalText(std::uint32_t interval)
{
    switch (interval) {
    case 0: return "default";
    case 1: return "one";
    case 2: return "two";
    case 4: return "three";
    case 8: return "four";
    case 0x80000000u: return "immediate";
    default: return "custom";
    }
}

std::string FlagText(std::uint32_t flags)
{
    const std::pair<std::uint32_t, const char*> names[] = {
        {0x40, "hwvp"}, {0x80, "mixedvp"}, {0x20, "swvp"}, {0x10, "pure"},
        {0x4, "mt"},    {0x2, "fpu-preserve"}, {0x800, "no-window-changes"}};
    std::string text;
    for (const auto& [bit, name] : names) {
        if ((flags & bit) == 0)
            continue;
        if (!text.empty())
            text += '|';
        text += name;
    }
    return text.empty() ? "0" : text;
}

std::string DumpLine(const std::string& prefix, HWND window, DWORD flags, const D3DPRESENT_PARAMETERS* p)
{
    std::string line = prefix + ": hwnd=0x" + HexText(Bits(window)) + ", flags=" + FlagText(flags);
    if (p == nullptr)
        return line + ", params=<null>";
    line += ", backbuffer=" + std::to_string(p->BackBufferWidth) + "x" + std::to_string(p->BackBufferHeight) +
            " fmt=" + FormatText(p->BackBufferFormat) + ", count=" + std::to_string(p->BackBufferCount) +
            ", multisample=" + std::to_string(p->MultiSampleType) + ":" + std::to_string(p->MultiSampleQuality) +
            ", swap=" + SwapText(p->SwapEffect) + ", windowed=" + (p->Windowed != 0 ? "yes" : "no") +
            ", device_window=0x" + HexText(Bits(p->hDeviceWindow)) +
            ", autodepth=" + (p->EnableAutoDepthStencil != 0 ? "yes" : "no") +
            " fmt=" + FormatText(p->AutoDepthStencilFormat) + ", flags=0x" + HexText(p->Flags) +
            ", refresh=" + std::to_string(p->FullScreen_RefreshRateInHz) +
            ", interval=" + IntervalText(p->PresentationInterval);
    return line;
}

bool SameBytes(const D3DPRESENT_PARAMETERS& a, const D3DPRESENT_PARAMETERS& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The lines composed since the last look, which are then forgotten.
Lines TakeLines()
{
    Lines lines = standin::MessageLines();
    standin::ClearMessageLines();
    return lines;
}

std::string Describe(const Lines& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += "\n  " + line;
    return text.empty() ? " (none)" : text;
}

struct Settings {
    bool policy, forceOne, sanitation, throttle, log, nullRecord;
    HWND remembered;
    std::uint32_t sleepMs;
    std::string prefix;
};

void CheckPolicy(const Settings& s, const D3DPRESENT_PARAMETERS& record)
{
    D3DPRESENT_PARAMETERS seen = record;
    D3DPRESENT_PARAMETERS* given = s.nullRecord ? nullptr : &seen;
    const bool changes = s.policy && s.forceOne && given != nullptr && record.Windowed == 0 &&
                         record.PresentationInterval == 0;
    FUZZ_REQUIRE(ApplyPresentationPolicy(given, s.prefix.c_str()) == changes);
    D3DPRESENT_PARAMETERS expected = record;
    Lines lines;
    if (changes) {
        expected.PresentationInterval = 1;
        lines.push_back(s.prefix + " presentation policy: default -> one");
    }
    FUZZ_REQUIRE_MSG(SameBytes(seen, expected), "the policy changed another field");
    const Lines seenLines = TakeLines();
    FUZZ_REQUIRE_MSG(seenLines == lines, "policy lines:" + Describe(seenLines));
}

void CheckSanitation(const Settings& s, const D3DPRESENT_PARAMETERS& record)
{
    D3DPRESENT_PARAMETERS seen = record;
    D3DPRESENT_PARAMETERS* given = s.nullRecord ? nullptr : &seen;
    const bool active = s.sanitation && given != nullptr;
    D3DPRESENT_PARAMETERS expected = record;
    Lines lines;
    if (active && record.Windowed != 0 && record.FullScreen_RefreshRateInHz != 0) {
        expected.FullScreen_RefreshRateInHz = 0;
        lines.push_back(s.prefix + " reset sanitation: windowed refresh " +
                        std::to_string(record.FullScreen_RefreshRateInHz) + " -> 0");
    }
    if (active && record.hDeviceWindow == nullptr && s.remembered != nullptr) {
        expected.hDeviceWindow = s.remembered;
        lines.push_back(s.prefix + " reset sanitation: null device window -> 0x" + HexText(Bits(s.remembered)));
    }
    FUZZ_REQUIRE(ApplyResetSanitation(given, s.prefix.c_str()) == !lines.empty());
    FUZZ_REQUIRE_MSG(SameBytes(seen, expected), "the sanitation changed another field");
    const Lines seenLines = TakeLines();
    FUZZ_REQUIRE_MSG(seenLines == lines, "sanitation lines:" + Describe(seenLines));
    // The remembered window is only read.
    FUZZ_REQUIRE(rememberedDeviceWindow.load() == s.remembered);
}

void CheckDump(const Settings& s, const D3DPRESENT_PARAMETERS& record, HWND window, DWORD flags)
{
    const D3DPRESENT_PARAMETERS copy = record;
    DumpPresentParameters(s.prefix.c_str(), window, flags, s.nullRecord ? nullptr : &copy);
    FUZZ_REQUIRE(SameBytes(copy, record));
    Lines lines;
    if (s.log)
        lines.push_back(DumpLine(s.prefix, window, flags, s.nullRecord ? nullptr : &record));
    const Lines seenLines = TakeLines();
    FUZZ_REQUIRE_MSG(seenLines == lines, "dump lines:" + Describe(seenLines) + "\nexpected:" + Describe(lines));
}

void CheckThrottle(const Settings& s, fuzz::InputReader& in)
{
    std::uint32_t streak = 0;
    std::size_t sleeps = 0;
    Lines lines;
    for (std::size_t step = 0; step < kMaxThrottleSteps && in.Remaining() != 0; ++step) {
        const std::uint8_t choice = in.Byte() % 4;
        const DWORD raw = in.Dword();
        const std::uint8_t repeat = in.Byte();
        const unsigned times = repeat == 0 ? 1u : repeat;
        const HRESULT result = choice == 0   ? kDeviceLost
                               : choice == 1 ? kDeviceNotReset
                               : choice == 2 ? 0
                                             : static_cast<HRESULT>(raw);
        for (unsigned i = 0; i < times; ++i) {
            ThrottleLostDevice(s.prefix.c_str(), result);
            if (!s.throttle)
                continue;
            if (result == kDeviceLost || result == kDeviceNotReset) {
                ++streak;
                ++sleeps;
                if (s.log && (streak == 1 || streak % kReportEvery == 0))
                    lines.push_back(s.prefix + " lost-device throttle: hr=" +
                                    (result == kDeviceLost ? "DEVICELOST" : "DEVICENOTRESET") +
                                    ", streak=" + std::to_string(streak) +
                                    ", sleep_ms=" + std::to_string(s.sleepMs));
            } else if (streak != 0) {
                if (s.log)
                    lines.push_back(s.prefix + " cleared lost-device streak after " + std::to_string(streak) +
                                    " poll(s)");
                streak = 0;
            }
        }
        FUZZ_REQUIRE(lostDeviceStreak.load() == streak);
    }
    const std::vector<DWORD> slept = standin::SleepCalls();
    FUZZ_REQUIRE_MSG(slept.size() == sleeps, std::to_string(slept.size()) + " sleeps for " + std::to_string(sleeps));
    for (DWORD ms : slept)
        FUZZ_REQUIRE(ms == s.sleepMs);
    const Lines seenLines = TakeLines();
    FUZZ_REQUIRE_MSG(seenLines == lines, "throttle lines:" + Describe(seenLines));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::InputReader in(data, size);
    const std::uint8_t switches = in.Byte();
    Settings s{};
    s.policy = switches & 1;
    s.forceOne = switches & 2;
    s.sanitation = switches & 4;
    s.throttle = switches & 8;
    s.log = switches & 16;
    s.nullRecord = switches & 32;
    const DWORD remembered = in.Dword();
    s.remembered = (switches & 64) ? reinterpret_cast<HWND>(static_cast<std::uintptr_t>(remembered)) : nullptr;
    s.sleepMs = ClampLostDeviceSleep(in.Dword());
    FUZZ_REQUIRE(s.sleepMs >= 1 && s.sleepMs <= 16);
    s.prefix = kPrefixes[in.Byte() % 3];
    const HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(in.Dword()));
    const DWORD flags = in.Dword();
    D3DPRESENT_PARAMETERS record;
    const std::vector<std::uint8_t> bytes = in.Bytes(sizeof record);
    std::memset(&record, 0, sizeof record);
    if (!bytes.empty())
        std::memcpy(&record, bytes.data(), bytes.size());

    standin::Reset();
    logRenderHooks = s.log;
    presentationPolicyEnabled = s.policy;
    forceFullscreenIntervalOne = s.forceOne;
    resetSanitationEnabled = s.sanitation;
    lostDeviceThrottleEnabled = s.throttle;
    lostDeviceSleepMs = s.sleepMs;
    lostDeviceStreak = 0;
    rememberedDeviceWindow = s.remembered;

    CheckPolicy(s, record);
    CheckSanitation(s, record);
    CheckDump(s, record, window, flags);
    CheckThrottle(s, in);
    return 0;
}
