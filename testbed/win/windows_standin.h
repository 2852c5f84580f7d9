// Test-bed declarations of the Windows API that the modules call.
//
// Written from the public documentation of each function. Types keep their
// Windows widths on i386: pointers and LONG are 32 bits, WCHAR is 16 bits.
// Functions use the Windows calling conventions (WINAPI = stdcall), so an
// import-table entry of the stand-in game can point straight at them.
// Only what the modules call is declared; each later module adds its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Under stdcall the callee pops its arguments. A caller and callee that disagree on the convention
// leave ESP off by the argument bytes after every call.
#define WINAPI __attribute__((stdcall))
#define APIENTRY WINAPI
#define CALLBACK __attribute__((stdcall))
// Under cdecl the caller pops its arguments, which variadic functions need because only the caller
// knows how many it pushed.
#define WINAPIV __attribute__((cdecl))
// extern "C" keeps the names unmangled, and default visibility keeps them exported even when the
// build hides symbols by default.
#define STANDIN_API extern "C" __attribute__((visibility("default")))

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
// unsigned long is 32 bits only on i386. Under LP64 it would be 64 bits and break every structure
// layout built on DWORD, LONG and ULONG.
typedef unsigned long DWORD;
typedef int INT;
typedef unsigned int UINT;
typedef long LONG;
typedef unsigned long ULONG;
typedef long long LONGLONG;
typedef unsigned long long ULONGLONG;
typedef unsigned long long DWORD64;
typedef unsigned short USHORT;
typedef char CHAR;
// char16_t gives Windows' 16-bit code units, because wchar_t on Linux is 32 bits. Wide literals
// here must be written u"...".
typedef char16_t WCHAR;
typedef std::size_t SIZE_T;
typedef std::uintptr_t ULONG_PTR;
typedef std::uintptr_t DWORD_PTR;
typedef std::intptr_t LONG_PTR;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef DWORD* PDWORD;
typedef DWORD_PTR* PDWORD_PTR;
typedef DWORD* LPDWORD;
typedef ULONG* PULONG;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;

struct HINSTANCE__ { int unused; };
typedef HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;

// A GetProcAddress result must be cast to the function's real type before it is called.
typedef int(WINAPI* FARPROC)();
typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);

#define TRUE 1
#define FALSE 0
// Counted in characters, including the terminating null.
#define MAX_PATH 260
// As a wait timeout this means never time out. WAIT_FAILED has the same value but is a result, not
// an argument.
#define INFINITE 0xFFFFFFFFul

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE_WRITECOPY 0x80
// These three are modifiers, ORed with exactly one of the base protections above.
#define PAGE_GUARD 0x100
#define PAGE_NOCACHE 0x200
#define PAGE_WRITECOMBINE 0x400

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x1
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x2
// With this flag the module-name argument is an address inside the module, not a name.
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x4

#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_BAD_LENGTH 24L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_NOACCESS 998L

#define WAIT_OBJECT_0 0x00000000ul
#define WAIT_TIMEOUT 0x00000102ul
#define WAIT_FAILED 0xFFFFFFFFul
// GetExitCodeThread answers this while the thread still runs, so a thread that returns 259 looks
// as if it were still running.
#define STILL_ACTIVE 259ul

// LowPart and HighPart overlay QuadPart on little-endian i386: a QuadPart of 0x100000002 reads
// LowPart 2 and HighPart 1.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;

// nLength is set to sizeof(SECURITY_ATTRIBUTES), which is 12 on i386.
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Modules and libraries
STANDIN_API HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
STANDIN_API HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName);
STANDIN_API BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module);
STANDIN_API DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
STANDIN_API DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
STANDIN_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
STANDIN_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);

// Threads and handles
STANDIN_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                       LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                       DWORD creationFlags, LPDWORD threadId);
STANDIN_API DWORD WINAPI GetCurrentThreadId();
STANDIN_API DWORD WINAPI GetCurrentProcessId();
STANDIN_API HANDLE WINAPI GetCurrentProcess();
STANDIN_API BOOL WINAPI CloseHandle(HANDLE handle);
STANDIN_API DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
STANDIN_API BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// Errors
STANDIN_API DWORD WINAPI GetLastError();
STANDIN_API void WINAPI SetLastError(DWORD error);

// Memory and code
STANDIN_API BOOL WINAPI VirtualProtect(LPVOID address, SIZE_T size, DWORD newProtect,
                                       PDWORD oldProtect);
STANDIN_API BOOL WINAPI FlushInstructionCache(HANDLE process, LPCVOID baseAddress, SIZE_T size);
STANDIN_API void WINAPI FlushProcessWriteBuffers();
// Answers how many frames were written into backTrace, at most framesToCapture.
STANDIN_API USHORT WINAPI RtlCaptureStackBackTrace(ULONG framesToSkip, ULONG framesToCapture,
                                                   PVOID* backTrace, PULONG backTraceHash);

// Profile (INI) files
STANDIN_API UINT WINAPI GetPrivateProfileIntW(LPCWSTR appName, LPCWSTR keyName, INT defaultValue,
                                              LPCWSTR fileName);
STANDIN_API DWORD WINAPI GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName,
                                                  LPCWSTR defaultText, LPWSTR returnedString,
                                                  DWORD size, LPCWSTR fileName);

// Clocks
STANDIN_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);
STANDIN_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency);
STANDIN_API DWORD WINAPI GetTickCount();
STANDIN_API void WINAPI Sleep(DWORD milliseconds);

// Multimedia timer (winmm).
typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97
// Each successful begin is meant to be paired with an end for the same period.
STANDIN_API MMRESULT WINAPI timeBeginPeriod(UINT period);
STANDIN_API MMRESULT WINAPI timeEndPeriod(UINT period);
STANDIN_API DWORD WINAPI timeGetTime();

// The C runtime's wcstoul over 16-bit wide text, as the Windows runtime
// behaves (see wincrt::wcstoul in winapi.h).
STANDIN_API unsigned long standin_wcstoul(const WCHAR* text, WCHAR** end, int base);

// Memory queries
#define MEM_COMMIT 0x1000
#define MEM_FREE 0x10000
#define MEM_RESERVE 0x2000
#define MEM_IMAGE 0x1000000
#define MEM_PRIVATE 0x20000
#define MEM_MAPPED 0x40000
// State takes one of MEM_COMMIT, MEM_FREE and MEM_RESERVE; Type takes one of MEM_IMAGE,
// MEM_PRIVATE and MEM_MAPPED. On i386 the structure is 28 bytes.
typedef struct _MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;
// length is the buffer's size in bytes, normally sizeof(MEMORY_BASIC_INFORMATION).
STANDIN_API SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer,
                                       SIZE_T length);

// Areas declared in headers of their own.
#include "testbed/win/user_input.h"
#include "testbed/win/windows_and_input.h"
#include "testbed/win/sync_and_files.h"
#include "testbed/win/exceptions_and_dialogs.h"
#include "testbed/win/file_handles.h"
#include "testbed/win/crash_reports.h"
#include "testbed/win/process_and_system.h"
