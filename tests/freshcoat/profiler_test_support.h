// Shared set-up of the start-up profiler tests: a fresh process's profiler
// record, previous functions that stand in for the system's and take a set
// amount of simulated time, and readers of what the profiler composed.
#pragma once

#include "freshcoat/profiler/startup_hooks.h"
#include "freshcoat/profiler/startup_summary.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <string>
#include <vector>

namespace profiler_test {

// What the fake previous functions answer and how long they take.
struct FakeAnswers {
    // Simulated time each fake call takes, in milliseconds.
    std::uint32_t delayMs = 0;
    HANDLE handle = reinterpret_cast<HANDLE>(0x1234);
    // Result, bytes read and handle or module the fakes return.
    BOOL readResult = TRUE;
    DWORD bytesRead = 0;
    HMODULE module = reinterpret_cast<HMODULE>(0x10000000);
    HWND window = reinterpret_cast<HWND>(0x2000);
    // Last error each fake sets before returning.
    DWORD error = 0;
    // Counts the fake calls of every kind together.
    int calls = 0;
};
// One inline instance is shared by every test in the program, so each test must reset it.
inline FakeAnswers fake;

inline void TakeFakeTime()
{
    ++fake.calls;
    standin::AdvanceClockMicroseconds(std::uint64_t{fake.delayMs} * 1000);
    SetLastError(fake.error);
}

inline HANDLE WINAPI FakeCreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)
{
    TakeFakeTime();
    return fake.handle;
}
inline HANDLE WINAPI FakeCreateFileW(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)
{
    TakeFakeTime();
    return fake.handle;
}
inline BOOL WINAPI FakeReadFile(HANDLE, LPVOID, DWORD, LPDWORD read, LPOVERLAPPED)
{
    TakeFakeTime();
    // The byte count is written only when the caller passed somewhere to put it.
    if (read != nullptr)
        *read = fake.bytesRead;
    return fake.readResult;
}
inline HMODULE WINAPI FakeLoadLibraryA(LPCSTR)
{
    TakeFakeTime();
    return fake.module;
}
inline HMODULE WINAPI FakeLoadLibraryW(LPCWSTR)
{
    TakeFakeTime();
    return fake.module;
}
inline HWND WINAPI FakeCreateWindowExA(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU,
                                       HINSTANCE, LPVOID)
{
    TakeFakeTime();
    return fake.window;
}
inline HWND WINAPI FakeCreateWindowExW(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND,
                                       HMENU, HINSTANCE, LPVOID)
{
    TakeFakeTime();
    return fake.window;
}

// A fresh process's profiler: defaults, nothing counted, buffered or
// hooked, the clock not started.
inline void ResetProfiler()
{
    StartupProfilerRecord& p = startupProfiler;
    // Detail logs on and a 3 ms threshold are the defaults before configuration.
    p.detail_logs.store(true);
    p.slow_io_threshold_ms.store(3);
    p.configured.store(false);
    p.file_opens.store(0);
    p.read_calls.store(0);
    p.read_bytes.store(0);
    p.dll_loads.store(0);
    p.slowest_file_open_ms.store(0);
    p.slowest_dll_load_ms.store(0);
    // The class stack flags are cleared so each class gives its one stack line again.
    for (auto& made : p.classStackMade)
        made.store(false);
    p.firstWindowSeen.store(false);
    p.firstWindowMs.store(0);
    p.summaryComposed.store(false);
    p.slowestFileOpenName.clear();
    p.slowestDllLoadName.clear();
    // The event texts are emptied in place; bufferedCount of zero is what marks the buffer empty.
    for (std::string& text : p.events)
        text.clear();
    p.bufferedCount = 0;
    p.droppedCount = 0;
    p.firstWindowClass.clear();
    p.firstWindowTitle.clear();
    StartupClock.qpcFrequency.store(0);
    StartupClock.qpcStart.store(0);
    // Every hook slot is unplaced and has no previous pointer.
    for (StartupHookSlot& hook : startupHooks) {
        hook.installed.store(false);
        hook.previous = nullptr;
    }
}

// The fakes in every previous-pointer slot, and the clock started.
inline void UseFakePrevious()
{
    // The answers go back to their defaults so one test's delays and results do not reach the
    // next.
    fake = FakeAnswers{};
    startupHooks[kCreateFileAHook].previous = reinterpret_cast<void*>(&FakeCreateFileA);
    startupHooks[kCreateFileWHook].previous = reinterpret_cast<void*>(&FakeCreateFileW);
    startupHooks[kReadFileHook].previous = reinterpret_cast<void*>(&FakeReadFile);
    startupHooks[kLoadLibraryAHook].previous = reinterpret_cast<void*>(&FakeLoadLibraryA);
    startupHooks[kLoadLibraryWHook].previous = reinterpret_cast<void*>(&FakeLoadLibraryW);
    startupHooks[kCreateWindowExAHook].previous = reinterpret_cast<void*>(&FakeCreateWindowExA);
    startupHooks[kCreateWindowExWHook].previous = reinterpret_cast<void*>(&FakeCreateWindowExW);
}

inline void StartOver()
{
    standin::Reset();
    standin_game::Build();
    ResetProfiler();
    standin::ClearMessageLines();
}

inline std::vector<std::string> BufferedEvents()
{
    StartupProfilerRecord& p = startupProfiler;
    // Copies only the first bufferedCount texts, under the profiler's lock.
    AcquireSRWLockExclusive(&p.profilerLock);
    std::vector<std::string> texts(p.events.begin(), p.events.begin() + p.bufferedCount);
    ReleaseSRWLockExclusive(&p.profilerLock);
    return texts;
}

inline std::uint32_t DroppedEvents()
{
    StartupProfilerRecord& p = startupProfiler;
    AcquireSRWLockExclusive(&p.profilerLock);
    const std::uint32_t dropped = p.droppedCount;
    ReleaseSRWLockExclusive(&p.profilerLock);
    return dropped;
}

// A text up to its stack text; the stack text (", stack=...") to *stack.
inline std::string WithoutStack(const std::string& text, std::string* stack = nullptr)
{
    // Without a stack text, find gives npos, the whole text is returned and *stack is empty.
    const std::size_t at = text.find(", stack=");
    if (stack != nullptr)
        *stack = at == std::string::npos ? std::string() : text.substr(at);
    return text.substr(0, at);
}

inline std::vector<std::string> WithoutStacks(const std::vector<std::string>& texts)
{
    std::vector<std::string> cut;
    for (const std::string& text : texts)
        cut.push_back(WithoutStack(text));
    return cut;
}

inline HANDLE OpenA(const char* name)
{
    // Calls the hook directly with read-only, open-existing arguments; the hook forwards to
    // whatever previous its slot holds.
    return CreateFileAHook(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}
inline HANDLE OpenW(const WCHAR* name)
{
    return CreateFileWHook(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}
inline HWND WindowA(LPCSTR className, LPCSTR title)
{
    // A 640 by 480 window at the origin with no parent, menu or instance.
    return CreateWindowExAHook(0, className, title, 0, 0, 0, 640, 480, nullptr, nullptr, nullptr,
                               nullptr);
}
inline HWND WindowW(LPCWSTR className, LPCWSTR title)
{
    return CreateWindowExWHook(0, className, title, 0, 0, 0, 640, 480, nullptr, nullptr, nullptr,
                               nullptr);
}

} // namespace profiler_test
