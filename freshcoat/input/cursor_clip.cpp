/*
 * Wraps the game's ClipCursor import and reacts to focus messages, so that the game's clip is
 * lifted while its window is out of focus and reapplied when focus returns. ClipCursorHook passes
 * each call through and then records the rectangle in clipState under inputLock.
 * HandleFocusMessage sorts a message into loss or gain and runs the release or restore step. Both
 * steps change clipState under the lock but call the real ClipCursor only after dropping it.
 */
#include "freshcoat/input/cursor_clip.h"

#include "freshcoat/core/diagnostics.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/input/input_state.h"
#include "freshcoat/input/input_switches.h"

// Read with acquire loads. While it is null, ClipCursorHook fails with ERROR_PROC_NOT_FOUND and
// focus messages are ignored.
void* previousClipCursor = nullptr;

namespace {

using ClipCursorFunction = BOOL(WINAPI*)(const RECT*);

ClipCursorFunction RealClipCursor()
{
    return reinterpret_cast<ClipCursorFunction>(
        __atomic_load_n(&previousClipCursor, __ATOMIC_ACQUIRE));
}

enum class Focus { None, Lost, Gained };

Focus FocusChange(UINT message, WPARAM wParam)
{
    if (message == WM_KILLFOCUS || (message == WM_ACTIVATEAPP && wParam == 0))
        return Focus::Lost;
    if (message == WM_SETFOCUS || (message == WM_ACTIVATEAPP && wParam == 1))
        return Focus::Gained;
    return Focus::None;
}

void ReleaseForFocusLoss(HWND window, ClipCursorFunction real)
{
    {
        ExclusiveLock lock(inputLock);
        if (window != subclassedWindow || clipState.released)
            return;
        // restorePending is set only if the game had a clip. released is set either way, so a
        // second loss message returns early.
        clipState.restorePending = clipState.captured;
        clipState.released = true;
    }
    real(nullptr);
}

void RestoreForFocusGain(HWND window, ClipCursorFunction real)
{
    RECT rectangle;
    {
        ExclusiveLock lock(inputLock);
        if (window != subclassedWindow)
            return;
        // With nothing to put back, only the released flag is cleared, and a later loss can
        // release again.
        if (!clipState.restorePending || !clipState.captured) {
            clipState.released = false;
            return;
        }
        rectangle = clipState.gameRectangle;
    }
    if (!real(&rectangle)) {
        // Still pending: the next focus gain tries again.
        ComposeApiFailure("ClipCursor(restore)", inputLogSwitch.load());
        return;
    }
    ExclusiveLock lock(inputLock);
    clipState.restorePending = false;
    clipState.released = false;
}

} // namespace

BOOL WINAPI ClipCursorHook(const RECT* rectangle)
{
    const ClipCursorFunction real = RealClipCursor();
    if (!real) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    const BOOL ok = real(rectangle);
    if (!ok || !clipSwitch.load())
        return ok;
    // The real call's error code is saved and set again at the end, so the logging in between
    // cannot change what the game reads from GetLastError.
    const DWORD error = GetLastError();
    RECT captured{};
    {
        ExclusiveLock lock(inputLock);
        if (rectangle) {
            captured = *rectangle;
            clipState.captured = true;
            clipState.gameRectangle = captured;
            clipState.restorePending = false;
            clipState.released = false;
        } else if (!(clipState.released && clipState.restorePending && clipState.captured)) {
            // A clip Freshcoat released for a focus loss stays due to come
            // back; anything else the game has now given up.
            clipState.captured = false;
            clipState.restorePending = false;
            clipState.released = false;
        }
    }
    if (rectangle && inputLogSwitch.load()) {
        MessageLine line;
        line << "Captured game cursor clip rect: (" << captured.left << "," << captured.top
             << ")-(" << captured.right << "," << captured.bottom << ")";
        line.Emit();
    } else if (!rectangle) {
        MessageLine line;
        line << "Game released cursor clip";
        line.Emit();
    }
    SetLastError(error);
    return ok;
}

void HandleFocusMessage(HWND window, UINT message, WPARAM wParam)
{
    const ClipCursorFunction real = RealClipCursor();
    if (!clipSwitch.load() || !real)
        return;
    switch (FocusChange(message, wParam)) {
    case Focus::Lost:
        ReleaseForFocusLoss(window, real);
        break;
    case Focus::Gained:
        RestoreForFocusGain(window, real);
        break;
    case Focus::None:
        break;
    }
}
