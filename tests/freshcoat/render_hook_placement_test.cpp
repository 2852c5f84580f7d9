// Placing the CreateDevice, TestCooperativeLevel and Reset replacements in
// the runtime's shared method tables: once each, only where a slot could be
// opened, and once even when two threads create objects at the same time.
#include "tests/freshcoat/render_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using namespace render_test;

std::uintptr_t SlotAddress(void* const* table, unsigned slot)
{
    return reinterpret_cast<std::uintptr_t>(table + slot);
}

// How often the slot was opened for writing.
int OpeningsOf(std::uintptr_t slot)
{
    int openings = 0;
    for (const auto& call : standin::VirtualProtectCalls())
        if (call.address == slot && call.newProtect == PAGE_EXECUTE_READWRITE)
            ++openings;
    return openings;
}

class RenderHookPlacementTest : public RenderProbeTest {
protected:
    static std::uintptr_t CreateDeviceSlot()
    {
        return SlotAddress(standin::Direct3D9MethodTable(), kDirect3D9CreateDeviceSlot);
    }
    static std::uintptr_t TestSlot()
    {
        return SlotAddress(standin::Device9MethodTable(), kDevice9TestCooperativeLevelSlot);
    }
    static std::uintptr_t ResetSlot()
    {
        return SlotAddress(standin::Device9MethodTable(), kDevice9ResetSlot);
    }
    static const void* At(std::uintptr_t slot) { return *reinterpret_cast<const void* const*>(slot); }
};

TEST_F(RenderHookPlacementTest, TheFirstObjectGetsTheCreationHookAndLaterOnesWriteNothing)
{
    EXPECT_EQ(At(CreateDeviceSlot()), Code(&Direct3DCreateDeviceHook));
    EXPECT_EQ(previousCreateDevice, standin::OriginalDirect3D9Method(kDirect3D9CreateDeviceSlot));

    void* const second = create(standin::kD3dSdkVersion);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, direct3d);

    EXPECT_TRUE(standin::VirtualProtectCalls().empty());
    EXPECT_EQ(previousCreateDevice, standin::OriginalDirect3D9Method(kDirect3D9CreateDeviceSlot));
    EXPECT_EQ(MethodTable(second)[kDirect3D9CreateDeviceSlot], Code(&Direct3DCreateDeviceHook));
}

TEST_F(RenderHookPlacementTest, ASlotThatCannotBeOpenedIsTriedAgainByTheNextCreation)
{
    standin::Reset();
    standin_game::Build();
    ASSERT_EQ(Install(), 0);
    create = LookUpDirect3DCreate9();
    standin::FailNextVirtualProtect();

    ASSERT_NE(create(standin::kD3dSdkVersion), nullptr);
    EXPECT_EQ(At(CreateDeviceSlot()), standin::OriginalDirect3D9Method(kDirect3D9CreateDeviceSlot));
    EXPECT_EQ(previousCreateDevice, nullptr);
    EXPECT_FALSE(creationHookPlaced);

    ASSERT_NE(create(standin::kD3dSdkVersion), nullptr);
    EXPECT_EQ(At(CreateDeviceSlot()), Code(&Direct3DCreateDeviceHook));
    EXPECT_EQ(previousCreateDevice, standin::OriginalDirect3D9Method(kDirect3D9CreateDeviceSlot));
    EXPECT_TRUE(creationHookPlaced);
}

// The device flag is set once either slot holds its replacement; only a
// device where neither could be placed leaves the next creation to try.
TEST_F(RenderHookPlacementTest, OneDeviceSlotPlacedIsEnough)
{
    struct Case {
        int failedOpenings;     // the first opening is slot 3's, the next slot 16's
        bool testPlaced;
        bool resetPlaced;
    };
    const Case cases[] = {{0, true, true}, {1, false, true}, {2, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.failedOpenings << " failed openings");
        SetUp();
        standin::FailNextVirtualProtect(c.failedOpenings);
        D3DPRESENT_PARAMETERS record = WindowedRecord();
        void* device = nullptr;
        ASSERT_EQ(CallCreateDevice(direct3d, &record, &device), 0);

        EXPECT_EQ(At(TestSlot()) == Code(&TestCooperativeLevelHook), c.testPlaced);
        EXPECT_EQ(At(ResetSlot()) == Code(&ResetHook), c.resetPlaced);
        EXPECT_EQ(previousTestCooperativeLevel != nullptr, c.testPlaced);
        EXPECT_EQ(previousReset != nullptr, c.resetPlaced);
        EXPECT_EQ(deviceHooksPlaced, c.testPlaced || c.resetPlaced);

        // The next device: a set flag writes nothing more, a clear one
        // places both.
        standin::ClearMemoryRecords();
        ASSERT_EQ(CallCreateDevice(direct3d, &record, &device), 0);
        const bool tryAgain = !c.testPlaced && !c.resetPlaced;
        EXPECT_EQ(OpeningsOf(TestSlot()), tryAgain ? 1 : 0);
        EXPECT_EQ(OpeningsOf(ResetSlot()), tryAgain ? 1 : 0);
        EXPECT_EQ(At(TestSlot()) == Code(&TestCooperativeLevelHook), c.testPlaced || tryAgain);
        EXPECT_EQ(At(ResetSlot()), Code(&ResetHook));
        EXPECT_TRUE(deviceHooksPlaced);
        if (c.testPlaced || tryAgain) {
            EXPECT_EQ(previousTestCooperativeLevel,
                      standin::OriginalDevice9Method(kDevice9TestCooperativeLevelSlot));
        }
        EXPECT_EQ(previousReset, standin::OriginalDevice9Method(kDevice9ResetSlot));
    }
}

TEST_F(RenderHookPlacementTest, NoObjectOrNoMethodTableWritesNothing)
{
    standin::Reset();
    standin_game::Build();
    ASSERT_EQ(Install(), 0);
    standin::ClearMemoryRecords();
    void* tablelessObject[1] = {nullptr};
    for (void* object : {static_cast<void*>(nullptr), static_cast<void*>(tablelessObject)}) {
        SCOPED_TRACE(object == nullptr ? "null object" : "null table");
        PlaceCreationHook(object);
        PlaceDeviceHooks(object);

        EXPECT_TRUE(standin::VirtualProtectCalls().empty());
        EXPECT_FALSE(creationHookPlaced);
        EXPECT_FALSE(deviceHooksPlaced);
        EXPECT_EQ(tablelessObject[0], nullptr);
    }
    // A runtime that gives no object: the wrapper hands the null on.
    create = LookUpDirect3DCreate9();
    standin::ScriptDirect3DResults(standin::Direct3DMethod::Direct3DCreate9, E_FAIL);
    EXPECT_EQ(create(standin::kD3dSdkVersion), nullptr);
    EXPECT_TRUE(standin::VirtualProtectCalls().empty());
    EXPECT_FALSE(creationHookPlaced);
    EXPECT_TRUE(HasLine("Direct3DCreate9(sdk=0x20) -> 0x0"));
}

// The device hooks come with any successful creation, also one made from
// no record; the device window remembered is the record's, else the focus
// window.
TEST_F(RenderHookPlacementTest, ASuccessfulCreationHooksItsDeviceAndRemembersItsWindow)
{
    struct Case {
        const char* what;
        bool record;
        HWND recordWindow;
        HWND focusWindow;
        HWND remembered;
    };
    HWND const kOther = reinterpret_cast<HWND>(0x77);
    const Case cases[] = {
        {"no record", false, nullptr, kFocusWindow, kFocusWindow},
        {"record without window", true, nullptr, kFocusWindow, kFocusWindow},
        {"record with window", true, kDeviceWindow, kFocusWindow, kDeviceWindow},
        {"no window at all", true, nullptr, nullptr, kOther},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        rememberedDeviceWindow.store(kOther);
        D3DPRESENT_PARAMETERS record = WindowedRecord();
        record.hDeviceWindow = c.recordWindow;
        // The runtime refuses a null record; the script makes it succeed.
        if (!c.record)
            standin::ScriptDirect3DResults(standin::Direct3DMethod::CreateDevice, 0);
        void* device = nullptr;

        ASSERT_EQ(CallCreateDevice(direct3d, c.record ? &record : nullptr, &device, c.focusWindow), 0);

        ASSERT_NE(device, nullptr);
        EXPECT_EQ(MethodTable(device)[kDevice9TestCooperativeLevelSlot], Code(&TestCooperativeLevelHook));
        EXPECT_EQ(MethodTable(device)[kDevice9ResetSlot], Code(&ResetHook));
        EXPECT_EQ(rememberedDeviceWindow.load(), c.remembered);
    }
}

// Two threads make their first object (or device) at once. The first is
// held inside VirtualProtect, under the lock, until the second has had its
// object from the runtime; each slot must still be opened once only.
TEST_F(RenderHookPlacementTest, TwoThreadsCreatingAtOncePlaceEachHookOnce)
{
    enum class Made { Direct3D, Device };
    for (Made made : {Made::Direct3D, Made::Device}) {
        SCOPED_TRACE(made == Made::Direct3D ? "IDirect3D9 objects" : "devices");
        standin::Reset();
        standin_game::Build();
        ASSERT_EQ(Install(), 0);
        create = LookUpDirect3DCreate9();
        if (made == Made::Device) {
            direct3d = create(standin::kD3dSdkVersion);
            ASSERT_NE(direct3d, nullptr);
        }
        standin::ClearDirect3DCalls();
        standin::ClearMemoryRecords();

        const standin::Direct3DMethod method =
            made == Made::Direct3D ? standin::Direct3DMethod::Direct3DCreate9
                                   : standin::Direct3DMethod::CreateDevice;
        std::atomic<bool> firstHeld{false};
        std::atomic<bool> holding{true};
        standin::SetVirtualProtectEntryHook([&](std::uintptr_t, SIZE_T) {
            if (!holding.exchange(false))
                return;
            firstHeld.store(true);
            // Released once the other thread's runtime call is recorded.
            while (standin::Direct3DCalls(method).size() < 2)
                std::this_thread::yield();
        });
        void* results[2] = {};
        auto makeOne = [&](int index) {
            if (made == Made::Direct3D) {
                results[index] = create(standin::kD3dSdkVersion);
            } else {
                D3DPRESENT_PARAMETERS record = WindowedRecord();
                CallCreateDevice(direct3d, &record, &results[index]);
            }
        };
        std::thread first(makeOne, 0);
        while (!firstHeld.load())
            std::this_thread::yield();
        std::thread second(makeOne, 1);
        first.join();
        second.join();
        standin::SetVirtualProtectEntryHook(nullptr);

        ASSERT_NE(results[0], nullptr);
        ASSERT_NE(results[1], nullptr);
        if (made == Made::Direct3D) {
            const std::uintptr_t slot =
                SlotAddress(standin::Direct3D9MethodTable(), kDirect3D9CreateDeviceSlot);
            EXPECT_EQ(OpeningsOf(slot), 1);
            EXPECT_EQ(previousCreateDevice, standin::OriginalDirect3D9Method(kDirect3D9CreateDeviceSlot));
        } else {
            EXPECT_EQ(OpeningsOf(SlotAddress(standin::Device9MethodTable(), kDevice9TestCooperativeLevelSlot)), 1);
            EXPECT_EQ(OpeningsOf(SlotAddress(standin::Device9MethodTable(), kDevice9ResetSlot)), 1);
            EXPECT_EQ(previousTestCooperativeLevel,
                      standin::OriginalDevice9Method(kDevice9TestCooperativeLevelSlot));
            EXPECT_EQ(previousReset, standin::OriginalDevice9Method(kDevice9ResetSlot));
        }
    }
}

} // namespace
