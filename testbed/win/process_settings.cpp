// Process-wide settings: DPI awareness and process information.
//
// DPI awareness is set once per process: by the first successful
// SetProcessDpiAwarenessContext, by SetProcessDPIAware, or by the
// manifest a test declares. After that SetProcessDpiAwarenessContext fails
// with ERROR_ACCESS_DENIED, as Windows documents. SetProcessDPIAware keeps
// succeeding once the process is aware (it is documented to make the
// process system aware, with no failure for an awareness already set); it
// leaves an awareness already set as it was.
//
// Deviations from Windows:
// - Any value other than the five documented context handles (-1 ... -5)
//   is refused with ERROR_INVALID_PARAMETER; Windows would also accept a
//   context handle it gave out itself (none is given out here).
// - The awareness changes nothing else: no window or metric is scaled.
// - SetProcessInformation knows only ProcessPowerThrottling (class 4):
//   only the current process's pseudo handle names a process (else
//   ERROR_INVALID_HANDLE), a null structure fails with ERROR_NOACCESS
//   where Windows would fault, a size other than 12 with ERROR_BAD_LENGTH,
//   and a Version other than 1 or mask bits other than the execution-speed
//   and timer-resolution ones (StateMask only within ControlMask) with
//   ERROR_INVALID_PARAMETER. Every other class fails with
//   ERROR_INVALID_PARAMETER, without its structure being read.
// - The failures a test scripts happen only here, at the call it names.
// - Call records keep the first 65536 calls since Reset.

#include "testbed/win/process_settings_control.h"
#include "testbed/win/standin_internal.h"

#include <cstring>
#include <mutex>

namespace {

constexpr std::size_t kRecordLimit = 65536;
constexpr DWORD kKnownThrottlingBits = 0x1 | 0x4;  // execution speed, ignore timer resolution

struct ScriptedFailure {
    bool armed = false;
    DWORD error = 0;

    bool Take(DWORD* error)
    {
        if (!armed)
            return false;
        armed = false;
        *error = this->error;
        return true;
    }
};

struct SettingsState {
    std::mutex lock;
    std::intptr_t awareness = 0;
    ScriptedFailure failContext;
    ScriptedFailure failDpiAware;
    standin::internal::KeptRecords<standin::DpiAwarenessCall, kRecordLimit> dpiCalls;

    PROCESS_POWER_THROTTLING_STATE throttling{};
    ScriptedFailure failInformation;
    standin::internal::KeptRecords<standin::ProcessInformationCall, kRecordLimit> informationCalls;

    MMRESULT timerAnswer = 0;
    int timerAnswers = 0;
};

SettingsState& State()
{
    // Never destroyed (see standin_internal.h).
    static SettingsState& state = *new SettingsState;
    return state;
}

bool KnownContext(std::intptr_t value)
{
    return value >= -5 && value <= -1;
}

// The structure's checks for ProcessPowerThrottling; 0 when it is accepted.
DWORD ThrottlingError(const void* information, DWORD size, PROCESS_POWER_THROTTLING_STATE* state)
{
    if (information == nullptr)
        return ERROR_NOACCESS;
    if (size != sizeof(PROCESS_POWER_THROTTLING_STATE))
        return ERROR_BAD_LENGTH;
    std::memcpy(state, information, sizeof *state);
    if (state->Version != PROCESS_POWER_THROTTLING_CURRENT_VERSION ||
        (state->ControlMask & ~kKnownThrottlingBits) != 0 ||
        (state->StateMask & ~state->ControlMask) != 0)
        return ERROR_INVALID_PARAMETER;
    return 0;
}

} // namespace

BOOL WINAPI SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value)
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto context = reinterpret_cast<std::intptr_t>(value);
    DWORD error = 0;
    if (!state.failContext.Take(&error)) {
        if (!KnownContext(context))
            error = ERROR_INVALID_PARAMETER;
        else if (state.awareness != 0)
            error = ERROR_ACCESS_DENIED;
        else
            state.awareness = context;
    }
    state.dpiCalls.Add({standin::DpiFunction::SetProcessDpiAwarenessContext, context,
                        error == 0 ? TRUE : FALSE, error});
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetProcessDPIAware()
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    DWORD error = 0;
    if (!state.failDpiAware.Take(&error) && state.awareness == 0)
        state.awareness = reinterpret_cast<std::intptr_t>(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE);
    state.dpiCalls.Add({standin::DpiFunction::SetProcessDPIAware, 0, error == 0 ? TRUE : FALSE, error});
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS informationClass,
                                  LPVOID information, DWORD size)
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    standin::ProcessInformationCall call;
    call.process = process;
    call.informationClass = static_cast<int>(informationClass);
    call.size = size;

    PROCESS_POWER_THROTTLING_STATE throttling{};
    DWORD error = 0;
    if (process != GetCurrentProcess()) {
        error = ERROR_INVALID_HANDLE;
    } else if (informationClass != ProcessPowerThrottling) {
        error = ERROR_INVALID_PARAMETER;
    } else {
        error = ThrottlingError(information, size, &throttling);
        if (error != ERROR_NOACCESS && error != ERROR_BAD_LENGTH) {
            standin::RecordingScope recording;
            const auto* bytes = static_cast<const std::uint8_t*>(information);
            call.bytes.assign(bytes, bytes + size);
        }
        if (error == 0 && !state.failInformation.Take(&error))
            state.throttling = throttling;
    }
    call.result = error == 0 ? TRUE : FALSE;
    call.error = error;
    {
        standin::RecordingScope recording;
        state.informationCalls.Add(call);
        call.bytes.clear();
        call.bytes.shrink_to_fit();
    }
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

namespace standin {

std::vector<DpiAwarenessCall> DpiAwarenessCalls()
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.dpiCalls.Copy();
}

std::intptr_t ProcessDpiAwareness()
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.awareness;
}

void DeclareManifestDpiAwareness(std::intptr_t context)
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.awareness = context;
}

void FailNextSetProcessDpiAwarenessContext(DWORD error)
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failContext = {true, error};
}

void FailNextSetProcessDPIAware(DWORD error)
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failDpiAware = {true, error};
}

std::vector<ProcessInformationCall> ProcessInformationCalls()
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.informationCalls.Copy();
}

void FailNextSetProcessInformation(DWORD error)
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failInformation = {true, error};
}

PROCESS_POWER_THROTTLING_STATE PowerThrottlingState()
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.throttling;
}

void AnswerNextTimerPeriodCalls(MMRESULT result, int count)
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.timerAnswer = result;
    state.timerAnswers = count > 0 ? count : 0;
}

namespace internal {

bool ScriptedTimerPeriodAnswer(MMRESULT* answer)
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.timerAnswers == 0)
        return false;
    --state.timerAnswers;
    *answer = state.timerAnswer;
    return true;
}

void ResetProcessSettings()
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.awareness = 0;
    state.failContext = {};
    state.failDpiAware = {};
    state.dpiCalls.Clear();
    state.throttling = {};
    state.failInformation = {};
    state.informationCalls.Clear();
    state.timerAnswer = 0;
    state.timerAnswers = 0;
}

} // namespace internal

} // namespace standin
