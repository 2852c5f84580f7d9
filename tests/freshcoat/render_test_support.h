// Shared by the render probe's tests: the installer on the stand-in game, the
// game's GetProcAddress import and the stand-in runtime's objects called the
// way the game calls them (stdcall, through the object's method table).
#pragma once

#include "freshcoat/render/render_hooks.h"
#include "freshcoat/render/render_state.h"

#include "testbed/game/standin_game.h"
#include "testbed/win/direct3d9_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/present_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace render_test {

using GetProcAddressFunction = FARPROC(WINAPI*)(HMODULE module, LPCSTR name);

HWND const kFocusWindow = reinterpret_cast<HWND>(0x1a2b);
HWND const kDeviceWindow = reinterpret_cast<HWND>(0x3c4d);
constexpr DWORD kHardwareVertexProcessing = 0x40;
constexpr HRESULT kRefused = static_cast<HRESULT>(0x8876086Au);   // D3DERR_NOTAVAILABLE

struct RenderSwitches {
    bool log = false;
    bool policy = true;
    bool forceIntervalOne = true;
    bool sanitation = true;
    bool throttle = true;
    std::uint32_t sleepMs = 1;
};

inline HRESULT Install(const RenderSwitches& s = {}, HMODULE host = standin_game::Image())
{
    return InstallRenderProbe(host, s.log, s.policy, s.forceIntervalOne, s.sanitation, s.throttle,
                              s.sleepMs);
}

inline std::uintptr_t GetProcAddressEntry()
{
    return standin_game::ImportEntryAddress("KERNEL32.dll", "GetProcAddress");
}

// What the game's GetProcAddress import leads to now.
inline GetProcAddressFunction GamesGetProcAddress()
{
    return reinterpret_cast<GetProcAddressFunction>(
        static_cast<std::uintptr_t>(standin_game::ReadDword(GetProcAddressEntry())));
}

// The game's start-up lookup: d3d9.dll loaded, then Direct3DCreate9 asked
// of it through the import entry.
inline Direct3DCreate9Function LookUpDirect3DCreate9()
{
    const HMODULE runtime = LoadLibraryA("d3d9.dll");
    return reinterpret_cast<Direct3DCreate9Function>(
        reinterpret_cast<void*>(GamesGetProcAddress()(runtime, "Direct3DCreate9")));
}

inline void* const* MethodTable(void* object) { return *static_cast<void* const* const*>(object); }

template <class Method>
Method MethodAt(void* object, unsigned slot)
{
    return reinterpret_cast<Method>(MethodTable(object)[slot]);
}

inline HRESULT CallCreateDevice(void* direct3d, D3DPRESENT_PARAMETERS* parameters, void** device,
                                HWND focusWindow = kFocusWindow,
                                DWORD flags = kHardwareVertexProcessing, UINT adapter = 0,
                                DWORD deviceType = 1)
{
    return MethodAt<CreateDeviceMethod>(direct3d, kDirect3D9CreateDeviceSlot)(
        direct3d, adapter, deviceType, focusWindow, flags, parameters, device);
}

inline HRESULT CallTestCooperativeLevel(void* device)
{
    return MethodAt<TestCooperativeLevelMethod>(device, kDevice9TestCooperativeLevelSlot)(device);
}

inline HRESULT CallReset(void* device, D3DPRESENT_PARAMETERS* parameters)
{
    return MethodAt<ResetMethod>(device, kDevice9ResetSlot)(device, parameters);
}

template <class Function>
const void* Code(Function* function)
{
    return reinterpret_cast<const void*>(function);
}

inline D3DPRESENT_PARAMETERS FullScreenRecord()
{
    return FullScreenPresentRecord<D3DPRESENT_PARAMETERS>(kDeviceWindow);
}

inline D3DPRESENT_PARAMETERS WindowedRecord()
{
    D3DPRESENT_PARAMETERS p = FullScreenRecord();
    p.Windowed = 1;
    p.FullScreen_RefreshRateInHz = 0;
    return p;
}

// The stand-in's copy of a record against Freshcoat's, byte for byte.
inline bool SameRecord(const standin::PresentParameters& seen, const D3DPRESENT_PARAMETERS& expected)
{
    static_assert(sizeof seen == sizeof expected);
    return std::memcmp(&seen, &expected, sizeof expected) == 0;
}

inline bool SameRecord(const D3DPRESENT_PARAMETERS& seen, const D3DPRESENT_PARAMETERS& expected)
{
    return std::memcmp(&seen, &expected, sizeof expected) == 0;
}

inline bool HasLine(const std::string& line)
{
    for (const auto& seen : standin::MessageLines())
        if (seen == line)
            return true;
    return false;
}

inline bool HasLineStartingWith(const std::string& start)
{
    for (const auto& seen : standin::MessageLines())
        if (seen.compare(0, start.size(), start) == 0)
            return true;
    return false;
}

// A fresh game and runtime with the probe installed (settings as given),
// the game's lookup done and one IDirect3D9 object made through the wrapper.
class RenderProbeTest : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }

    void Start(const RenderSwitches& switches)
    {
        standin::Reset();
        standin_game::Build();
        ASSERT_EQ(Install(switches), 0);
        create = LookUpDirect3DCreate9();
        ASSERT_EQ(Code(create), Code(&Direct3DCreate9Wrapper));
        direct3d = create(standin::kD3dSdkVersion);
        ASSERT_NE(direct3d, nullptr);
        standin::ClearMessageLines();
        standin::ClearDirect3DCalls();
        standin::ClearMemoryRecords();
    }

    // A device made from the full-screen record, its hooks in place.
    void* MakeDevice()
    {
        D3DPRESENT_PARAMETERS record = FullScreenRecord();
        record.PresentationInterval = 1;
        void* device = nullptr;
        EXPECT_EQ(CallCreateDevice(direct3d, &record, &device), 0);
        standin::ClearMessageLines();
        standin::ClearDirect3DCalls();
        return device;
    }

    Direct3DCreate9Function create = nullptr;
    void* direct3d = nullptr;
};

} // namespace render_test
