// Crash dumps: "Freshcoat.dmp" beside Freshcoat's module file, written when
// an exception reaches the top of a thread unhandled, or the C runtime
// reports an invalid parameter or a pure-virtual call.
//
// The handlers run in a process that has already failed: the heap may be
// damaged and other threads may hold any lock. From entry to the chained
// handler they therefore take no heap memory and none of Freshcoat's locks;
// everything they read (the dump path and its narrow text, the writer
// function, the chain) was prepared by the install and is read atomically.
#pragma once

#include "winapi/winapi.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// The C runtime's handler types (cdecl, as the runtime calls them).
using RuntimeInvalidParameterHandlerFunction = void(__attribute__((cdecl))*)(
    const WCHAR* expression, const WCHAR* function, const WCHAR* file, unsigned line,
    std::uintptr_t reserved);
using RuntimePurecallHandlerFunction = void(__attribute__((cdecl))*)();

using MiniDumpWriteDumpFunction = BOOL(WINAPI*)(HANDLE process, DWORD processId, HANDLE file,
                                                MINIDUMP_TYPE dumpType,
                                                PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                                                PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                                                PMINIDUMP_CALLBACK_INFORMATION callbackParam);

// Room for the dump path: a module path of up to MAX_PATH - 1 characters
// with its file name replaced by "Freshcoat.dmp".
constexpr std::size_t kDumpPathCapacity = MAX_PATH + 16;
// Its narrow text: up to four bytes per character in any code page.
constexpr std::size_t kDumpPathTextCapacity = 4 * kDumpPathCapacity;

struct CrashHandlingRecord {
    // Null until the install found a usable path, and then for good: no
    // path, no dump.
    std::atomic<const WCHAR*> dumpPath{nullptr};
    // The same path in the file-system code page, for the dump line.
    std::atomic<const char*> dumpPathText{nullptr};
    std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> ownFilter{nullptr};
    std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> chainedFilter{nullptr};
    std::atomic<RuntimeInvalidParameterHandlerFunction> previousInvalidParameterHandler{nullptr};
    std::atomic<RuntimePurecallHandlerFunction> previousPurecallHandler{nullptr};
    // Looked up by the install, never inside a handler (the loader's lock
    // may be held by the thread that crashed).
    std::atomic<MiniDumpWriteDumpFunction> miniDumpWriteDump{nullptr};
};
extern CrashHandlingRecord crashHandling;

// Installer row of EnableCrashDumps: builds the dump path, looks up the dump
// writer, makes CrashFilter the process's filter through Freshcoat's own
// import (keeping the one it replaces as the chain) and sets the two runtime
// handlers in the first C runtime module found.
void InstallCrashHandling(HMODULE freshcoatModule);

// Installer row of EnableCrashDumps: the game's SetUnhandledExceptionFilter
// import, with no previous pointer (the game's filter is kept as the chain
// instead).
void InstallSetFilterHook(HMODULE hostImage);

// Writes the dump (with the exception and the calling thread when
// `exceptionPointers` is given) and composes `reason` + ": crash dump
// written to " + path, or `reason` + ": MiniDumpWriteDump failed". No dump
// path or a file that cannot be created: false, and no line. One thread
// writes at a time; another waits for it a few seconds at most, then gives
// up (false, no line). A call made while this thread is already writing
// gives up at once.
bool WriteCrashDump(EXCEPTION_POINTERS* exceptionPointers, const char* reason);

// The process's unhandled-exception filter: the dump, then the chained
// filter's answer (EXCEPTION_CONTINUE_SEARCH when there is none, or it is
// this filter). Entered again on a thread that is already inside one of the
// handlers (a chained filter calling the filter it was handed back, a fault
// while writing), it answers EXCEPTION_CONTINUE_SEARCH at once.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS* exceptionPointers);

// The C runtime's handlers: the dump without exception information, then
// the handler the runtime had before (not when that is this one). Entered
// again on a thread already inside a handler, they return at once.
__attribute__((cdecl)) void InvalidParameterHandler(const WCHAR* expression,
                                                    const WCHAR* function, const WCHAR* file,
                                                    unsigned line, std::uintptr_t reserved);
__attribute__((cdecl)) void PurecallHandler();

// Replaces the game's SetUnhandledExceptionFilter: the game's filter becomes
// the chain and the system's filter stays Freshcoat's, which is what the
// game gets back as the previous one.
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetFilterHook(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Back to the state before any install (the test bed starts each case from
// it; Freshcoat itself never uninstalls).
void ResetCrashHandling();
