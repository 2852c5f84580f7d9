// The little of Direct3D 9 that Freshcoat touches, declared from the
// published interface so that Freshcoat needs neither the Direct3D headers
// nor its library: the presentation parameters, two result codes, the
// method-table slots it redirects and the signatures found there.
#pragma once

#include "winapi/winapi.h"

#include <cstddef>
#include <cstdint>

// D3DPRESENT_PARAMETERS: 14 consecutive 32-bit fields.
struct D3DPRESENT_PARAMETERS {
    UINT BackBufferWidth;
    UINT BackBufferHeight;
    DWORD BackBufferFormat;          // D3DFORMAT
    UINT BackBufferCount;
    DWORD MultiSampleType;           // D3DMULTISAMPLE_TYPE
    DWORD MultiSampleQuality;
    DWORD SwapEffect;                // D3DSWAPEFFECT
    HWND hDeviceWindow;
    BOOL Windowed;
    BOOL EnableAutoDepthStencil;
    DWORD AutoDepthStencilFormat;    // D3DFORMAT
    DWORD Flags;
    UINT FullScreen_RefreshRateInHz;
    UINT PresentationInterval;
};
static_assert(sizeof(D3DPRESENT_PARAMETERS) == 56, "the runtime's record is 56 bytes");
static_assert(offsetof(D3DPRESENT_PARAMETERS, hDeviceWindow) == 28);
static_assert(offsetof(D3DPRESENT_PARAMETERS, Windowed) == 32);
static_assert(offsetof(D3DPRESENT_PARAMETERS, FullScreen_RefreshRateInHz) == 48);
static_assert(offsetof(D3DPRESENT_PARAMETERS, PresentationInterval) == 52);

inline constexpr HRESULT kD3dErrDeviceLost = static_cast<HRESULT>(0x88760868u);
inline constexpr HRESULT kD3dErrDeviceNotReset = static_cast<HRESULT>(0x88760869u);
inline constexpr HRESULT kEHandle = static_cast<HRESULT>(0x80070006u);

inline constexpr UINT kPresentIntervalDefault = 0;
inline constexpr UINT kPresentIntervalOne = 1;

// Zero-based method-table positions, fixed by the interfaces.
inline constexpr unsigned kDirect3D9CreateDeviceSlot = 16;           // IDirect3D9
inline constexpr unsigned kDevice9TestCooperativeLevelSlot = 3;      // IDirect3DDevice9
inline constexpr unsigned kDevice9ResetSlot = 16;                    // IDirect3DDevice9

// The functions behind those slots and the runtime's export: stdcall, the
// object first.
using Direct3DCreate9Function = void*(WINAPI*)(UINT sdkVersion);
using CreateDeviceMethod = HRESULT(WINAPI*)(void* direct3d, UINT adapter, DWORD deviceType,
                                            HWND focusWindow, DWORD behaviourFlags,
                                            D3DPRESENT_PARAMETERS* parameters, void** device);
using TestCooperativeLevelMethod = HRESULT(WINAPI*)(void* device);
using ResetMethod = HRESULT(WINAPI*)(void* device, D3DPRESENT_PARAMETERS* parameters);
