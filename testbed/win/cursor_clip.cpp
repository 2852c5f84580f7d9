// ClipCursor over the one clip rectangle of the (stand-in) desktop.
//
// Deviations from Windows:
// - There is no screen: the rectangle is kept exactly as given (Windows
//   clips it to the screen, so an empty or inverted one behaves differently
//   there).
// - A rectangle pointer that cannot be read faults instead of failing with
//   ERROR_NOACCESS.

#include "testbed/win/window_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <mutex>

namespace {

struct ClipState {
    std::mutex lock;
    std::optional<RECT> clip;
    standin::internal::KeptRecords<standin::ClipCursorCall, standin::kKeptWindowRecords> calls;
    int failuresArmed = 0;
    DWORD failureError = ERROR_SUCCESS;
};

// Created on first use and never destroyed (see standin_internal.h).
ClipState& State()
{
    static ClipState* state = new ClipState;
    return *state;
}

} // namespace

BOOL WINAPI ClipCursor(const RECT* rectangle)
{
    standin::ClipCursorCall call;
    if (rectangle != nullptr)
        call.rectangle = *rectangle;
    ClipState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.failuresArmed > 0) {
        --state.failuresArmed;
        call.result = FALSE;
        state.calls.Add(call);
        SetLastError(state.failureError);
        return FALSE;
    }
    state.clip = call.rectangle;
    call.result = TRUE;
    state.calls.Add(call);
    return TRUE;
}

namespace standin {

std::optional<RECT> CurrentClip()
{
    ClipState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.clip;
}

std::vector<ClipCursorCall> ClipCursorCalls()
{
    ClipState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.calls.Copy();
}

void FailNextClipCursor(int count, DWORD error)
{
    ClipState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failuresArmed = count > 0 ? count : 0;
    state.failureError = error;
}

void internal::ResetCursorClip()
{
    ClipState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.clip.reset();
    state.calls.Clear();
    state.failuresArmed = 0;
    state.failureError = ERROR_SUCCESS;
}

} // namespace standin
