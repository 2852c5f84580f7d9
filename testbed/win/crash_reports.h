// Crash reports: the debug-help library's minidump writer and the C
// runtime's handler setters (test-bed declarations, included by
// windows_standin.h). Names and layouts are those of a 32-bit process.
#pragma once

// ---- dbghelp.dll -------------------------------------------------------------
typedef enum _MINIDUMP_TYPE {
    MiniDumpNormal = 0x00000000,
    MiniDumpWithDataSegs = 0x00000001,
    MiniDumpWithFullMemory = 0x00000002,
    MiniDumpWithHandleData = 0x00000004,
} MINIDUMP_TYPE;

typedef struct _MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    PEXCEPTION_POINTERS ExceptionPointers;
    BOOL ClientPointers;
} MINIDUMP_EXCEPTION_INFORMATION, *PMINIDUMP_EXCEPTION_INFORMATION;
static_assert(sizeof(MINIDUMP_EXCEPTION_INFORMATION) == 12, "the 32-bit layout");

// Passed through unread by Freshcoat; the stand-in accepts only null.
typedef struct _MINIDUMP_USER_STREAM_INFORMATION MINIDUMP_USER_STREAM_INFORMATION,
    *PMINIDUMP_USER_STREAM_INFORMATION;
typedef struct _MINIDUMP_CALLBACK_INFORMATION MINIDUMP_CALLBACK_INFORMATION,
    *PMINIDUMP_CALLBACK_INFORMATION;

// Exported by "dbghelp.dll" (Loadable: a process has it once it loads it).
STANDIN_API BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file,
                                          MINIDUMP_TYPE dumpType,
                                          PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                                          PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                                          PMINIDUMP_CALLBACK_INFORMATION callbackParam);
