// What a test can observe and steer of the debug-help library's minidump
// writer ("dbghelp.dll") and of the C runtime modules' handler setters.
//
// Where each deviates from Windows is said at the top of crash_reports.cpp
// and runtime_modules.cpp. standin::Reset() forgets every record, armed
// failure and hook, and puts every runtime module's handlers back to none.
#pragma once

#include "testbed/win/windows_standin.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace standin {

inline constexpr std::size_t kKeptCrashReportRecords = 4096;

// ---- MiniDumpWriteDump ---------------------------------------------------------
// One call, with its arguments as passed (exceptionParam copied when not
// null), its result and the last error it left; the first
// kKeptCrashReportRecords since Reset.
struct MiniDumpCall {
    HANDLE process = nullptr;
    DWORD processId = 0;
    HANDLE file = nullptr;
    std::uint32_t type = 0;
    bool exceptionParamNull = true;
    MINIDUMP_EXCEPTION_INFORMATION exceptionParam{};
    bool userStreamNull = true;
    bool callbackNull = true;
    DWORD callingThread = 0;
    BOOL result = FALSE;
    DWORD error = 0;
};
std::vector<MiniDumpCall> MiniDumpCalls();
// The next `count` calls whose arguments pass the checks fail with `error`
// and write nothing.
void FailNextMiniDumpWriteDump(DWORD error = ERROR_NOT_ENOUGH_MEMORY, int count = 1);
// Runs on the calling thread inside each call, before its arguments are
// checked and anything is written (null removes it).
void SetMiniDumpWriteHook(std::function<void()> hook);

// The small file the stand-in writes (its own format, "SDMP" magic),
// parsed back; nothing for a file that is missing or not exactly such a
// dump.
struct MiniDumpContents {
    DWORD processId = 0;
    DWORD threadId = 0;            // the thread that wrote the dump
    std::uint32_t type = 0;
    bool hasException = false;
    DWORD exceptionThreadId = 0;   // these three are 0 without an exception
    DWORD exceptionCode = 0;
    std::uintptr_t exceptionAddress = 0;
};
std::optional<MiniDumpContents> ReadMiniDump(const std::string& path);

// ---- C runtime modules -----------------------------------------------------------
// "ucrtbase.dll", "api-ms-win-crt-runtime-l1-1-0.dll" and "msvcrt.dll" each
// keep their own handler pair and export their own
// "_set_invalid_parameter_handler" and "_set_purecall_handler" (cdecl; they
// return the previous handler; null is accepted and means none). Defaults:
// "msvcrt.dll" Loaded, the other two Loadable (SetSystemModulePresence
// changes that; HideExport removes a setter). Module names here are
// compared ignoring case; an unknown name has no handlers.
using RuntimeInvalidParameterHandler = void(__attribute__((cdecl))*)(const WCHAR*, const WCHAR*, const WCHAR*,
                                                                     unsigned, std::uintptr_t);
using RuntimePurecallHandler = void(__attribute__((cdecl))*)();
RuntimeInvalidParameterHandler InvalidParameterHandlerOf(const std::string& module);
RuntimePurecallHandler PurecallHandlerOf(const std::string& module);
// Sets both handlers of the module directly, as the runtime's own start-up
// or another library would have (not recorded as a setter call).
void SetRuntimeHandlers(const std::string& module, RuntimeInvalidParameterHandler invalidParameter,
                        RuntimePurecallHandler purecall);

// Every call of a setter export, in order (module as the table names it,
// lower case).
struct RuntimeSetterCall {
    std::string module;
    bool purecall = false;
    void* handler = nullptr;
    void* returned = nullptr;
};
std::vector<RuntimeSetterCall> RuntimeSetterCalls();

// As the release runtime reports: calls the module's current handler
// (invalid parameter with null texts, line 0, reserved 0), cdecl, on a
// stack aligned to 4 bytes only, with marks in EBX, ESI, EDI and EBP that
// must come back; false when no handler is set (the runtime would end the
// process) or the module is unknown.
bool RaiseInvalidParameter(const std::string& module);
bool RaisePureCall(const std::string& module);
// What came back from the last handler a Raise call made: whether one was
// made since Reset, whether EBX, ESI, EDI and EBP came back, and ESP after
// the call minus what a cdecl callee leaves (0 = balanced; a handler that
// removed its five arguments reads 20).
struct HandlerCallReport {
    bool made = false;
    bool registersKept = false;
    std::int32_t stackDifference = 0;
};
HandlerCallReport LastRuntimeHandlerCall();

} // namespace standin
