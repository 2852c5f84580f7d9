// Freshcoat between the game and its Direct3D 9 device: the game's
// GetProcAddress import hands out a wrapper of Direct3DCreate9, whose
// objects get a CreateDevice replacement, whose devices get
// TestCooperativeLevel and Reset replacements. Each replacement has the
// replaced function's signature and convention (stdcall, object first).
#pragma once

#include "freshcoat/render/direct3d9_types.h"

#include <cstdint>

FARPROC WINAPI GetProcAddressHook(HMODULE module, LPCSTR name);
void* WINAPI Direct3DCreate9Wrapper(UINT sdkVersion);
HRESULT WINAPI Direct3DCreateDeviceHook(void* direct3d, UINT adapter, DWORD deviceType,
                                        HWND focusWindow, DWORD behaviourFlags,
                                        D3DPRESENT_PARAMETERS* parameters, void** device);
HRESULT WINAPI TestCooperativeLevelHook(void* device);
HRESULT WINAPI ResetHook(void* device, D3DPRESENT_PARAMETERS* parameters);

// Slot 16 of an IDirect3D9 object's table, once (the creation-hook flag);
// a slot that cannot be made writable leaves the flag clear for the next
// object. Nothing for a null object or table.
void PlaceCreationHook(void* direct3d);
// Slots 3 and 16 of a device's table, once either holds its replacement.
void PlaceDeviceHooks(void* device);

// The render installer (the EnableD3D9Probe row): copies the settings,
// clears the state and hooks the host image's KERNEL32.dll!GetProcAddress
// import. 0, E_HANDLE for a null host image, E_FAIL when the import cannot
// be hooked.
HRESULT InstallRenderProbe(HMODULE hostImage, bool logHooks, bool presentationPolicy,
                           bool forceIntervalOne, bool resetSanitation, bool lostDeviceThrottle,
                           std::uint32_t lostDeviceSleepSettingMs);
