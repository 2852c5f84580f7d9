// The stand-in Direct3D 9 runtime: its module and entry point, the shared
// read-only method tables, CreateDevice, TestCooperativeLevel and Reset with
// their refusals, scripts and write-back, and the call records.

#include "testbed/win/direct3d9_control.h"
#include "testbed/win/libraries_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/game/register_marks.h"

#include <gtest/gtest.h>

namespace {

using namespace standin;

class WinDirect3D9 : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
};

void* const* TableOf(const void* object)
{
    return *static_cast<void* const* const*>(object);
}

template <typename Method>
Method Slot(const void* object, int slot)
{
    return reinterpret_cast<Method>(TableOf(object)[slot]);
}

TEST_F(WinDirect3D9, GameSequenceThroughTheModule)
{
    using Create = void*(WINAPI*)(UINT);
    HMODULE module = LoadLibraryA("d3d9.dll");
    ASSERT_EQ(module, Direct3D9Module());
    const auto create = reinterpret_cast<Create>(reinterpret_cast<void*>(GetProcAddress(module, "Direct3DCreate9")));
    ASSERT_NE(create, nullptr);
    void* direct3D = create(kD3dSdkVersion);
    ASSERT_NE(direct3D, nullptr);

    PresentParameters parameters;
    parameters.Windowed = 1;
    parameters.hDeviceWindow = reinterpret_cast<HWND>(0x1a2b);
    void* device = nullptr;
    EXPECT_EQ(Slot<Direct3DCreateDeviceMethod>(direct3D, kD3d9CreateDevice)(direct3D, 0, kD3dDevTypeHal, nullptr,
                                                                          0x40, &parameters, &device),
              kD3dOk);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(parameters.BackBufferCount, 1u);
    ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, kD3dErrDeviceLost);
    EXPECT_EQ(Slot<Device9TestCooperativeLevelMethod>(device, kDev9TestCooperativeLevel)(device), kD3dErrDeviceLost);
    EXPECT_EQ(Slot<Device9TestCooperativeLevelMethod>(device, kDev9TestCooperativeLevel)(device), kD3dOk);
    EXPECT_EQ(Slot<Device9ResetMethod>(device, kDev9Reset)(device, &parameters), kD3dOk);

    const std::vector<Direct3DCall> calls = Direct3DCalls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[1].method, Direct3DMethod::CreateDevice);
    EXPECT_EQ(calls[1].parameters.BackBufferCount, 0u) << "the record as received";
    EXPECT_EQ(calls[1].created, device);
    EXPECT_EQ(calls[4].method, Direct3DMethod::Reset);
    EXPECT_EQ(calls[4].parameters.BackBufferCount, 1u);
}

} // namespace
