// Critical sections and file attributes (test-bed declarations, included by windows_standin.h).
#pragma once

// Same size and field order as the Windows structure on 32-bit x86. The
// stand-in keeps its own lock object behind DebugInfo; OwningThread holds the
// owner's thread id and RecursionCount the depth, as Windows reports them.
typedef struct _RTL_CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount;
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

// Recursive: the owning thread may enter again and must leave as often as it
// entered.
STANDIN_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
STANDIN_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
STANDIN_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section);
STANDIN_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
STANDIN_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

#define ERROR_PATH_NOT_FOUND 3L

#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080

// Attributes of the file or directory named by an ANSI path (the test bed's
// own paths). INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND when the last
// component is missing, ERROR_PATH_NOT_FOUND when a directory on the way is.
STANDIN_API DWORD WINAPI GetFileAttributesA(LPCSTR fileName);
