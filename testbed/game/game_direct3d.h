// The game's Direct3D 9: its render start-up and its per-frame device check.
//
// The start-up runs in two routines, as the game's does: the lookup
// (0x4B8000) loads "d3d9.dll" with LoadLibraryA and asks GetProcAddress for
// "Direct3DCreate9", both through the game's KERNEL32.dll import entries
// (`FF 15`), and keeps what it got in a data cell; the creation (0x4B8200)
// calls the function in that cell (`FF 15` through the cell) with the SDK
// version 32, then IDirect3D9::CreateDevice through slot 16 of the object's
// method table with adapter 0, the HAL device type, the focus window, the
// behaviour flags, the game's own presentation record and its device cell.
// The frame routine (0x4B8400) calls IDirect3DDevice9::TestCooperativeLevel
// through slot 3 and, when that answers D3DERR_DEVICENOTRESET, Reset
// through slot 16 with the game's reset record.
//
// Like the game's other routines each call is made on a stack aligned to 4
// bytes only, with marks in EBX, ESI, EDI and EBP, and afterwards counts a
// fault when ESP or a mark did not come back (RenderCallFaults). Every
// result and out value lands in the game's data cells (from 0x6F8000),
// where a plug-in could find them as in the game; the records are the
// game's own memory, so what the runtime or a plug-in writes into them
// stays there. Build() lays the routines again and zeroes every cell. The
// routines serve one thread at a time; any thread may run them.
#pragma once

#include "testbed/win/direct3d9_control.h"
#include "winapi/winapi.h"

#include <cstdint>

namespace standin_game {

constexpr std::uintptr_t kRenderLookupCode = 0x4B8000;
constexpr std::uintptr_t kRenderCreateCode = 0x4B8200;
constexpr std::uintptr_t kRenderFrameCode = 0x4B8400;
// The game's render data: the cells below, then its two records.
constexpr std::uintptr_t kRenderData = 0x6F8000;

// Published values the game passes.
constexpr UINT kD3dAdapterDefault = 0;
constexpr DWORD kD3dDevTypeHal = 1;
constexpr DWORD kD3dCreateHardwareVertexProcessing = 0x40;
constexpr DWORD kD3dCreateSoftwareVertexProcessing = 0x20;
// A call the routine did not make (an earlier step gave nothing).
constexpr HRESULT kRenderNotCalled = static_cast<HRESULT>(0x7FFFFFFF);

struct RenderLookup {
    HMODULE module = nullptr;              // what LoadLibraryA gave
    std::uintptr_t createFunction = 0;     // what GetProcAddress gave (0: not asked)
    std::uint32_t faults = 0;              // calls of this run that lost ESP or a mark
};

struct RenderCreation {
    void* direct3d = nullptr;              // what the looked-up function gave for 32
    HRESULT create = kRenderNotCalled;     // CreateDevice's answer
    void* device = nullptr;                // the device cell after the call
    standin::PresentParameters record;     // the game's record after the call
    std::uint32_t faults = 0;              // calls of this run that lost ESP or a mark
};

struct RenderStartup {
    RenderLookup lookup;
    RenderCreation creation;
};

// The lookup routine. A module of null stops it before GetProcAddress.
RenderLookup RunRenderLookup();
// The creation routine with the function the last lookup kept (nothing is
// called without one): `record` is copied into the game's creation record
// first. Stops when the function gives no object.
RenderCreation RunRenderCreation(const standin::PresentParameters& record, HWND focusWindow,
                                 DWORD behaviourFlags = kD3dCreateHardwareVertexProcessing);
// Both, as the game's start-up runs them.
RenderStartup RunRenderStartup(const standin::PresentParameters& record, HWND focusWindow,
                               DWORD behaviourFlags = kD3dCreateHardwareVertexProcessing);

// The game's reset record (in its data), which the frame routine hands to
// Reset; a test fills it before the frame.
standin::PresentParameters& RenderResetRecord();
// The device cell: what CreateDevice wrote.
void* RenderDevice();

struct RenderFrame {
    HRESULT cooperative = kRenderNotCalled;   // TestCooperativeLevel's answer
    bool resetMade = false;
    HRESULT reset = kRenderNotCalled;         // Reset's answer
    standin::PresentParameters resetRecord;   // the game's reset record after the frame
    std::uint32_t faults = 0;                 // calls of this run that lost ESP or a mark
};
// One frame's device check; does nothing while the device cell is null.
RenderFrame RunRenderFrame();
// The same with `resetRecord` copied into the game's reset record first.
RenderFrame RunRenderFrame(const standin::PresentParameters& resetRecord);

// Calls from the three routines that did not give back ESP, EBX, ESI, EDI
// or EBP as they were, since Build.
std::uint32_t RenderCallFaults();

} // namespace standin_game
