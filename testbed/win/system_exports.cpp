// The stand-in functions by the system DLL that exports them on Windows.
//
// Deviations from Windows: a DLL exports only the functions listed here
// (the stand-in defines no others); where Windows forwards an export to
// another DLL (kernel32's critical sections and RtlCaptureStackBackTrace to
// ntdll), both DLLs list it and both give the one stand-in function.
//
// A row may name the stand-in symbol behind the export when it differs
// from the export's name: functions that several DLLs export under one
// name but that keep state of their own per DLL (the C runtimes' handler
// setters) are one stand-in function per DLL.

#include "testbed/win/system_exports.h"

#include "testbed/win/standin_internal.h"

#include <cstring>

namespace {

struct Export {
    const char* dll;
    const char* function;
    const char* symbol = nullptr;   // null: the stand-in function of the export's name
};

constexpr Export kExports[] = {
    // kernel32.dll
    {"kernel32.dll", "WriteFile"},
    {"kernel32.dll", "ReadFile"},
    {"kernel32.dll", "GetCurrentProcessId"},
    {"kernel32.dll", "CreateFileW"},
    {"kernel32.dll", "CreateFileA"},
    {"kernel32.dll", "AcquireSRWLockExclusive"},
    {"kernel32.dll", "CloseHandle"},
    {"kernel32.dll", "CreateThread"},
    {"kernel32.dll", "DeleteCriticalSection"},
    {"kernel32.dll", "DeleteFileA"},
    {"kernel32.dll", "DisableThreadLibraryCalls"},
    {"kernel32.dll", "EnterCriticalSection"},
    {"kernel32.dll", "FlushInstructionCache"},
    {"kernel32.dll", "FlushProcessWriteBuffers"},
    {"kernel32.dll", "GetCurrentProcess"},
    {"kernel32.dll", "GetCurrentThreadId"},
    {"kernel32.dll", "GetExitCodeThread"},
    {"kernel32.dll", "GetFileAttributesA"},
    {"kernel32.dll", "GetLastError"},
    {"kernel32.dll", "GetModuleFileNameA"},
    {"kernel32.dll", "GetModuleFileNameW"},
    {"kernel32.dll", "GetModuleHandleA"},
    {"kernel32.dll", "GetModuleHandleExA"},
    {"kernel32.dll", "GetModuleHandleW"},
    {"kernel32.dll", "GetPrivateProfileIntW"},
    {"kernel32.dll", "GetPrivateProfileStringW"},
    {"kernel32.dll", "GetProcAddress"},
    {"kernel32.dll", "GetProcessAffinityMask"},
    {"kernel32.dll", "GetThreadContext"},
    {"kernel32.dll", "GetTickCount"},
    {"kernel32.dll", "GetVersionExA"},
    {"kernel32.dll", "GetVersionExW"},
    {"kernel32.dll", "InitializeCriticalSection"},
    {"kernel32.dll", "LeaveCriticalSection"},
    {"kernel32.dll", "LoadLibraryA"},
    {"kernel32.dll", "LoadLibraryW"},
    {"kernel32.dll", "MoveFileExA"},
    {"kernel32.dll", "OpenThread"},
    {"kernel32.dll", "QueryPerformanceCounter"},
    {"kernel32.dll", "QueryPerformanceFrequency"},
    {"kernel32.dll", "ReleaseSRWLockExclusive"},
    {"kernel32.dll", "ResumeThread"},
    {"kernel32.dll", "RtlCaptureStackBackTrace"},
    {"kernel32.dll", "SetLastError"},
    {"kernel32.dll", "SetProcessAffinityMask"},
    {"kernel32.dll", "SetProcessInformation"},
    {"kernel32.dll", "SetThreadContext"},
    {"kernel32.dll", "SetUnhandledExceptionFilter"},
    {"kernel32.dll", "Sleep"},
    {"kernel32.dll", "SuspendThread"},
    {"kernel32.dll", "TryEnterCriticalSection"},
    {"kernel32.dll", "VirtualProtect"},
    {"kernel32.dll", "VirtualQuery"},
    {"kernel32.dll", "WaitForSingleObject"},
    {"kernel32.dll", "WideCharToMultiByte"},
    // ntdll.dll
    {"ntdll.dll", "RtlCaptureStackBackTrace"},
    {"ntdll.dll", "RtlGetVersion"},
    // user32.dll
    {"user32.dll", "CreateWindowExW"},
    {"user32.dll", "CreateWindowExA"},
    {"user32.dll", "CallWindowProcW"},
    {"user32.dll", "ClipCursor"},
    {"user32.dll", "DefWindowProcW"},
    {"user32.dll", "GetAsyncKeyState"},
    {"user32.dll", "GetForegroundWindow"},
    {"user32.dll", "GetRawInputData"},
    {"user32.dll", "GetWindowLongW"},
    {"user32.dll", "MessageBoxW"},
    {"user32.dll", "RegisterRawInputDevices"},
    {"user32.dll", "SetProcessDPIAware"},
    {"user32.dll", "SetProcessDpiAwarenessContext"},
    {"user32.dll", "SetWindowLongW"},
    {"user32.dll", "SystemParametersInfoA"},
    {"user32.dll", "SystemParametersInfoW"},
    // winmm.dll
    {"winmm.dll", "timeBeginPeriod"},
    {"winmm.dll", "timeEndPeriod"},
    {"winmm.dll", "timeGetTime"},
    // dinput8.dll
    {"dinput8.dll", "DirectInput8Create"},
    // d3d9.dll
    {"d3d9.dll", "Direct3DCreate9"},
    // dbghelp.dll
    {"dbghelp.dll", "MiniDumpWriteDump"},
    // The C runtimes, each with handlers of its own (runtime_modules.cpp).
    {"ucrtbase.dll", "_set_invalid_parameter_handler", "standin_ucrtbase_set_invalid_parameter_handler"},
    {"ucrtbase.dll", "_set_purecall_handler", "standin_ucrtbase_set_purecall_handler"},
    {"api-ms-win-crt-runtime-l1-1-0.dll", "_set_invalid_parameter_handler",
     "standin_crt_runtime_set_invalid_parameter_handler"},
    {"api-ms-win-crt-runtime-l1-1-0.dll", "_set_purecall_handler", "standin_crt_runtime_set_purecall_handler"},
    {"msvcrt.dll", "_set_invalid_parameter_handler", "standin_msvcrt_set_invalid_parameter_handler"},
    {"msvcrt.dll", "_set_purecall_handler", "standin_msvcrt_set_purecall_handler"},
};

bool SameDllName(const std::u16string& name, const char* tableName)
{
    if (name.size() != std::strlen(tableName))
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (standin::internal::FoldCase(name[i]) !=
            standin::internal::FoldCase(static_cast<WCHAR>(tableName[i])))
            return false;
    return true;
}

} // namespace

namespace standin::internal {

const std::vector<std::u16string>& SystemDllNames()
{
    // Never destroyed (see standin_internal.h).
    static const std::vector<std::u16string>& names = *[] {
        auto* list = new std::vector<std::u16string>;
        for (const Export& row : kExports) {
            const std::u16string name(row.dll, row.dll + std::strlen(row.dll));
            bool listed = false;
            for (const std::u16string& known : *list)
                listed = listed || known == name;
            if (!listed)
                list->push_back(name);
        }
        return list;
    }();
    return names;
}

const char* SystemDllExport(const std::u16string& dllFileName, const char* function)
{
    for (const Export& row : kExports)
        if (std::strcmp(row.function, function) == 0 && SameDllName(dllFileName, row.dll))
            return row.symbol != nullptr ? row.symbol : row.function;
    return nullptr;
}

} // namespace standin::internal
