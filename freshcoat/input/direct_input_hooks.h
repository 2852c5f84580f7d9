// Raw mouse input's redirections of the game's DirectInput 8 objects: the
// DirectInput8Create import, IDirectInput8::CreateDevice (ANSI and Unicode
// tables), and IDirectInputDevice8::GetDeviceState and SetCooperativeLevel
// of the system-mouse device. Each replacement has exactly the signature of
// what it replaces (stdcall, the object first for methods).
#pragma once

#include "winapi/winapi.h"

#include <cstddef>

// Method-table slots fixed by the DirectInput 8 interfaces.
constexpr unsigned kCreateDeviceSlot = 3;
constexpr unsigned kGetDeviceStateSlot = 9;
constexpr unsigned kSetCooperativeLevelSlot = 13;

// Interface tables (ANSI, Unicode) and device tables (ANSI, Unicode; the
// keyboard shares the mouse's) the records can hold. A further table is
// refused: its objects keep DirectInput's own methods.
constexpr std::size_t kDirectInputTableCapacity = 4;
constexpr std::size_t kDeviceTableCapacity = 4;

// What the game's DirectInput8Create import entry held before the hook.
extern void* previousDirectInput8Create;

// Serialises the method-table changes and the mouse-device records.
extern SRWLOCK directInputHookLock;

HRESULT WINAPI DirectInput8CreateHook(HINSTANCE instance, DWORD version, const GUID* interfaceId,
                                      void** out, void* outer);
HRESULT WINAPI CreateDeviceHook(void* directInput, const GUID* deviceId, void** outDevice,
                                void* outer);
HRESULT WINAPI GetDeviceStateHook(void* device, DWORD size, void* data);
HRESULT WINAPI SetCooperativeLevelHook(void* device, HWND window, DWORD flags);

// The method the object's table held in a redirected slot before; null
// when the table was never redirected.
void* PreviousCreateDevice(const void* directInput);
void* PreviousGetDeviceState(const void* device);
void* PreviousSetCooperativeLevel(const void* device);

// Forgets every table and mouse-device record and the import's previous
// pointer. Redirected slots stay as they are.
void ForgetDirectInputHooks();
