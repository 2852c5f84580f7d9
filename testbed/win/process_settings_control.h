// What a test can observe and steer of the process-wide settings: DPI
// awareness (SetProcessDpiAwarenessContext, SetProcessDPIAware), process
// information (SetProcessInformation) and the multimedia timer's period
// requests (timeBeginPeriod, timeEndPeriod; their records are
// standin::TimerPeriodCalls in standin_control.h). Reset() puts all of it
// back to a fresh process's.
#pragma once

#include "testbed/win/windows_standin.h"

#include <cstdint>
#include <vector>

namespace standin {

// ---- DPI awareness -----------------------------------------------------------
enum class DpiFunction { SetProcessDpiAwarenessContext, SetProcessDPIAware };
struct DpiAwarenessCall {
    DpiFunction function = DpiFunction::SetProcessDpiAwarenessContext;
    std::intptr_t context = 0;  // the value passed to SetProcessDpiAwarenessContext
    BOOL result = FALSE;
    DWORD error = 0;            // the last error a failed call set (0 on success)
};
// Every call of either function since Reset, in order (the first 65536).
std::vector<DpiAwarenessCall> DpiAwarenessCalls();
// The process's awareness as a DPI_AWARENESS_CONTEXT value (-1 ... -5), or 0
// while nothing set it.
std::intptr_t ProcessDpiAwareness();
// The process starts with the awareness its manifest declares: from now on
// SetProcessDpiAwarenessContext fails with ERROR_ACCESS_DENIED.
void DeclareManifestDpiAwareness(std::intptr_t context);
// The next call of that function fails with `error` and changes nothing.
void FailNextSetProcessDpiAwarenessContext(DWORD error);
void FailNextSetProcessDPIAware(DWORD error);

// ---- Process information ----------------------------------------------------
struct ProcessInformationCall {
    HANDLE process = nullptr;
    int informationClass = -1;
    std::vector<std::uint8_t> bytes;  // the structure passed, when its size was accepted
    DWORD size = 0;
    BOOL result = FALSE;
    DWORD error = 0;
};
// Every SetProcessInformation call since Reset, in order (the first 65536).
std::vector<ProcessInformationCall> ProcessInformationCalls();
// The next SetProcessInformation call that passes its checks fails with
// `error` and changes nothing.
void FailNextSetProcessInformation(DWORD error);
// The power-throttling state last accepted ({0, 0, 0} in a fresh process).
PROCESS_POWER_THROTTLING_STATE PowerThrottlingState();

// ---- Timer period -------------------------------------------------------------
// The next `count` timeBeginPeriod/timeEndPeriod calls (either function)
// answer `result` instead of the device's answer; they are recorded with it.
void AnswerNextTimerPeriodCalls(MMRESULT result, int count = 1);

} // namespace standin
