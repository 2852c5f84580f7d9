// What a test (or the stand-in game) can observe and steer of the stand-in
// Direct3D 9 runtime, the system module "d3d9.dll" (Loadable until a
// LoadLibrary names it) exporting Direct3DCreate9.
//
// Objects. Direct3DCreate9(32) makes an IDirect3D9 object; any other SDK
// version answers null, as the runtime does for a version it was not built
// for. The object's CreateDevice (slot 16) makes an IDirect3DDevice9. Every
// object starts with a pointer to its interface's method table; there is
// one table per interface (17 and 119 slots), shared by all its objects, in
// pages that are read-only as the runtime's image is: a module writes a
// slot only after VirtualProtect. Slots the stand-in does not implement
// hold traps that end the process naming the slot: no caller may reach
// them.
//
// Implemented methods (stdcall, object first, as COM calls them):
// - IDirect3D9: QueryInterface, AddRef, Release, CreateDevice.
// - IDirect3DDevice9: QueryInterface, AddRef, Release,
//   TestCooperativeLevel, Reset.
// CreateDevice refuses (D3DERR_INVALIDCALL) null parameters, a null out
// pointer, a device type outside 1 to 4, an adapter other than 0 and a
// windowed record with a refresh rate other than 0; on failure *device
// becomes null. Reset refuses null parameters and such a windowed record
// likewise.
// Both write into the caller's record on success, as the runtime does:
// BackBufferCount 0 becomes 1, and in windowed mode (Windowed not 0) a
// width or height of 0 becomes the device window's client size
// (SetDeviceWindowClientSize) and BackBufferFormat 0 (UNKNOWN) the
// desktop's X8R8G8B8 (22). The device window is hDeviceWindow, else the
// focus window (CreateDevice) or the device's window (Reset: the
// creation's, or the last successful Reset's that named one). Checks, scripts and RefuseIntervalOne come in this order: a
// script first, then the refusals above, then RefuseIntervalOne.
//
// Scripted results (ScriptDirect3DResults) replace what a call would
// answer, whatever its arguments: a scripted success of CreateDevice makes
// a device even for null parameters. Deviations from the runtime are listed
// in direct3d9.cpp.
//
// standin::Reset() forgets every object, script and record and puts the
// stand-in's own methods back into both tables (read-only again).
#pragma once

#include "testbed/win/direct3d9.h"
#include "testbed/win/windows_standin.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace standin {

// D3DPRESENT_PARAMETERS, as the runtime reads and writes it.
struct PresentParameters {
    UINT BackBufferWidth = 0;
    UINT BackBufferHeight = 0;
    DWORD BackBufferFormat = 0;
    UINT BackBufferCount = 0;
    DWORD MultiSampleType = 0;
    DWORD MultiSampleQuality = 0;
    DWORD SwapEffect = 0;
    HWND hDeviceWindow = nullptr;
    BOOL Windowed = 0;
    BOOL EnableAutoDepthStencil = 0;
    DWORD AutoDepthStencilFormat = 0;
    DWORD Flags = 0;
    UINT FullScreen_RefreshRateInHz = 0;
    UINT PresentationInterval = 0;
};
static_assert(sizeof(PresentParameters) == 56);

inline constexpr HRESULT kD3dOk = 0;
inline constexpr HRESULT kD3dErrDeviceLost = static_cast<HRESULT>(0x88760868u);
inline constexpr HRESULT kD3dErrDeviceNotReset = static_cast<HRESULT>(0x88760869u);
inline constexpr HRESULT kD3dErrNotAvailable = static_cast<HRESULT>(0x8876086Au);
inline constexpr HRESULT kD3dErrInvalidCall = static_cast<HRESULT>(0x8876086Cu);
inline constexpr UINT kD3dSdkVersion = 32;
inline constexpr int kDirect3D9SlotCount = 17;
inline constexpr int kDevice9SlotCount = 119;

enum class Direct3DMethod { Direct3DCreate9, CreateDevice, TestCooperativeLevel, Reset };

// The module's handle (the same whatever its presence; GetProcAddress
// accepts it once the module is loaded). Its file name, as
// GetModuleFileNameA reports it, is "C:\Windows\system32\d3d9.dll" unless
// a test sets another with SetModuleFileName.
HMODULE Direct3D9Module();

// ---- Scripted results -------------------------------------------------------
// The next `count` calls of `method` answer `result` (queued after earlier
// scripts). Direct3DCreate9 takes a failure as "answer null".
void ScriptDirect3DResults(Direct3DMethod method, HRESULT result, int count = 1);
// While set, CreateDevice and Reset answer `result` for a record whose
// PresentationInterval is 1, as a driver that cannot honour it; 0 turns it
// off. Scripts still come first.
void RefuseIntervalOne(HRESULT result);
// Whether CreateDevice and Reset write into the record on success (on by
// default).
void SetRuntimeWritesParameters(bool writes);
// The client size of every device window, for the write-back above (the
// window layer keeps no sizes); 800 x 600 until set and after Reset.
void SetDeviceWindowClientSize(UINT width, UINT height);

// ---- The method tables --------------------------------------------------------
void* const* Direct3D9MethodTable();
void* const* Device9MethodTable();
// The stand-in's own method for a slot, whatever the table holds now.
void* OriginalDirect3D9Method(int slot);
void* OriginalDevice9Method(int slot);

// ---- Records ------------------------------------------------------------------
struct Direct3DCall {
    Direct3DMethod method = Direct3DMethod::Direct3DCreate9;
    const char* name = "";          // "Direct3DCreate9", "CreateDevice", ...
    void* object = nullptr;         // null for Direct3DCreate9
    std::vector<std::uint32_t> arguments;   // after the object, as passed
    bool hasParameters = false;
    PresentParameters parameters;   // a copy of the record as the call received it
    HRESULT result = 0;             // Direct3DCreate9: 0 when it gave an object
    void* created = nullptr;        // the object or device made, if any
    DWORD threadId = 0;
};
// Calls of the four methods since Reset or ClearDirect3DCalls, in order
// (the first kKeptDirect3DCalls; later ones are counted only).
// QueryInterface, AddRef and Release are not recorded.
inline constexpr std::size_t kKeptDirect3DCalls = 65536;
std::vector<Direct3DCall> Direct3DCalls();
// The kept calls of one method, in order.
std::vector<Direct3DCall> Direct3DCalls(Direct3DMethod method);
std::uint64_t Direct3DCallCount();
void ClearDirect3DCalls();
// In creation order; released objects stay until Reset.
std::vector<void*> Direct3D9Objects();
std::vector<void*> Device9Objects();

} // namespace standin
