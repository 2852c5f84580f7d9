// Windows of this process, their procedures and the messages delivered to
// them; the foreground window.
//
// A window is a handle and its current (Unicode) procedure. Handles are
// handed out from a counter and never reused within a process, so a handle
// of a destroyed window stays unknown.
//
// The window table is locked only to read or change an entry, never while a
// procedure runs: procedures call back into GetWindowLongW, SetWindowLongW
// and CallWindowProcW, and messages may arrive from several threads at once.
//
// Deviations from Windows:
// - GetWindowLongW and SetWindowLongW know GWL_WNDPROC only; every other
//   index answers 0 with ERROR_INVALID_INDEX (Windows also holds the style,
//   the user data and the window's extra bytes).
// - Windows belong to no thread: any thread may deliver to any window.
// - There is no focus or activation: the foreground window is whatever the
//   test set, and changing it sends no WM_ACTIVATEAPP, WM_SETFOCUS or
//   WM_KILLFOCUS (tests deliver those themselves, in the orders Windows may
//   send them).
// - Messages are only delivered (DeliverMessage): there is no queue,
//   SendMessage or PostMessage.
// - A procedure set to null makes DeliverMessage answer 0 without a call.
// - DefWindowProcW does nothing but record the message; it answers 0.
// - CallWindowProcW with a null procedure answers 0.

#include "testbed/win/window_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace {

struct WindowState {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, WNDPROC> procedures;
    std::uintptr_t nextHandle = 0x000A0010;
    standin::internal::KeptRecords<standin::WindowMessage, standin::kKeptWindowRecords> defaultCalls;
    std::optional<DWORD> setWindowLongFailure;
};

// Created on first use and never destroyed (see standin_internal.h).
WindowState& State()
{
    static WindowState* state = new WindowState;
    return *state;
}

std::atomic<HWND> foregroundWindow{nullptr};

std::uintptr_t Key(HWND window)
{
    return reinterpret_cast<std::uintptr_t>(window);
}

// The window's GWL_WNDPROC entry; null, with the last error set, for an
// unknown window or another index. The caller holds the table's lock.
WNDPROC* ProcedureEntry(WindowState& state, HWND window, int index)
{
    const auto found = state.procedures.find(Key(window));
    if (found == state.procedures.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (index != GWL_WNDPROC) {
        SetLastError(ERROR_INVALID_INDEX);
        return nullptr;
    }
    return &found->second;
}

LONG AsLong(WNDPROC procedure)
{
    return static_cast<LONG>(reinterpret_cast<std::uintptr_t>(procedure));
}

} // namespace

LONG WINAPI GetWindowLongW(HWND window, int index)
{
    WindowState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const WNDPROC* entry = ProcedureEntry(state, window, index);
    return entry != nullptr ? AsLong(*entry) : 0;
}

// On success the last error is left as it was: a procedure that was null
// reads 0, and only a last error cleared beforehand tells that apart from a
// failure, as Windows documents.
LONG WINAPI SetWindowLongW(HWND window, int index, LONG newLong)
{
    WindowState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.setWindowLongFailure) {
        SetLastError(*state.setWindowLongFailure);
        state.setWindowLongFailure.reset();
        return 0;
    }
    WNDPROC* entry = ProcedureEntry(state, window, index);
    if (entry == nullptr)
        return 0;
    const WNDPROC previous = *entry;
    *entry = reinterpret_cast<WNDPROC>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(newLong)));
    return AsLong(previous);
}

LRESULT WINAPI CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (procedure == nullptr)
        return 0;
    return standin::internal::CallWindowProcedure(procedure, window, message, wParam, lParam);
}

LRESULT WINAPI DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.defaultCalls.Add({window, message, wParam, lParam});
    return 0;
}

HWND WINAPI GetForegroundWindow()
{
    return foregroundWindow.load();
}

namespace standin {

HWND CreateTestWindow(WNDPROC procedure)
{
    WindowState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    const std::uintptr_t handle = state.nextHandle;
    state.nextHandle += 0x10;
    state.procedures[handle] = procedure;
    return reinterpret_cast<HWND>(handle);
}

bool WindowExists(HWND window)
{
    WindowState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.procedures.count(Key(window)) != 0;
}

WNDPROC WindowProcedure(HWND window)
{
    WindowState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.procedures.find(Key(window));
    return found != state.procedures.end() ? found->second : nullptr;
}

LRESULT DeliverMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowState& state = State();
    bool exists = false;
    WNDPROC procedure = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        const auto found = state.procedures.find(Key(window));
        if (found != state.procedures.end()) {
            exists = true;
            procedure = found->second;
        }
    }
    LRESULT result = 0;
    if (procedure != nullptr)
        result = internal::CallWindowProcedure(procedure, window, message, wParam, lParam);
    if (exists && message == WM_NCDESTROY) {
        RecordingScope recording;
        std::lock_guard<std::mutex> guard(state.lock);
        state.procedures.erase(Key(window));
    }
    // The system frees the record once the message carrying it was handled.
    if (message == WM_INPUT)
        internal::ReleaseRawInput(reinterpret_cast<HRAWINPUT>(lParam));
    return result;
}

std::vector<WindowMessage> DefWindowProcCalls()
{
    WindowState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.defaultCalls.Copy();
}

void FailNextSetWindowLong(DWORD error)
{
    WindowState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.setWindowLongFailure = error;
}

void SetForegroundWindowForTest(HWND window)
{
    foregroundWindow.store(window);
}

void internal::ResetWindows()
{
    WindowState& state = State();
    {
        RecordingScope recording;
        std::lock_guard<std::mutex> guard(state.lock);
        state.procedures.clear();
        state.defaultCalls.Clear();
        state.setWindowLongFailure.reset();
    }
    foregroundWindow.store(nullptr);
    ResetWindowProcedureFaults();
}

} // namespace standin
