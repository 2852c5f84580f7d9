// The file and library replacements. Each times the call it passes on,
// counts it and, in detail mode, makes its events; the game gets the
// call's result and last error unchanged.
#include "freshcoat/profiler/startup_events.h"
#include "freshcoat/profiler/startup_hooks.h"

namespace {

using CreateFileAFunction = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                                            DWORD, HANDLE);
using CreateFileWFunction = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD,
                                            DWORD, HANDLE);
using ReadFileFunction = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
using LoadLibraryAFunction = HMODULE(WINAPI*)(LPCSTR);
using LoadLibraryWFunction = HMODULE(WINAPI*)(LPCWSTR);

StartupProfilerRecord& P()
{
    return startupProfiler;
}

// Shared by both open replacements: counts the open, raises the slowest-open slot and its name,
// and makes the slow-open event, each of which may read the name's text.
void FileOpenCompleted(CallName& name, std::uint32_t ms) noexcept
{
    P().file_opens.fetch_add(1);
    UpdateSlowest(P().slowest_file_open_ms, P().slowestFileOpenName, name, ms);
    TookEvent("file open", ms, name);
}

void LibraryLoadCompleted(CallName& name, std::uint32_t ms) noexcept
{
    P().dll_loads.fetch_add(1);
    UpdateSlowest(P().slowest_dll_load_ms, P().slowestDllLoadName, name, ms);
    TookEvent("dll load", ms, name);
}

// Detail mode is checked first, so outside it no wide name is converted; a failed conversion or
// allocation gives no stack event instead of reaching the noexcept boundary, where it would end
// the process.
bool DllStackWanted(CallName& name) noexcept
{
    if (!P().detail_logs.load(std::memory_order_relaxed))
        return false;
    try {
        return IsStackedLibrary(name.Text());
    } catch (...) {
        return false;
    }
}

// A failed compare_exchange_weak reloads `total` with the current value, so the loop retries until
// this thread's count is added; the sum wraps at 2^64.
void AddReadBytes(DWORD count)
{
    std::uint64_t total = P().read_bytes.load();
    while (!P().read_bytes.compare_exchange_weak(total, total + count)) {
    }
}

// The A and W variants share one body each. It is inlined into both
// replacements, so the stack walks below start from the replacement's own
// frame and their skip counts hold.
template <class Function, class Char, class... Rest>
__attribute__((always_inline)) inline HANDLE TimedOpen(StartupHookIndex hook, const Char* fileName,
                                                      Rest... rest)
{
    const auto previous = PreviousStartupFunction<Function>(hook);
    const std::uint64_t t0 = ReadStartupCounter();
    HANDLE result = INVALID_HANDLE_VALUE;
    // With no earlier function known, the open fails with INVALID_HANDLE_VALUE, yet it is still
    // counted, timed and named.
    if (previous != nullptr)
        result = previous(fileName, rest...);
    // Taken straight after the call, before the counters, events and conversions that may change
    // it, and restored just before returning.
    const DWORD error = GetLastError();
    const std::uint64_t t1 = ReadStartupCounter();
    // Built after the clock stops, so converting the name is not part of the time measured.
    CallName name(fileName);
    FileOpenCompleted(name, ElapsedMs(t0, t1));
    // Called directly from the inlined body, so its fixed skip of three frames lands on the game
    // code that called the replacement.
    ClassStackEvent(name);
    SetLastError(error);
    return result;
}

template <class Function, class Char>
__attribute__((always_inline)) inline HMODULE TimedLoad(StartupHookIndex hook, const Char* libFileName)
{
    const auto previous = PreviousStartupFunction<Function>(hook);
    const std::uint64_t t0 = ReadStartupCounter();
    // A missing earlier function yields a null module, as a failed load would.
    HMODULE result = previous != nullptr ? previous(libFileName) : nullptr;
    const DWORD error = GetLastError();
    const std::uint64_t t1 = ReadStartupCounter();
    CallName name(libFileName);
    LibraryLoadCompleted(name, ElapsedMs(t0, t1));
    // True only in detail mode for user32.dll or d3d9.dll, matched on the base name.
    if (DllStackWanted(name)) {
        // Past its own frame and the replacement's, the first frame is the
        // game code that loaded the library.
        const std::string stack = StartupStackText(2, 4);
        DllStackEvent(name, stack);
    }
    SetLastError(error);
    return result;
}

} // namespace

HANDLE WINAPI CreateFileAHook(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE templateFile)
{
    return TimedOpen<CreateFileAFunction>(kCreateFileAHook, fileName, desiredAccess, shareMode,
                                          securityAttributes, creationDisposition,
                                          flagsAndAttributes, templateFile);
}

HANDLE WINAPI CreateFileWHook(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE templateFile)
{
    return TimedOpen<CreateFileWFunction>(kCreateFileWHook, fileName, desiredAccess, shareMode,
                                          securityAttributes, creationDisposition,
                                          flagsAndAttributes, templateFile);
}

// Reads are counted, not timed.
BOOL WINAPI ReadFileHook(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead,
                         LPDWORD numberOfBytesRead, LPOVERLAPPED overlapped)
{
    const auto previous = PreviousStartupFunction<ReadFileFunction>(kReadFileHook);
    // No earlier function: the read is counted but adds no bytes and makes no event, and the last
    // error is left as it was.
    if (previous == nullptr) {
        P().read_calls.fetch_add(1);
        return FALSE;
    }
    const BOOL result = previous(file, buffer, numberOfBytesToRead, numberOfBytesRead, overlapped);
    const DWORD error = GetLastError();
    // Every read is counted, failed or not; bytes and the read event follow only a success that
    // came with a count pointer.
    P().read_calls.fetch_add(1);
    if (result != FALSE && numberOfBytesRead != nullptr) {
        const DWORD count = *numberOfBytesRead;
        AddReadBytes(count);
        ReadEvent(count);
    }
    SetLastError(error);
    return result;
}

HMODULE WINAPI LoadLibraryAHook(LPCSTR libFileName)
{
    return TimedLoad<LoadLibraryAFunction>(kLoadLibraryAHook, libFileName);
}

HMODULE WINAPI LoadLibraryWHook(LPCWSTR libFileName)
{
    return TimedLoad<LoadLibraryWFunction>(kLoadLibraryWHook, libFileName);
}
