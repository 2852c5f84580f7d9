/*
 * Applies three process-wide settings, each through a function found at run time, and reports
 * failures through ComposeApiFailure or a composed line. DPI awareness tries the per-monitor v2
 * context first and falls back to the older call. The timer request clamps its period, and only a
 * successful request is published in requestedTimerPeriodMs, which the timeEndPeriod hook reads.
 * Throttling is switched off through SetProcessInformation, and a system that does not know the
 * information class gets no line.
 */
#include "freshcoat/platform/process_settings.h"

#include "freshcoat/core/diagnostics.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/platform/platform_switches.h"

#include <algorithm>

// 0 means no request succeeded; the timeEndPeriod hook then blocks nothing.
std::atomic<std::uint32_t> requestedTimerPeriodMs{0};

namespace {

// Freshcoat's own shapes of the functions it looks up, so it depends on no
// SDK declaring them (the product's lean <windows.h> leaves the multimedia
// and DPI-context declarations out).
using SetProcessDpiAwarenessContextFunction = BOOL(WINAPI*)(HANDLE context);
using SetProcessDpiAwareFunction = BOOL(WINAPI*)();
using TimeBeginPeriodFunction = UINT(WINAPI*)(UINT period);
using SetProcessInformationFunction = BOOL(WINAPI*)(HANDLE process, int informationClass,
                                                    LPVOID information, DWORD size);

// DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2.
const HANDLE kPerMonitorAwareV2 = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-4));
// The last-error values that the DPI and throttling results are checked against.
constexpr DWORD kAccessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr DWORD kInvalidFunction = 1;    // ERROR_INVALID_FUNCTION
constexpr DWORD kNotSupported = 50;      // ERROR_NOT_SUPPORTED
constexpr UINT kTimerNoError = 0;        // TIMERR_NOERROR
// Upper bound of the timer request: 40 asked becomes 16.
constexpr std::uint32_t kLongestTimerPeriodMs = 16;
// The information class passed to SetProcessInformation.
constexpr int kProcessPowerThrottling = 4;

// PROCESS_POWER_THROTTLING_STATE.
struct PowerThrottlingState {
    ULONG Version;
    ULONG ControlMask;
    ULONG StateMask;
};
// Guards the size passed as the call's last argument.
static_assert(sizeof(PowerThrottlingState) == 12, "the system's structure size");
constexpr PowerThrottlingState kExecutionSpeedUnthrottled = {
    1,  // PROCESS_POWER_THROTTLING_CURRENT_VERSION
    1,  // PROCESS_POWER_THROTTLING_EXECUTION_SPEED
    0,  // throttling off
};

template <class Function>
Function Export(HMODULE module, const char* name)
{
    // Goes through void* to turn GetProcAddress's result into the wanted function type; null when
    // the export is missing.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

HMODULE FindOrLoad(const WCHAR* fileName)
{
    const HMODULE module = GetModuleHandleW(fileName);
    // A module already loaded is used as it is, else it is loaded; null only when both fail, and
    // nothing here frees it.
    return module != nullptr ? module : LoadLibraryW(fileName);
}

} // namespace

// The result lines of a failed setting are composed whatever
// platformLogEnabled says (ComposeApiFailure with true): reading the last
// error to tell the expected answers apart leaves it as the call set it.
bool ApplyDpiAwareness()
{
    const HMODULE user32 = FindOrLoad(WTEXT("user32.dll"));
    if (user32 == nullptr) {
        // Only this failure depends on platformLogEnabled.
        ComposeApiFailure("LoadLibraryW(user32.dll)", platformLogEnabled.load());
        return false;
    }
    // A missing export falls through to SetProcessDPIAware without a line.
    if (const auto setContext = Export<SetProcessDpiAwarenessContextFunction>(
            user32, "SetProcessDpiAwarenessContext")) {
        if (setContext(kPerMonitorAwareV2))
            return true;
        // Read at once, before anything else can change the last error.
        const DWORD error = GetLastError();
        // Access denied is taken as an awareness already in place: success, no line.
        if (error == kAccessDenied)
            return true;
        // Any other failure is reported, and the older call is still tried.
        ComposeApiFailure("SetProcessDpiAwarenessContext", true);
    }
    const auto setAware = Export<SetProcessDpiAwareFunction>(user32, "SetProcessDPIAware");
    // Neither export present: false with no line.
    if (setAware == nullptr)
        return false;
    if (setAware())
        return true;
    const DWORD error = GetLastError();
    if (error == kAccessDenied)
        return true;
    ComposeApiFailure("SetProcessDPIAware", true);
    return false;
}

bool RequestTimerResolution(std::uint32_t milliseconds)
{
    const HMODULE winmm = FindOrLoad(WTEXT("winmm.dll"));
    if (winmm == nullptr) {
        ComposeApiFailure("LoadLibraryW(winmm.dll)", platformLogEnabled.load());
        return false;
    }
    const auto timeBeginPeriod = Export<TimeBeginPeriodFunction>(winmm, "timeBeginPeriod");
    // Missing export: false, no line.
    if (timeBeginPeriod == nullptr)
        return false;
    // 0 is raised to 1 and anything above 16 cut to 16: 0 gives 1, 10 stays 10, 40 gives 16.
    const UINT period =
        milliseconds == 0 ? 1 : static_cast<UINT>(std::min(milliseconds, kLongestTimerPeriodMs));
    const UINT result = timeBeginPeriod(period);
    MessageLine line;
    if (result != kTimerNoError) {
        // This line and the success line are composed whatever platformLogEnabled says.
        line << "timeBeginPeriod(" << period << ") failed, mmresult=" << result;
        line.Emit();
        return false;
    }
    line << "Requested " << period << " ms timer resolution";
    line.Emit();
    // Published only after success, so a failed request leaves the timeEndPeriod hook blocking
    // nothing.
    requestedTimerPeriodMs.exchange(period);
    return true;
}

bool DisableExecutionSpeedThrottling()
{
    // Only looked up, never loaded here; a null handle gives false silently.
    const HMODULE kernel32 = GetModuleHandleW(WTEXT("kernel32.dll"));
    if (kernel32 == nullptr)
        return false;
    const auto setInformation =
        Export<SetProcessInformationFunction>(kernel32, "SetProcessInformation");
    if (setInformation == nullptr)
        return false;
    // Copied to a local because the call takes a non-const pointer.
    PowerThrottlingState state = kExecutionSpeedUnthrottled;
    if (setInformation(GetCurrentProcess(), kProcessPowerThrottling, &state, sizeof state))
        return true;
    const DWORD error = GetLastError();
    // What systems without the information class answer.
    if (error == kInvalidFunction || error == kNotSupported)
        return false;
    // Any error other than the two above is reported before returning false.
    ComposeApiFailure("SetProcessInformation(ProcessPowerThrottling)", true);
    return false;
}
