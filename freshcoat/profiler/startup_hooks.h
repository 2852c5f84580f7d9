// The start-up profiler's import hooks: file opens, reads, library loads and
// window creation in the host image, timed and counted from the library
// entry on, so the game's earliest start-up calls are seen. Detail events
// made before the worker configures the profiler are held (up to 32) until
// its flush (startup_summary.h).
#pragma once

#include "freshcoat/profiler/startup_state.h"
#include "winapi/winapi.h"

#include <cstdint>
#include <string>

// Takes the clock's frequency and start once, then hooks each of the seven
// entries not hooked yet (silently: a failure is retried by the next call).
// Called by the library entry and again by the installer's profiler row.
void InstallStartupHooks(HMODULE hostImage);

// A finished detail event: dropped in detail mode off, composed once the
// profiler is configured, held in the buffer before (or counted as dropped
// when the buffer is full).
void EmitStartupEvent(std::string text) noexcept;

// Milliseconds since the clock's start (0 when unknown).
std::uint32_t StartupElapsedMs();

HANDLE WINAPI CreateFileAHook(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE WINAPI CreateFileWHook(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                              LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                              DWORD flagsAndAttributes, HANDLE templateFile);
BOOL WINAPI ReadFileHook(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead,
                         LPDWORD numberOfBytesRead, LPOVERLAPPED overlapped);
HMODULE WINAPI LoadLibraryAHook(LPCSTR libFileName);
HMODULE WINAPI LoadLibraryWHook(LPCWSTR libFileName);
HWND WINAPI CreateWindowExAHook(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style,
                                int x, int y, int width, int height, HWND parent, HMENU menu,
                                HINSTANCE instance, LPVOID parameter);
HWND WINAPI CreateWindowExWHook(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style,
                                int x, int y, int width, int height, HWND parent, HMENU menu,
                                HINSTANCE instance, LPVOID parameter);
