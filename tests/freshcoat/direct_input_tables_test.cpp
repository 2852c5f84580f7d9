// The per-table previous methods and the mouse-device records, on small
// fake DirectInput objects whose methods the test controls: results the
// stand-in runtime never gives (a device address reused for a keyboard, an
// 8-byte state that succeeds, more tables than DirectInput has).
#include "freshcoat/input/direct_input_hooks.h"
#include "freshcoat/input/mouse_devices.h"
#include "freshcoat/input/raw_mouse_window.h"
#include "input_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace input_test;

// A COM object is a pointer to its method table.
struct FakeObject {
    // The first word of a COM object points at its method table, which is all the hooks read.
    void** table;
};

// One more table than the record holds, so a test can overflow it. The static_assert in SetUp pins
// the record's capacity at four.
constexpr std::size_t kFakeTables = kDirectInputTableCapacity + 1;
// Eleven slots per interface table; SetUp fills only the CreateDevice slot and leaves the rest
// null.
void* interfaceTables[kFakeTables][11];
// All fake devices share this one table, so a hook placed in it covers every device.
void* deviceTable[32];
FakeObject interfaces[kFakeTables];
// Two spare devices let a test create mice past the record's capacity.
FakeObject devices[kMouseDeviceCapacity + 2];
// What the next CreateDevice hands out.
FakeObject* nextDevice = nullptr;
// Counts per table show whether a hooked CreateDevice forwarded to its own table's original.
int createDeviceCalls[kFakeTables];

// One instantiation per table, so each table holds a distinct original the test can tell apart.
template <int Table>
HRESULT WINAPI FakeCreateDevice(void*, const GUID*, void** out, void*)
{
    ++createDeviceCalls[Table];
    *out = nextDevice;
    return S_OK;
}

HRESULT WINAPI FakeGetDeviceState(void*, DWORD size, void* data)
{
    // Filling the whole buffer with 0x5A lets a test tell which bytes the hook rewrote.
    std::memset(data, 0x5A, size);
    return S_OK;
}

HRESULT WINAPI FakeSetCooperativeLevel(void*, HWND, DWORD)
{
    return S_OK;
}

// The runtime behind the import: the instance argument picks which table
// the new object gets, so a test can make objects of distinct tables.
HRESULT WINAPI FakeDirectInput8Create(HINSTANCE instance, DWORD, const GUID*, void** out, void*)
{
    *out = &interfaces[reinterpret_cast<std::uintptr_t>(instance)];
    return S_OK;
}


class DirectInputTablesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The arrays are globals, so SetUp rebuilds them; slots patched by an earlier test would
        // otherwise carry over.
        StartOver({});
        void* const creators[kFakeTables] = {
            reinterpret_cast<void*>(&FakeCreateDevice<0>), reinterpret_cast<void*>(&FakeCreateDevice<1>),
            reinterpret_cast<void*>(&FakeCreateDevice<2>), reinterpret_cast<void*>(&FakeCreateDevice<3>),
            reinterpret_cast<void*>(&FakeCreateDevice<4>)};
        static_assert(kFakeTables == 5);
        for (std::size_t i = 0; i < kFakeTables; ++i) {
            std::memset(interfaceTables[i], 0, sizeof interfaceTables[i]);
            // Only this slot is set, after zeroing the rest.
            interfaceTables[i][kCreateDeviceSlot] = creators[i];
            interfaces[i].table = interfaceTables[i];
            createDeviceCalls[i] = 0;
        }
        std::memset(deviceTable, 0, sizeof deviceTable);
        deviceTable[kGetDeviceStateSlot] = reinterpret_cast<void*>(&FakeGetDeviceState);
        deviceTable[kSetCooperativeLevelSlot] = reinterpret_cast<void*>(&FakeSetCooperativeLevel);
        for (FakeObject& device : devices)
            device.table = deviceTable;
        // Points the hook's previous function at the fake, so DirectInput8CreateHook hands out
        // objects from interfaces.
        previousDirectInput8Create = reinterpret_cast<void*>(&FakeDirectInput8Create);
    }

    // The table number is passed as the instance handle. The fake runtime uses it as the index of
    // the object it returns.
    static void* Create(std::uintptr_t table, const GUID& interfaceId = standin::kIidDirectInput8A)
    {
        void* out = nullptr;
        EXPECT_EQ(DirectInput8CreateHook(reinterpret_cast<HINSTANCE>(table), standin::kDirectInputVersion,
                                         &interfaceId, &out, nullptr),
                  S_OK);
        return out;
    }

    static void* MakeDevice(void* directInput, FakeObject& device, const GUID& kind)
    {
        // Set first because the fake CreateDevice hands out whatever nextDevice points to.
        nextDevice = &device;
        void* out = nullptr;
        EXPECT_EQ(CreateDeviceHook(directInput, &kind, &out, nullptr), S_OK);
        return out;
    }
};

TEST_F(DirectInputTablesTest, EachTableKeepsItsOwnPreviousMethod)
{
    // Tables 0 to 3 are created with alternating A and W identifiers. Each slot ends up as
    // CreateDeviceHook, yet every table's own original is called exactly once.
    for (std::uintptr_t table = 0; table < kDirectInputTableCapacity; ++table) {
        void* directInput = Create(table, table % 2 ? standin::kIidDirectInput8W : standin::kIidDirectInput8A);
        EXPECT_EQ(interfaceTables[table][kCreateDeviceSlot], reinterpret_cast<void*>(&CreateDeviceHook));
        MakeDevice(directInput, devices[table], standin::kGuidSysKeyboard);
    }
    for (std::size_t table = 0; table < kDirectInputTableCapacity; ++table)
        EXPECT_EQ(createDeviceCalls[table], 1) << table;
}

TEST_F(DirectInputTablesTest, OtherInterfaceIdentifiersAreNotHooked)
{
    // IDirectInput7A, IUnknown, and no identifier at all.
    const GUID directInput7 = {0x9A4CB684, 0x236D, 0x11D3, {0x8E, 0x9D, 0x00, 0xC0, 0x4F, 0x68, 0x44, 0xAE}};
    // For these identifiers the runtime's object comes back unchanged, and table 0's CreateDevice
    // slot keeps its original.
    for (const GUID* interfaceId : {&directInput7, &standin::kIidUnknown, static_cast<const GUID*>(nullptr)}) {
        void* out = nullptr;
        EXPECT_EQ(DirectInput8CreateHook(nullptr, standin::kDirectInputVersion, interfaceId, &out, nullptr), S_OK);
        EXPECT_EQ(out, &interfaces[0]);
        EXPECT_EQ(interfaceTables[0][kCreateDeviceSlot], reinterpret_cast<void*>(&FakeCreateDevice<0>));
    }
}

TEST_F(DirectInputTablesTest, AFullTableRecordRefusesANewTableAndChangesNothing)
{
    for (std::uintptr_t table = 0; table < kDirectInputTableCapacity; ++table)
        Create(table);
    // The fifth table finds the record full, so its slot keeps the original. Devices created
    // through it bypass the hook, which is why the device table's GetDeviceState slot stays
    // unhooked.
    void* directInput = Create(kDirectInputTableCapacity);
    EXPECT_EQ(interfaceTables[kDirectInputTableCapacity][kCreateDeviceSlot],
              reinterpret_cast<void*>(&FakeCreateDevice<kDirectInputTableCapacity>));
    // Its objects keep working through their own method.
    void* out = nullptr;
    nextDevice = &devices[0];
    EXPECT_EQ(standin::MethodOf<standin::CreateDeviceMethod>(directInput, kCreateDeviceSlot)(
                  directInput, standin::kGuidSysMouse, &out, nullptr),
              S_OK);
    EXPECT_EQ(deviceTable[kGetDeviceStateSlot], reinterpret_cast<void*>(&FakeGetDeviceState));
}

TEST_F(DirectInputTablesTest, ATableWhoseProtectionCannotChangeGivesItsRecordBack)
{
    for (std::uintptr_t table = 0; table + 1 < kDirectInputTableCapacity; ++table)
        Create(table);
    const std::uintptr_t last = kDirectInputTableCapacity - 1;
    // When the protection change fails, the slot is left alone and no previous method is recorded.
    // The record entry is also handed back, so a later Create of the same table succeeds.
    standin::FailNextVirtualProtect();
    Create(last);
    EXPECT_EQ(interfaceTables[last][kCreateDeviceSlot], reinterpret_cast<void*>(&FakeCreateDevice<last>));
    EXPECT_EQ(PreviousCreateDevice(&interfaces[last]), nullptr);
    // The record was not used up by the refusal.
    Create(last);
    EXPECT_EQ(interfaceTables[last][kCreateDeviceSlot], reinterpret_cast<void*>(&CreateDeviceHook));
}

TEST_F(DirectInputTablesTest, ASucceedingPollUnderTwelveBytesIsLeftAlone)
{
    void* directInput = Create(0);
    void* mouse = MakeDevice(directInput, devices[0], standin::kGuidSysMouse);
    motionAccumulatorX.store(21);
    motionAccumulatorY.store(-22);

    // Eleven bytes is below twelve, so the real result is returned untouched and the accumulators
    // keep 21 and -22.
    std::uint8_t small[11];
    EXPECT_EQ(GetDeviceStateHook(mouse, sizeof small, small), S_OK);
    for (std::uint8_t byte : small)
        EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(motionAccumulatorX.load(), 21);
    EXPECT_EQ(motionAccumulatorY.load(), -22);

    // With twelve bytes, the first two LONGs become the accumulated 21 and -22; the third keeps
    // the runtime's 0x5A bytes.
    LONG state[3];
    EXPECT_EQ(GetDeviceStateHook(mouse, sizeof state, state), S_OK);
    EXPECT_EQ(state[0], 21);
    EXPECT_EQ(state[1], -22);
    EXPECT_EQ(static_cast<ULONG>(state[2]), 0x5A5A5A5Au);
}

TEST_F(DirectInputTablesTest, AMouseAddressThatComesBackAsAKeyboardGetsNoMotion)
{
    void* directInput = Create(0);
    FakeObject& reused = devices[0];
    MakeDevice(directInput, reused, standin::kGuidSysMouse);
    ASSERT_TRUE(IsMouseDevice(&reused));
    // The game released the mouse; the runtime hands its memory to a keyboard.
    MakeDevice(directInput, reused, standin::kGuidSysKeyboard);
    EXPECT_FALSE(IsMouseDevice(&reused));
    motionAccumulatorX.store(5);
    std::uint8_t keys[256];
    EXPECT_EQ(GetDeviceStateHook(&reused, sizeof keys, keys), S_OK);
    for (std::uint8_t byte : keys)
        ASSERT_EQ(byte, 0x5A);
    EXPECT_EQ(motionAccumulatorX.load(), 5);

    const HWND window = standin::CreateTestWindow(&GameProcedure<0>);
    EXPECT_EQ(SetCooperativeLevelHook(&reused, window, 0), S_OK);
    EXPECT_EQ(standin::WindowProcedure(window), &GameProcedure<0>);
}

// A game that creates its mouse again after every loss of the device: the
// runtime never says the old ones are gone, and the newest is the one polled.
TEST_F(DirectInputTablesTest, MiceCreatedPastTheRecordsCapacityReplaceTheEarliest)
{
    void* directInput = Create(0);
    for (std::size_t i = 0; i < kMouseDeviceCapacity; ++i)
        MakeDevice(directInput, devices[i], standin::kGuidSysMouse);
    FakeObject* const newest[] = {&devices[kMouseDeviceCapacity], &devices[kMouseDeviceCapacity + 1]};
    // kGuidSysMouseEm also counts as a mouse.
    MakeDevice(directInput, *newest[0], standin::kGuidSysMouseEm);
    MakeDevice(directInput, *newest[1], standin::kGuidSysMouse);

    LONG state[3];
    for (FakeObject* mouse : newest) {
        EXPECT_TRUE(IsMouseDevice(mouse));
        motionAccumulatorX.store(8);
        EXPECT_EQ(GetDeviceStateHook(mouse, sizeof state, state), S_OK);
        EXPECT_EQ(state[0], 8);
    }
    // The two recorded first made room; the others are still mice.
    motionAccumulatorX.store(9);
    // The two earliest records were overwritten. Polls of those devices stay all 0x5A, and the
    // accumulator keeps its 9.
    for (FakeObject* replaced : {&devices[0], &devices[1]}) {
        EXPECT_FALSE(IsMouseDevice(replaced));
        EXPECT_EQ(GetDeviceStateHook(replaced, sizeof state, state), S_OK);
        EXPECT_EQ(static_cast<ULONG>(state[0]), 0x5A5A5A5Au);
    }
    EXPECT_EQ(motionAccumulatorX.load(), 9);
    // The third device was never evicted, so its poll still receives the accumulated 9.
    EXPECT_TRUE(IsMouseDevice(&devices[2]));
    EXPECT_EQ(GetDeviceStateHook(&devices[2], sizeof state, state), S_OK);
    EXPECT_EQ(state[0], 9);
}

} // namespace
