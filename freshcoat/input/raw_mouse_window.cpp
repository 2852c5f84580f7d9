#include "freshcoat/input/raw_mouse_window.h"

#include "freshcoat/core/diagnostics.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/input/cursor_clip.h"
#include "freshcoat/input/input_state.h"
#include "freshcoat/input/input_switches.h"
#include "freshcoat/input/motion_sums.h"

#include <cstdint>

namespace {

// A mouse record as a 32-bit process receives it.
static_assert(sizeof(RAWINPUTHEADER) == 16 && sizeof(RAWINPUT) == 40);
constexpr UINT kMouseRecordSize = sizeof(RAWINPUT);

// Generic desktop controls, mouse.
constexpr USHORT kUsagePageGeneric = 0x01;
constexpr USHORT kUsageMouse = 0x02;

struct SubclassRecord {
    HWND window;      // null while the record is free
    WNDPROC previous; // the procedure Freshcoat's replaced on it
};

// Under inputLock.
SubclassRecord subclassRecords[kSubclassCapacity] = {};

SubclassRecord* Find(HWND window)
{
    for (SubclassRecord& record : subclassRecords) {
        if (record.window == window)
            return &record;
    }
    return nullptr;
}

WNDPROC Ours()
{
    return &RawInputWindowProcedure;
}

LONG AsLong(WNDPROC procedure)
{
    return static_cast<LONG>(reinterpret_cast<std::uintptr_t>(procedure));
}

WNDPROC AsProcedure(LONG value)
{
    return reinterpret_cast<WNDPROC>(static_cast<std::uintptr_t>(static_cast<ULONG>(value)));
}

bool OursOnTop(HWND window)
{
    return AsProcedure(GetWindowLongW(window, GWL_WNDPROC)) == Ours();
}

// The current window stops being current. Its own procedure goes back when
// Freshcoat's is still on top of it; otherwise Freshcoat's stays somewhere
// in its chain, so its record stays too and its messages keep reaching its
// own previous procedure. Under inputLock.
void LeaveCurrentWindow()
{
    const HWND current = subclassedWindow;
    subclassedWindow = nullptr;
    SubclassRecord* record = current ? Find(current) : nullptr;
    // Without a known previous procedure there is nothing to give back, and
    // a null procedure would leave the window unable to answer at all.
    if (!record || !record->previous)
        return;
    if (OursOnTop(current) && SetWindowLongW(current, GWL_WNDPROC, AsLong(record->previous)) != 0)
        *record = SubclassRecord{};
}

void AddRawMotion(LPARAM lParam)
{
    RAWINPUT record{};
    UINT size = kMouseRecordSize;
    const UINT read = GetRawInputData(reinterpret_cast<HRAWINPUT>(lParam), RID_INPUT, &record,
                                      &size, sizeof(RAWINPUTHEADER));
    if (read != kMouseRecordSize || record.header.dwType != RIM_TYPEMOUSE ||
        (record.data.mouse.usFlags & MOUSE_MOVE_ABSOLUTE))
        return;
    if (record.data.mouse.lLastX != 0)
        AddMotion(motionAccumulatorX, record.data.mouse.lLastX);
    if (record.data.mouse.lLastY != 0)
        AddMotion(motionAccumulatorY, record.data.mouse.lLastY);
}

// The window's last message: its record goes, and when it was the current
// window, the subclass and the clip it held.
void ForgetDestroyedWindow(HWND window)
{
    if (!window)
        return;
    ExclusiveLock lock(inputLock);
    if (SubclassRecord* record = Find(window))
        *record = SubclassRecord{};
    if (window == subclassedWindow) {
        subclassedWindow = nullptr;
        clipState.captured = false;
        clipState.restorePending = false;
    }
}

} // namespace

bool InstallWindowHook(HWND window)
{
    if (!window || !rawInputSwitch.load())
        return false;
    const bool log = inputLogSwitch.load();
    {
        ExclusiveLock lock(inputLock);
        SubclassRecord* listed = Find(window);
        if (listed && window == subclassedWindow)
            return true;
        SubclassRecord* free = listed ? nullptr : Find(nullptr);
        if (!listed && !free)
            return false;
        LeaveCurrentWindow();

        LONG previous = 0;
        WNDPROC replaced = nullptr;
        if (!listed) {
            SetLastError(0);
            previous = SetWindowLongW(window, GWL_WNDPROC, AsLong(Ours()));
            if (previous == 0 && GetLastError() != 0) {
                ComposeApiFailure("SetWindowLongPtrW(GWLP_WNDPROC)", log);
                return false;
            }
            replaced = AsProcedure(previous);
            // Never forward to ourselves: that would loop for ever.
            if (replaced == Ours())
                replaced = nullptr;
        }

        const RAWINPUTDEVICE mouse{kUsagePageGeneric, kUsageMouse, 0, window};
        if (!RegisterRawInputDevices(&mouse, 1, sizeof mouse)) {
            ComposeApiFailure("RegisterRawInputDevices", log);
            if (!listed) {
                // What was there before, even when that was already ours:
                // never a null procedure.
                SetWindowLongW(window, GWL_WNDPROC, previous);
                // A procedure that could not be put back keeps the window's
                // messages on their way through its record.
                if (OursOnTop(window))
                    *free = SubclassRecord{window, replaced};
            }
            return false;
        }
        if (!listed)
            *free = SubclassRecord{window, replaced};
        subclassedWindow = window;
    }
    MessageLine line;
    line << "Installed raw mouse WM_INPUT hook on hwnd=0x"
         << HexAddress(window);
    line.Emit();
    return true;
}

LRESULT CALLBACK RawInputWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INPUT && rawInputSwitch.load())
        AddRawMotion(lParam);

    WNDPROC previous = nullptr;
    {
        ExclusiveLock lock(inputLock);
        if (const SubclassRecord* record = window ? Find(window) : nullptr)
            previous = record->previous;
    }
    const LRESULT result = previous ? CallWindowProcW(previous, window, message, wParam, lParam)
                                    : DefWindowProcW(window, message, wParam, lParam);

    if (message == WM_ACTIVATEAPP || message == WM_SETFOCUS || message == WM_KILLFOCUS)
        HandleFocusMessage(window, message, wParam);
    if (message == WM_NCDESTROY)
        ForgetDestroyedWindow(window);
    return result;
}

WNDPROC ReplacedWindowProcedure(HWND window)
{
    ExclusiveLock lock(inputLock);
    const SubclassRecord* record = window ? Find(window) : nullptr;
    return record ? record->previous : nullptr;
}

void ForgetSubclassedWindows()
{
    ExclusiveLock lock(inputLock);
    for (SubclassRecord& record : subclassRecords)
        record = SubclassRecord{};
    subclassedWindow = nullptr;
    clipState = ClipState{};
}
