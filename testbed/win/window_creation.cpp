// CreateWindowExA/W: a window of any class, recorded.
//
// The class name is a text, or an atom when the pointer's value is below
// 0x10000 (then it is never read). Each call is recorded with the class
// (text or atom) and the title (null told apart from empty), and answers a
// real stand-in window (window_control.h: WindowExists, procedure
// DefWindowProcW) or NULL when a test armed a failure.
//
// Deviations from Windows:
// - There are no window classes: any class name or nonzero atom makes a
//   window (Windows needs a registered class, else
//   ERROR_CANNOT_FIND_WND_CLASS); a null class name (atom 0) fails with
//   ERROR_CANNOT_FIND_WND_CLASS.
// - The window's procedure is always DefWindowProcW; no creation messages
//   (WM_NCCREATE, WM_CREATE ...) are sent, and the style, position, size,
//   menu, instance and creation parameter are not kept.
// - A parent handle is checked to be a window of this process
//   (ERROR_INVALID_WINDOW_HANDLE otherwise); nothing else of it is used.
// - Narrow texts are taken as UTF-8; wide ones are recorded converted to
//   UTF-8 (an unpaired surrogate becomes U+FFFD).

#include "testbed/win/window_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"
#include "testbed/win/standin_scope.h"

#include <mutex>
#include <optional>

namespace {

constexpr std::uintptr_t kAtomLimit = 0x10000;

struct CreationState {
    std::mutex lock;
    standin::internal::KeptRecords<standin::WindowCreationCall, standin::kKeptWindowRecords> calls;
    std::optional<DWORD> failNext;
};

CreationState& State()
{
    // Never destroyed (see standin_internal.h).
    static CreationState& state = *new CreationState;
    return state;
}

template <class Char>
HWND Create(bool wide, const Char* className, const Char* windowName, HWND parent)
{
    const standin::CodeScope scope;
    standin::RecordingScope recording;
    standin::WindowCreationCall call;
    call.wide = wide;
    const auto classValue = reinterpret_cast<std::uintptr_t>(className);
    call.classIsAtom = classValue < kAtomLimit;
    if (call.classIsAtom)
        call.atom = static_cast<std::uint16_t>(classValue);
    else if constexpr (sizeof(Char) == 1)
        call.className = className;
    else
        call.className = standin::Narrow(std::u16string(className));
    call.titleNull = windowName == nullptr;
    if (windowName != nullptr) {
        if constexpr (sizeof(Char) == 1)
            call.title = windowName;
        else
            call.title = standin::Narrow(std::u16string(windowName));
    }
    call.threadId = GetCurrentThreadId();

    CreationState& state = State();
    std::optional<DWORD> failure;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        failure.swap(state.failNext);
    }
    if (!failure && call.classIsAtom && call.atom == 0)
        failure = ERROR_CANNOT_FIND_WND_CLASS;
    if (!failure && parent != nullptr && !standin::WindowExists(parent))
        failure = ERROR_INVALID_WINDOW_HANDLE;
    if (failure) {
        call.result = nullptr;
        call.error = *failure;
    } else {
        call.result = standin::CreateTestWindow(&DefWindowProcW);
        call.error = ERROR_SUCCESS;
    }
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.calls.Add(call);
    }
    if (failure)
        SetLastError(*failure);
    return call.result;
}

} // namespace

HWND WINAPI CreateWindowExA(DWORD, LPCSTR className, LPCSTR windowName, DWORD, int, int, int, int, HWND parent,
                            HMENU, HINSTANCE, LPVOID)
{
    return Create(false, className, windowName, parent);
}

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR windowName, DWORD, int, int, int, int, HWND parent,
                            HMENU, HINSTANCE, LPVOID)
{
    return Create(true, className, windowName, parent);
}

namespace standin {

std::vector<WindowCreationCall> WindowCreationCalls()
{
    CreationState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.calls.Copy();
}

void FailNextCreateWindow(DWORD error)
{
    CreationState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failNext = error;
}

namespace internal {

void ResetWindowCreation()
{
    CreationState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.calls.Clear();
    state.failNext.reset();
}

} // namespace internal

} // namespace standin
