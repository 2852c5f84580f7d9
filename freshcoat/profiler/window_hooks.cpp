// The window replacements and the first window's record. The first-window
// line's stack starts in the replacement that made the call, so
// OnFirstWindow is never inlined and makes that stack itself.
#include "freshcoat/core/exclusive_lock.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/profiler/startup_events.h"
#include "freshcoat/profiler/startup_hooks.h"
#include "freshcoat/profiler/startup_summary.h"

#include <cstdint>
#include <utility>

namespace {

using CreateWindowExAFunction = HWND(WINAPI*)(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND,
                                              HMENU, HINSTANCE, LPVOID);
using CreateWindowExWFunction = HWND(WINAPI*)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int,
                                              HWND, HMENU, HINSTANCE, LPVOID);

// The first 64 KB hold no text: a class name there is an atom, and a title
// there is not readable either.
bool Readable(const void* text)
{
    return reinterpret_cast<std::uintptr_t>(text) >= 0x10000;
}

std::string WindowText(LPCSTR text)
{
    return Readable(text) ? std::string(text) : std::string();
}

std::string WindowText(LPCWSTR text)
{
    return Readable(text) ? WideToAnsi(text) : std::string();
}

// Steps 1 to 3 of the first window: true when this call is the first.
template <class Char>
bool RecordFirstWindow(const Char* className, const Char* windowName)
{
    StartupProfilerRecord& p = startupProfiler;
    bool seen = false;
    if (!p.firstWindowSeen.compare_exchange_strong(seen, true))
        return false;
    p.firstWindowMs.exchange(StartupElapsedMs());
    try {
        std::string windowClass = WindowText(className);
        std::string title = WindowText(windowName);
        ExclusiveLock hold(p.profilerLock);
        p.firstWindowClass.swap(windowClass);
        p.firstWindowTitle.swap(title);
    } catch (...) {
        // Out of memory: the texts stay empty.
    }
    return true;
}

// The line is composed whatever the detail switch says once the profiler is
// configured; before, it is held like a detail event.
void FirstWindowLine(const std::string& stack) noexcept
{
    try {
        MessageLine line;
        line << "Startup first window call" << stack;
        if (startupProfiler.configured.load())
            line.Emit();
        else
            BufferOrCompose(line.Text());
        ComposeStartupSummary();
    } catch (...) {
    }
}

} // namespace

__attribute__((noinline, noipa)) void OnFirstWindow(LPCSTR className, LPCSTR windowName) noexcept
{
    if (!RecordFirstWindow(className, windowName))
        return;
    // Past its own frame and this one, the first frame lies in the window
    // replacement.
    const std::string stack = StartupStackText(2, 4);
    FirstWindowLine(stack);
}

__attribute__((noinline, noipa)) void OnFirstWindow(LPCWSTR className, LPCWSTR windowName) noexcept
{
    if (!RecordFirstWindow(className, windowName))
        return;
    const std::string stack = StartupStackText(2, 4);
    FirstWindowLine(stack);
}

namespace {

// Both variants' body, inlined into each replacement so that the
// first-window line's stack starts in the replacement's own frame.
template <class Function, class Char>
__attribute__((always_inline)) inline HWND WindowCall(StartupHookIndex hook, DWORD exStyle,
                                                      const Char* className, const Char* windowName,
                                                      DWORD style, int x, int y, int width,
                                                      int height, HWND parent, HMENU menu,
                                                      HINSTANCE instance, LPVOID parameter)
{
    const auto previous = PreviousStartupFunction<Function>(hook);
    HWND result = nullptr;
    if (previous != nullptr)
        result = previous(exStyle, className, windowName, style, x, y, width, height, parent, menu,
                          instance, parameter);
    const DWORD error = GetLastError();
    // Whether or not the window was created.
    OnFirstWindow(className, windowName);
    SetLastError(error);
    return result;
}

} // namespace

HWND WINAPI CreateWindowExAHook(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style,
                                int x, int y, int width, int height, HWND parent, HMENU menu,
                                HINSTANCE instance, LPVOID parameter)
{
    return WindowCall<CreateWindowExAFunction>(kCreateWindowExAHook, exStyle, className,
                                               windowName, style, x, y, width, height, parent,
                                               menu, instance, parameter);
}

HWND WINAPI CreateWindowExWHook(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style,
                                int x, int y, int width, int height, HWND parent, HMENU menu,
                                HINSTANCE instance, LPVOID parameter)
{
    return WindowCall<CreateWindowExWFunction>(kCreateWindowExWHook, exStyle, className,
                                               windowName, style, x, y, width, height, parent,
                                               menu, instance, parameter);
}
