// Direct3D 9 as the stand-in game and the tests call it (test-bed
// declarations). Layouts and values are the runtime's own for a 32-bit
// process.
//
// Only the entry point is global (it is what GetProcAddress on "d3d9.dll"
// leads to). The rest lives in namespace standin under names of its own:
// module code declares the Direct3D identifiers it uses itself, and the two
// sets must be able to meet in one test.
#pragma once

#include "testbed/win/windows_standin.h"

// Makes an IDirect3D9 object; null for an SDK version other than 32.
STANDIN_API void* WINAPI Direct3DCreate9(UINT sdkVersion);

namespace standin {

struct PresentParameters;

// Published identifiers.
inline constexpr GUID kIidDirect3D9 = {0x81BDCBCA, 0x64D4, 0x426D, {0xAE, 0x8D, 0xAD, 0x01, 0x47, 0xF4, 0x27, 0x5C}};
inline constexpr GUID kIidDirect3DDevice9 = {0xD0223B96, 0xBF7A, 0x43FD, {0x92, 0xBD, 0xA4, 0x3B, 0x0D, 0x82, 0xB9, 0xEB}};

// Device types (D3DDEVTYPE).
inline constexpr DWORD kD3dDevTypeHal = 1;
inline constexpr DWORD kD3dDevTypeRef = 2;
inline constexpr DWORD kD3dDevTypeSw = 3;
inline constexpr DWORD kD3dDevTypeNullRef = 4;

// Formats the runtime writes back.
inline constexpr DWORD kD3dFmtX8R8G8B8 = 22;

// Slots of the methods the stand-in implements.
inline constexpr int kD3d9QueryInterface = 0;
inline constexpr int kD3d9AddRef = 1;
inline constexpr int kD3d9Release = 2;
inline constexpr int kD3d9CreateDevice = 16;
inline constexpr int kDev9QueryInterface = 0;
inline constexpr int kDev9AddRef = 1;
inline constexpr int kDev9Release = 2;
inline constexpr int kDev9TestCooperativeLevel = 3;
inline constexpr int kDev9Reset = 16;

// The methods as a caller sees them (stdcall, object first).
typedef HRESULT(WINAPI* Direct3DQueryInterfaceMethod)(void* object, REFIID interfaceId, void** out);
typedef ULONG(WINAPI* Direct3DReferenceMethod)(void* object);
typedef HRESULT(WINAPI* Direct3DCreateDeviceMethod)(void* object, UINT adapter, DWORD type, HWND focus,
                                                     DWORD flags, PresentParameters* parameters, void** device);
typedef HRESULT(WINAPI* Device9TestCooperativeLevelMethod)(void* device);
typedef HRESULT(WINAPI* Device9ResetMethod)(void* device, PresentParameters* parameters);

} // namespace standin
