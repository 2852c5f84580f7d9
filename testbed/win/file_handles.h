// File handles: opening, reading and writing real files of the test bed's
// file system (test-bed declarations, included by windows_standin.h).
#pragma once

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define GENERIC_READ 0x80000000ul
#define GENERIC_WRITE 0x40000000ul
#define GENERIC_EXECUTE 0x20000000ul
#define GENERIC_ALL 0x10000000ul

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000ul
#define FILE_FLAG_OVERLAPPED 0x40000000ul

// Specific access rights that grant reading or writing like GENERIC_*.
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004

#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_NAME 123L
#define ERROR_DIRECTORY 267L
#define ERROR_DISK_FULL 112L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_INVALID_USER_BUFFER 1784L

typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

// Opens or creates a file. Paths are the test bed's own (UTF-8 for the A
// variant, UTF-16 for the W one); INVALID_HANDLE_VALUE with the last error
// on failure.
STANDIN_API HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                      LPSECURITY_ATTRIBUTES securityAttributes,
                                      DWORD creationDisposition, DWORD flagsAndAttributes,
                                      HANDLE templateFile);
STANDIN_API HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                      LPSECURITY_ATTRIBUTES securityAttributes,
                                      DWORD creationDisposition, DWORD flagsAndAttributes,
                                      HANDLE templateFile);
// Synchronous reads and writes only (overlapped must be null).
STANDIN_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead,
                                 LPDWORD numberOfBytesRead, LPOVERLAPPED overlapped);
STANDIN_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD numberOfBytesToWrite,
                                  LPDWORD numberOfBytesWritten, LPOVERLAPPED overlapped);
// CloseHandle (windows_standin.h) closes file handles too.
