/*
 * Implements the changes made to presentation records around device creation, reset and
 * cooperative-level polling, and the log line that describes a record. Every switch is read from
 * the shared atomic settings with relaxed ordering. Lines go through ComposeQuietly: the policy
 * and sanitation lines are written whenever those act, while the throttle's and the dump's lines
 * also need logRenderHooks. AppendParameters and AppendFormat build the dump's text from the name
 * functions.
 */
#include "freshcoat/render/render_policies.h"

#include "freshcoat/core/messages.h"
#include "freshcoat/render/present_parameter_names.h"
#include "freshcoat/render/render_state.h"

#include <cstdint>

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
// Every 120th result of a lost-device streak is reported, besides its first.
constexpr std::uint32_t kStreakReportInterval = 120;

void AppendFormat(MessageLine& line, DWORD format)
{
    // Named formats print their name; any other prints as "0x" and its hexadecimal value, since
    // FormatName returns null for it.
    if (const char* name = FormatName(format))
        line << name;
    else
        line << "0x" << Hex(format);
}

const char* YesNo(BOOL value)
{
    return value != 0 ? "yes" : "no";
}

void AppendParameters(MessageLine& line, const D3DPRESENT_PARAMETERS& p)
{
    line << ", backbuffer=" << p.BackBufferWidth << 'x' << p.BackBufferHeight << " fmt=";
    AppendFormat(line, p.BackBufferFormat);
    line << ", count=" << p.BackBufferCount << ", multisample=" << p.MultiSampleType << ':'
         << p.MultiSampleQuality << ", swap=" << SwapEffectName(p.SwapEffect)
         << ", windowed=" << YesNo(p.Windowed) << ", device_window=0x"
         << HexAddress(p.hDeviceWindow) << ", autodepth=" << YesNo(p.EnableAutoDepthStencil)
         << " fmt=";
    AppendFormat(line, p.AutoDepthStencilFormat);
    line << ", flags=0x" << Hex(p.Flags) << ", refresh=" << p.FullScreen_RefreshRateInHz
         << ", interval=" << PresentIntervalName(p.PresentationInterval);
}

} // namespace

bool ApplyPresentationPolicy(D3DPRESENT_PARAMETERS* parameters, const char* prefix)
{
    // Every condition must hold: both switches on, a record present, full-screen mode and the
    // default interval. A full-screen record that already asks for a specific interval is left as
    // it is.
    if (!presentationPolicyEnabled.load(kRelaxed) || parameters == nullptr ||
        !forceFullscreenIntervalOne.load(kRelaxed) || parameters->Windowed != 0 ||
        parameters->PresentationInterval != kPresentIntervalDefault)
        return false;
    ComposeQuietly([&](MessageLine& line) { line << prefix << " presentation policy: default -> one"; });
    parameters->PresentationInterval = kPresentIntervalOne;
    return true;
}

bool ApplyResetSanitation(D3DPRESENT_PARAMETERS* parameters, const char* prefix)
{
    if (!resetSanitationEnabled.load(kRelaxed) || parameters == nullptr)
        return false;
    bool changed = false;
    // Windowed mode takes the desktop's rate; any non-zero value (not only
    // TRUE) means windowed.
    if (parameters->Windowed != 0 && parameters->FullScreen_RefreshRateInHz != 0) {
        const UINT oldRate = parameters->FullScreen_RefreshRateInHz;
        ComposeQuietly([&](MessageLine& line) {
            line << prefix << " reset sanitation: windowed refresh " << oldRate << " -> 0";
        });
        parameters->FullScreen_RefreshRateInHz = 0;
        changed = true;
    }
    // Loaded once, so the test and the stored value are the same window even if another thread
    // changes it meanwhile.
    const HWND remembered = rememberedDeviceWindow.load(kRelaxed);
    if (parameters->hDeviceWindow == nullptr && remembered != nullptr) {
        ComposeQuietly([&](MessageLine& line) {
            line << prefix << " reset sanitation: null device window -> 0x" << HexAddress(remembered);
        });
        parameters->hDeviceWindow = remembered;
        changed = true;
    }
    return changed;
}

void ThrottleLostDevice(const char* prefix, HRESULT result)
{
    if (!lostDeviceThrottleEnabled.load(kRelaxed))
        return;
    const bool logging = logRenderHooks.load(kRelaxed);
    if (result == kD3dErrDeviceLost || result == kD3dErrDeviceNotReset) {
        // fetch_add returns the old count, so adding 1 gives this result's place in the streak;
        // places 1, 120, 240 and so on are reported.
        const std::uint32_t streak = lostDeviceStreak.fetch_add(1, kRelaxed) + 1;
        const std::uint32_t sleepMs = lostDeviceSleepMs.load(kRelaxed);
        if (logging && (streak == 1 || streak % kStreakReportInterval == 0)) {
            ComposeQuietly([&](MessageLine& line) {
                line << prefix << " lost-device throttle: hr="
                     << (result == kD3dErrDeviceLost ? "DEVICELOST" : "DEVICENOTRESET")
                     << ", streak=" << streak << ", sleep_ms=" << sleepMs;
            });
        }
        // Sleeps on every lost result, whether or not it was reported.
        Sleep(sleepMs);
        return;
    }
    // A success or other error with no streak running does nothing; otherwise the streak length is
    // reported and the count starts again from 0.
    const std::uint32_t streak = lostDeviceStreak.load(kRelaxed);
    if (streak == 0)
        return;
    if (logging) {
        ComposeQuietly([&](MessageLine& line) {
            line << prefix << " cleared lost-device streak after " << streak << " poll(s)";
        });
    }
    lostDeviceStreak.store(0, kRelaxed);
}

void DumpPresentParameters(const char* prefix, HWND window, DWORD behaviourFlags,
                           const D3DPRESENT_PARAMETERS* parameters)
{
    if (!logRenderHooks.load(kRelaxed))
        return;
    ComposeQuietly([&](MessageLine& line) {
        line << prefix << ": hwnd=0x" << HexAddress(window) << ", flags=";
        AppendBehaviourFlagNames(line, behaviourFlags);
        // A null record still gives a line, ending with params=<null>.
        if (parameters != nullptr)
            AppendParameters(line, *parameters);
        else
            line << ", params=<null>";
    });
}
