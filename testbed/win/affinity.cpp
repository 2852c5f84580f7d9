// GetProcessAffinityMask and SetProcessAffinityMask over one process
// affinity (affinity_control.h).
//
// Deviations from Windows:
// - Only the current process's pseudo handle (GetCurrentProcess()) names a
//   process; any other handle fails with ERROR_INVALID_HANDLE, where Windows
//   would accept a real handle with the right access.
// - A null out-pointer makes GetProcessAffinityMask fail with
//   ERROR_NOACCESS where Windows would fault.
// - The masks are whatever a test set: nothing checks that the process
//   mask is a subset of the system mask, and no thread's affinity or
//   processor changes when the process mask does.
// - GetProcessAffinityMask fails only when a test arms a failure.

#include "testbed/win/affinity_control.h"
#include "testbed/win/standin_internal.h"

#include <mutex>

namespace {

constexpr DWORD_PTR kDefaultMask = 0xFF;

struct AffinityState {
    std::mutex lock;
    DWORD_PTR processMask = kDefaultMask;
    DWORD_PTR systemMask = kDefaultMask;
    int getFailuresArmed = 0;
    DWORD getFailureError = ERROR_SUCCESS;
    int getCalls = 0;
    standin::internal::KeptRecords<standin::SetAffinityCall, standin::kKeptAffinityRecords> setCalls;
};

// Created on first use and never destroyed (see standin_internal.h).
AffinityState& State()
{
    static AffinityState* state = new AffinityState;
    return *state;
}

bool IsCurrentProcess(HANDLE process)
{
    return process == GetCurrentProcess();
}

} // namespace

BOOL WINAPI GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask, PDWORD_PTR systemMask)
{
    AffinityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.getCalls;
    if (state.getFailuresArmed > 0) {
        --state.getFailuresArmed;
        SetLastError(state.getFailureError);
        return FALSE;
    }
    if (!IsCurrentProcess(process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (processMask == nullptr || systemMask == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    *processMask = state.processMask;
    *systemMask = state.systemMask;
    return TRUE;
}

BOOL WINAPI SetProcessAffinityMask(HANDLE process, DWORD_PTR processMask)
{
    AffinityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    standin::SetAffinityCall call{process, processMask, FALSE, ERROR_SUCCESS};
    if (!IsCurrentProcess(process)) {
        call.error = ERROR_INVALID_HANDLE;
    } else if (processMask == 0 || (processMask & ~state.systemMask) != 0) {
        // No processor, or one the system does not have.
        call.error = ERROR_INVALID_PARAMETER;
    } else {
        state.processMask = processMask;
        call.result = TRUE;
    }
    state.setCalls.Add(call);
    if (!call.result)
        SetLastError(call.error);
    return call.result;
}

namespace standin {

void SetAffinityMasks(DWORD_PTR processMask, DWORD_PTR systemMask)
{
    AffinityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.processMask = processMask;
    state.systemMask = systemMask;
}

DWORD_PTR ProcessAffinityMask()
{
    AffinityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.processMask;
}

void FailNextGetProcessAffinityMask(int count, DWORD error)
{
    AffinityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.getFailuresArmed = count;
    state.getFailureError = error;
}

int GetProcessAffinityMaskCalls()
{
    AffinityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.getCalls;
}

std::vector<SetAffinityCall> SetAffinityCalls()
{
    AffinityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.setCalls.Copy();
}

void internal::ResetAffinity()
{
    AffinityState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.processMask = kDefaultMask;
    state.systemMask = kDefaultMask;
    state.getFailuresArmed = 0;
    state.getFailureError = ERROR_SUCCESS;
    state.getCalls = 0;
    state.setCalls.Clear();
}

} // namespace standin
