// Libraries, process settings, versions, affinity, text conversion and
// thread contexts (test-bed declarations, included by windows_standin.h).
//
// Names, layouts and values are Windows' own for a 32-bit process. Module
// code reaches the functions that newer systems alone have (DPI contexts,
// SetProcessInformation, RtlGetVersion) through GetProcAddress only, so these
// declarations exist for the stand-in's definitions and for tests.
#pragma once

// ---- Libraries --------------------------------------------------------------
STANDIN_API HMODULE WINAPI LoadLibraryA(LPCSTR fileName);
STANDIN_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);

// ---- DPI awareness (user32) -------------------------------------------------
struct DPI_AWARENESS_CONTEXT__ { int unused; };
// The handle points to an opaque structure, so it cannot be mixed with other handle types. The
// constants below are small negative integers cast to the handle type, not addresses.
// SetProcessDpiAwarenessContext compares them as intptr_t values and accepts -5 through -1.
typedef DPI_AWARENESS_CONTEXT__* DPI_AWARENESS_CONTEXT;
#define DPI_AWARENESS_CONTEXT_UNAWARE ((DPI_AWARENESS_CONTEXT)-1)
#define DPI_AWARENESS_CONTEXT_SYSTEM_AWARE ((DPI_AWARENESS_CONTEXT)-2)
#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE ((DPI_AWARENESS_CONTEXT)-3)
#define DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 ((DPI_AWARENESS_CONTEXT)-4)
STANDIN_API BOOL WINAPI SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT value);
STANDIN_API BOOL WINAPI SetProcessDPIAware();

// ---- Process information (kernel32) -----------------------------------------
typedef enum _PROCESS_INFORMATION_CLASS {
    // The values are Windows' numbering; call records keep the class as an int, and
    // ProcessPowerThrottling (4) is the only class SetProcessInformation accepts.
    ProcessMemoryPriority = 0,
    ProcessMemoryExhaustionInfo = 1,
    ProcessAppMemoryInfo = 2,
    ProcessInPrivateInfo = 3,
    ProcessPowerThrottling = 4,
} PROCESS_INFORMATION_CLASS;
// Three ULONGs make 12 bytes, the only size SetProcessInformation takes. StateMask must lie within
// ControlMask: ControlMask 0x1 with StateMask 0x1 passes, but StateMask 0x1 with ControlMask 0
// gives ERROR_INVALID_PARAMETER.
typedef struct _PROCESS_POWER_THROTTLING_STATE {
    ULONG Version;
    ULONG ControlMask;
    ULONG StateMask;
} PROCESS_POWER_THROTTLING_STATE;
#define PROCESS_POWER_THROTTLING_CURRENT_VERSION 1
#define PROCESS_POWER_THROTTLING_EXECUTION_SPEED 0x1
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_NOT_SUPPORTED 50L
STANDIN_API BOOL WINAPI SetProcessInformation(HANDLE process,
                                              PROCESS_INFORMATION_CLASS informationClass,
                                              LPVOID information, DWORD size);

// ---- Affinity (kernel32) ----------------------------------------------------
STANDIN_API BOOL WINAPI GetProcessAffinityMask(HANDLE process, PDWORD_PTR processMask,
                                               PDWORD_PTR systemMask);
STANDIN_API BOOL WINAPI SetProcessAffinityMask(HANDLE process, DWORD_PTR processMask);

// ---- Versions (kernel32, ntdll) ---------------------------------------------
typedef struct _OSVERSIONINFOA {
    // The caller sets this to the size of the structure it passes, which tells the callee which of
    // the layouts below it may fill.
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;
typedef struct _OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA, *POSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;
typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW, RTL_OSVERSIONINFOEXW,
    *PRTL_OSVERSIONINFOEXW;
// The sizes follow from the fields: five DWORDs (20 bytes) plus 128 CHARs make 148, and the Ex
// tail of three WORDs and two BYTEs adds 8 for 156. With 256 bytes of WCHARs the wide forms are
// 276 and 284.
static_assert(sizeof(OSVERSIONINFOA) == 148 && sizeof(OSVERSIONINFOEXA) == 156 &&
                  sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284,
              "the four version layouts");
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
typedef LONG NTSTATUS;
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
STANDIN_API BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info);
STANDIN_API BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info);
// The result is an NTSTATUS, not a BOOL: success is STATUS_SUCCESS, which is 0, so a nonzero
// result means failure.
STANDIN_API NTSTATUS WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW info);

// ---- Text conversion (kernel32) ---------------------------------------------
#define CP_ACP 0
#define CP_UTF8 65001
// A wideLength of -1 reads up to and including the terminator; a size of 0 asks only for the
// length needed.
STANDIN_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideText,
                                           int wideLength, LPSTR text, int size,
                                           LPCSTR defaultChar, BOOL* usedDefaultChar);

// ---- Threads and their contexts (kernel32) ----------------------------------
#define THREAD_TERMINATE 0x0001
#define THREAD_SUSPEND_RESUME 0x0002
#define THREAD_GET_CONTEXT 0x0008
#define THREAD_SET_CONTEXT 0x0010
#define THREAD_QUERY_INFORMATION 0x0040
// THREAD_ALL_ACCESS includes every right listed above.
#define THREAD_ALL_ACCESS 0x001FFFFF
// CONTEXT and its flags come from exceptions_and_dialogs.h.
typedef CONTEXT* LPCONTEXT;
// 0xCC is 204 bytes of control, integer and floating-point state. ExtendedRegisters adds 512
// bytes, giving 716 in all.
static_assert(sizeof(CONTEXT) == 716 && offsetof(CONTEXT, ExtendedRegisters) == 0xCC,
              "the i386 context layout");
STANDIN_API HANDLE WINAPI OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId);
// Each call returns the previous suspend count, or (DWORD)-1 on failure. A thread is usually
// suspended before GetThreadContext so that the registers read stay consistent.
STANDIN_API DWORD WINAPI SuspendThread(HANDLE thread);
STANDIN_API DWORD WINAPI ResumeThread(HANDLE thread);
// The caller sets ContextFlags first to choose which register groups are read.
STANDIN_API BOOL WINAPI GetThreadContext(HANDLE thread, LPCONTEXT context);
STANDIN_API BOOL WINAPI SetThreadContext(HANDLE thread, const CONTEXT* context);
