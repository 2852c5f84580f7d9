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

// Slim reader/writer locks, exclusive mode: zero-initialised (SRWLOCK_INIT)
// and never destroyed, not recursive. Deviation: a waiter spins, yielding
// its processor, where Windows puts it to sleep.
typedef struct _RTL_SRWLOCK {
    PVOID Ptr;
} RTL_SRWLOCK, SRWLOCK, *PSRWLOCK;
#define SRWLOCK_INIT {0}
STANDIN_API void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock);
STANDIN_API void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock);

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

#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_ALREADY_EXISTS 183L

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

// Renames a file within one volume. With MOVEFILE_REPLACE_EXISTING an
// existing file of the new name is replaced in one step; a directory of
// that name, or a read-only file, is not (ERROR_ACCESS_DENIED), as on
// Windows. Without it an existing name fails with ERROR_ALREADY_EXISTS.
// MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
STANDIN_API BOOL WINAPI MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags);
// Deletes a file; a directory or a read-only file is refused
// (ERROR_ACCESS_DENIED), a missing one gives ERROR_FILE_NOT_FOUND.
STANDIN_API BOOL WINAPI DeleteFileA(LPCSTR fileName);
// The C runtime's _commit: writes the open file descriptor's data through
// to the disk. 0 on success, -1 with errno set on failure.
STANDIN_API int _commit(int fileDescriptor);
