// The stand-in DirectInput 8: objects and devices, their shared read-only
// method tables, the polling protocol and the scripted results.

#include "testbed/win/direct_input_control.h"
#include "testbed/win/window_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/game/register_marks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace standin;

class WinDirectInput : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    // A result other than kDiOk fails the test but does not stop it, and whatever was written to
    // object (null if nothing was) is still returned.
    static void* Create(const GUID& interfaceId)
    {
        void* object = nullptr;
        EXPECT_EQ(DirectInput8Create(nullptr, kDirectInputVersion, interfaceId, &object, nullptr), kDiOk);
        return object;
    }
    // The device is created through the CreateDevice slot of the given DirectInput object's table,
    // with no outer unknown.
    static void* Device(void* directInput, const GUID& device)
    {
        void* created = nullptr;
        EXPECT_EQ(MethodOf<CreateDeviceMethod>(directInput, kDi8CreateDevice)(directInput, device, &created, nullptr),
                  kDiOk);
        return created;
    }
    // These wrappers pass the return code back unchecked, so each test can compare it against the
    // result the protocol expects at that step.
    static HRESULT Poll(void* device, DWORD size, void* data)
    {
        return MethodOf<GetDeviceStateMethod>(device, kDevGetDeviceState)(device, size, data);
    }
    static HRESULT Format(void* device, const DIDATAFORMAT* format)
    {
        return MethodOf<SetDataFormatMethod>(device, kDevSetDataFormat)(device, format);
    }
    static HRESULT Acquire(void* device)
    {
        return MethodOf<NoArgumentMethod>(device, kDevAcquire)(device);
    }
    static HRESULT Cooperate(void* device, HWND window, DWORD flags)
    {
        return MethodOf<SetCooperativeLevelMethod>(device, kDevSetCooperativeLevel)(device, window, flags);
    }
};

// Reads the first pointer-sized word of a COM-style object, which is its method table pointer. Two
// objects with equal values share one table.
void* const* TableOf(const void* object)
{
    return *static_cast<void* const* const*>(object);
}

TEST_F(WinDirectInput, EachInterfaceHasOneSharedReadOnlyTable)
{
    void* a1 = Create(kIidDirectInput8A);
    void* a2 = Create(kIidDirectInput8A);
    void* w = Create(kIidDirectInput8W);
    EXPECT_EQ(TableOf(a1), TableOf(a2));
    EXPECT_NE(TableOf(a1), TableOf(w));
    EXPECT_EQ(TableOf(a1), DirectInputMethodTable(DirectInputTable::DirectInput8A));
    EXPECT_EQ(TableOf(w), DirectInputMethodTable(DirectInputTable::DirectInput8W));

    // A mouse and a keyboard made from different A objects still share the Device8A table. A
    // device made from the W object gets Device8W.
    void* mouse = Device(a1, kGuidSysMouse);
    void* keyboard = Device(a2, kGuidSysKeyboard);
    void* wideMouse = Device(w, kGuidSysMouseEm);
    EXPECT_EQ(TableOf(mouse), TableOf(keyboard)) << "keyboard and mouse share their table";
    EXPECT_NE(TableOf(mouse), TableOf(wideMouse));
    EXPECT_EQ(TableOf(wideMouse), DirectInputMethodTable(DirectInputTable::Device8W));
    // Holder pairs an object with its expected table and that table's slot count, so one loop
    // checks every slot of all four tables against the untouched methods.
    struct Holder {
        void* object;
        DirectInputTable table;
        int slots;
    };
    for (const Holder& h : {Holder{a1, DirectInputTable::DirectInput8A, kDi8SlotCount},
                            Holder{w, DirectInputTable::DirectInput8W, kDi8SlotCount},
                            Holder{keyboard, DirectInputTable::Device8A, kDevSlotCount},
                            Holder{wideMouse, DirectInputTable::Device8W, kDevSlotCount}}) {
        for (int slot = 0; slot < h.slots; ++slot)
            EXPECT_EQ(MethodAt(h.object, slot), OriginalDirectInputMethod(h.table, slot)) << slot;
    }
    // Equal tables checked slot by slot would still pass if both tables pointed at one shared
    // function, so this check makes sure each table has its own GetDeviceState.
    EXPECT_NE(MethodAt(mouse, kDevGetDeviceState), MethodAt(wideMouse, kDevGetDeviceState))
        << "the A and W tables hold methods of their own";

    // Read-only as in the runtime's image, writable after VirtualProtect.
    void** slot = const_cast<void**>(&TableOf(mouse)[kDevGetDeviceState]);
    MEMORY_BASIC_INFORMATION info{};
    // VirtualQuery returns the number of bytes it filled into info. Any other value means the
    // query failed and info.Protect would be meaningless.
    ASSERT_EQ(VirtualQuery(slot, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
    DWORD old = 0;
    // old receives the previous protection, which must be PAGE_READONLY, and is then passed back
    // to restore it. The null written in between lets the test check that Reset restores the
    // slot's content, not only its protection.
    ASSERT_TRUE(VirtualProtect(slot, sizeof(void*), PAGE_EXECUTE_READWRITE, &old));
    EXPECT_EQ(old, static_cast<DWORD>(PAGE_READONLY));
    *slot = nullptr;
    ASSERT_TRUE(VirtualProtect(slot, sizeof(void*), old, &old));

    // Reset puts the table back as a fresh process has it.
    Reset();
    // After Reset the nulled slot again holds the original GetDeviceState and its page is
    // read-only once more. The object, device and call lists are all empty.
    EXPECT_EQ(*slot, OriginalDirectInputMethod(DirectInputTable::Device8A, kDevGetDeviceState));
    ASSERT_EQ(VirtualQuery(slot, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
    EXPECT_TRUE(DirectInputObjects().empty());
    EXPECT_TRUE(DirectInputDevices().empty());
    EXPECT_TRUE(DirectInputCalls().empty());
}

// Every method removes exactly its arguments and keeps the registers a
// caller relies on, whatever the slot (called as the game calls).
TEST_F(WinDirectInput, EveryMethodKeepsStdcall)
{
    // Each entry is the number of arguments after the object pointer for that slot. The method
    // must remove them and the object pointer from the stack, so a count that disagrees with the
    // method shows up as a nonzero stackLeft.
    const int directInputArguments[kDi8SlotCount] = {2, 0, 0, 3, 4, 1, 2, 2, 3, 5, 4};
    const int deviceArguments[kDevSlotCount] = {2, 0, 0, 1, 3, 2, 2, 0, 0, 2, 4, 1, 1, 2, 3, 1,
                                                2, 3, 4, 3, 2, 1, 1, 3, 1, 0, 4, 4, 4, 3, 3, 1};
    void* a = Create(kIidDirectInput8A);
    void* w = Create(kIidDirectInput8W);
    // The mouse comes from the A object and the keyboard from the W object, so both device tables
    // are exercised.
    void* devices[] = {Device(a, kGuidSysMouse), Device(w, kGuidSysKeyboard)};
    // Arguments a method may read without faulting: pointers to a zeroed
    // block (a GUID, a zero-sized structure, a null-valued out pointer).
    alignas(8) static std::uint32_t zeroes[64];
    // Arguments are passed as 32-bit stack words, so the block's address is narrowed to 32 bits,
    // like the object pointer below.
    const auto zeroBlock = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(zeroes));
    const auto call = [&](void* object, int slot, int count) {
        // The block is zeroed again before every call, because a method may write through one of
        // its pointer arguments and the next call must again read zeroes.
        std::memset(zeroes, 0, sizeof zeroes);
        // The argument list is the object pointer followed by count copies of the zero-block
        // address. The outcome's stackLeft and marksKept are then checked for each slot.
        std::vector<std::uint32_t> arguments(1, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(object)));
        arguments.resize(1 + count, zeroBlock);
        return standin_game::CallLikeTheGame(reinterpret_cast<std::uintptr_t>(MethodAt(object, slot)), false, arguments);
    };
    for (void* object : {a, w}) {
        for (int slot = kDi8SlotCount - 1; slot >= 0; --slot) {
            SCOPED_TRACE(testing::Message() << "IDirectInput8 slot " << slot);
            const auto outcome = call(object, slot, directInputArguments[slot]);
            EXPECT_EQ(outcome.stackLeft, 0);
            EXPECT_TRUE(outcome.marksKept);
        }
    }
    for (void* device : devices) {
        for (int slot = kDevSlotCount - 1; slot >= 0; --slot) {
            SCOPED_TRACE(testing::Message() << "IDirectInputDevice8 slot " << slot);
            const auto outcome = call(device, slot, deviceArguments[slot]);
            EXPECT_EQ(outcome.stackLeft, 0);
            EXPECT_TRUE(outcome.marksKept);
        }
    }
}

TEST_F(WinDirectInput, CreationAnswersAsDocumented)
{
    // This GUID is not one of the four device GUIDs accepted below, so CreateDevice must reject it
    // with kDiErrDeviceNotReg.
    const GUID joystick = {0x6F1D2B70, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
    // A non-null sentinel is placed in the out pointer first. Checking that it never survives
    // shows that every call writes the out pointer, even when it fails.
    void* const stale = reinterpret_cast<void*>(0x5A5A5A5A);

    struct CreateCase {
        const char* name;
        DWORD version;
        const GUID* interfaceId;
        HRESULT result;
        bool object;
    };
    // Only the two DirectInput8 IIDs with kDirectInputVersion succeed. A device IID or IUnknown
    // gives kDiErrNoInterface, version 0x0700 gives kDiErrOldVersion, and 0x0900 gives
    // kDiErrBetaVersion.
    const CreateCase creates[] = {
        {"A", kDirectInputVersion, &kIidDirectInput8A, kDiOk, true},
        {"W", kDirectInputVersion, &kIidDirectInput8W, kDiOk, true},
        {"a device IID", kDirectInputVersion, &kIidDirectInputDevice8A, kDiErrNoInterface, false},
        {"IUnknown", kDirectInputVersion, &kIidUnknown, kDiErrNoInterface, false},
        {"version 7", 0x0700, &kIidDirectInput8A, kDiErrOldVersion, false},
        {"version 9", 0x0900, &kIidDirectInput8A, kDiErrBetaVersion, false},
    };
    for (const CreateCase& c : creates) {
        SCOPED_TRACE(c.name);
        void* object = stale;
        EXPECT_EQ(DirectInput8Create(nullptr, c.version, *c.interfaceId, &object, nullptr), c.result);
        EXPECT_EQ(object != nullptr, c.object) << "a failure leaves null, never the old value";
        EXPECT_NE(object, stale);
    }
    // A null out pointer is rejected. The count of 2 then shows that only the two successful
    // creates added objects.
    EXPECT_EQ(DirectInput8Create(nullptr, kDirectInputVersion, kIidDirectInput8A, nullptr, nullptr),
              kDiErrInvalidParam);
    EXPECT_EQ(DirectInputObjects().size(), 2u);

    void* directInput = Create(kIidDirectInput8W);
    const auto createDevice = MethodOf<CreateDeviceMethod>(directInput, kDi8CreateDevice);
    struct DeviceCase {
        const char* name;
        const GUID* guid;
        HRESULT result;
    };
    // Only the three mouse GUIDs and the keyboard GUID create devices. Any other GUID, even a
    // valid interface IID, gives kDiErrDeviceNotReg.
    const DeviceCase devices[] = {
        {"system mouse", &kGuidSysMouse, kDiOk},
        {"emulated mouse", &kGuidSysMouseEm, kDiOk},
        {"second emulated mouse", &kGuidSysMouseEm2, kDiOk},
        {"keyboard", &kGuidSysKeyboard, kDiOk},
        {"joystick", &joystick, kDiErrDeviceNotReg},
        {"an interface IID", &kIidDirectInput8W, kDiErrDeviceNotReg},
    };
    for (const DeviceCase& c : devices) {
        SCOPED_TRACE(c.name);
        void* device = stale;
        EXPECT_EQ(createDevice(directInput, *c.guid, &device, nullptr), c.result);
        EXPECT_EQ(device != nullptr, c.result == kDiOk);
        EXPECT_NE(device, stale);
    }
    // Records keep creation order: indices 0 to 2 are the three mice and index 3 is the keyboard.
    // Each record holds its kind, its creating object, whether it came from the W interface, and
    // its GUID.
    const auto records = DirectInputDevices();
    ASSERT_EQ(records.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(records[i].kind, DirectInputDeviceKind::Mouse);
    EXPECT_EQ(records[3].kind, DirectInputDeviceKind::Keyboard);
    EXPECT_EQ(records[3].creator, directInput);
    EXPECT_TRUE(records[3].wide);
    EXPECT_EQ(std::memcmp(&records[1].guid, &kGuidSysMouseEm, sizeof(GUID)), 0);
}

TEST_F(WinDirectInput, ScriptedCreationResults)
{
    void* object = nullptr;
    ScriptDirectInput8Create(E_FAIL);
    ScriptDirectInput8Create(kDiOk, true);
    ScriptDirectInput8Create(S_FALSE);
    // A call the runtime refuses keeps its refusal and leaves the script.
    EXPECT_EQ(DirectInput8Create(nullptr, 0x0700, kIidDirectInput8A, &object, nullptr), kDiErrOldVersion);
    EXPECT_EQ(DirectInput8Create(nullptr, kDirectInputVersion, kIidDirectInput8A, &object, nullptr), E_FAIL);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(DirectInput8Create(nullptr, kDirectInputVersion, kIidDirectInput8A, &object, nullptr), kDiOk);
    EXPECT_EQ(object, nullptr) << "success with a null object";
    // With S_FALSE scripted, the call returns it and still writes a real object, which the
    // CreateDevice calls below use.
    EXPECT_EQ(DirectInput8Create(nullptr, kDirectInputVersion, kIidDirectInput8A, &object, nullptr), S_FALSE);
    ASSERT_NE(object, nullptr);

    // device starts non-null, so the null checks prove that each call overwrote it. The third call
    // comes after both scripts are used up, creates a device normally, and is the only one
    // recorded.
    void* device = reinterpret_cast<void*>(1);
    const auto createDevice = MethodOf<CreateDeviceMethod>(object, kDi8CreateDevice);
    ScriptCreateDevice(kDiOk, true);
    ScriptCreateDevice(kDiErrDeviceNotReg);
    EXPECT_EQ(createDevice(object, kGuidSysMouse, &device, nullptr), kDiOk);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(createDevice(object, kGuidSysMouse, &device, nullptr), kDiErrDeviceNotReg);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(createDevice(object, kGuidSysMouse, &device, nullptr), kDiOk);
    EXPECT_NE(device, nullptr);
    EXPECT_EQ(DirectInputDevices().size(), 1u);
}

// SetDataFormat, Acquire, then GetDeviceState with the format's size.
TEST_F(WinDirectInput, PollingFollowsTheRuntimesProtocol)
{
    void* directInput = Create(kIidDirectInput8A);
    void* mouse = Device(directInput, kGuidSysMouse);
    void* keyboard = Device(directInput, kGuidSysKeyboard);
    // The scripted mouse state has x -4, y 7, wheel 120, and buttons 0, 2 and 7 at 0x80.
    DIMOUSESTATE2 scripted{-4, 7, 120, {0x80, 0, 0x80, 0, 0, 0, 0, 0x80}};
    SetMouseState(scripted);
    std::array<BYTE, 256> keys{};
    // One key index is set to 0x80. The keyboard poll later reads it back at the same index, while
    // the next index stays zero.
    keys[0x11] = 0x80;
    SetKeyboardState(keys);

    std::uint8_t data[300];
    // Before a format is set, a poll reports not-acquired and Acquire itself is refused, so
    // SetDataFormat has to come first.
    EXPECT_EQ(Poll(mouse, 16, data), kDiErrNotAcquired) << "no format, not acquired";
    EXPECT_EQ(Acquire(mouse), kDiErrInvalidParam) << "acquiring needs a format";

    struct FormatCase {
        const char* name;
        void* device;
        DIDATAFORMAT format;
        HRESULT result;
    };
    // This is a copy of the mouse format with only dwObjSize changed, so its failure can come from
    // the object size alone.
    DIDATAFORMAT wrongObjectSize = kDataFormatMouse;
    wrongObjectSize.dwObjSize = 8;
    // A format is checked against the device kind, so the keyboard format on a mouse fails and so
    // does the reverse.
    const FormatCase formats[] = {
        {"keyboard format on a mouse", mouse, kDataFormatKeyboard, kDiErrInvalidParam},
        {"mouse format on a keyboard", keyboard, kDataFormatMouse, kDiErrInvalidParam},
        {"wrong object size", mouse, wrongObjectSize, kDiErrInvalidParam},
        {"mouse", mouse, kDataFormatMouse, kDiOk},
        {"keyboard", keyboard, kDataFormatKeyboard, kDiOk},
    };
    for (const FormatCase& c : formats) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Format(c.device, &c.format), c.result);
    }
    EXPECT_EQ(Format(mouse, nullptr), kDiErrInvalidParam);
    EXPECT_EQ(Acquire(mouse), kDiOk);
    // A second Acquire on an acquired device gives kDiNoEffect. While the device is acquired its
    // format cannot change, and SetDataFormat gives kDiErrAcquired.
    EXPECT_EQ(Acquire(mouse), kDiNoEffect);
    EXPECT_EQ(Acquire(keyboard), kDiOk);
    EXPECT_EQ(Format(mouse, &kDataFormatMouse2), kDiErrAcquired);

    struct PollCase {
        const char* name;
        void* device;
        DWORD size;
        bool nullData;
        HRESULT result;
    };
    // The poll size must equal the set format's size exactly. The mouse format is 16 bytes, so 8
    // and 20 fail, and the keyboard's 256-byte format rejects 16.
    const PollCase polls[] = {
        {"mouse, 8 bytes", mouse, 8, false, kDiErrInvalidParam},
        {"mouse, 20 bytes with a 16-byte format", mouse, 20, false, kDiErrInvalidParam},
        {"mouse, null data", mouse, 16, true, kDiErrInvalidParam},
        {"keyboard, 16 bytes", keyboard, 16, false, kDiErrInvalidParam},
        {"mouse", mouse, 16, false, kDiOk},
        {"keyboard", keyboard, 256, false, kDiOk},
    };
    for (const PollCase& c : polls) {
        SCOPED_TRACE(c.name);
        // Filling with 0xCC first lets the loop check that a failed poll writes nothing and a
        // successful one writes only its size. For the 16-byte mouse poll, bytes 16 to 299 stay
        // 0xCC.
        std::memset(data, 0xCC, sizeof data);
        EXPECT_EQ(Poll(c.device, c.size, c.nullData ? nullptr : data), c.result);
        const std::size_t written = c.result == kDiOk ? c.size : 0;
        for (std::size_t i = written; i < sizeof data; ++i)
            ASSERT_EQ(data[i], 0xCC) << "byte " << i << " written";
    }
    std::memset(data, 0xCC, sizeof data);
    ASSERT_EQ(Poll(mouse, 16, data), kDiOk);
    // DIMOUSESTATE is three LONGs followed by four button bytes, 16 bytes in all. The 16-byte
    // format therefore carries buttons 0 to 3 of the scripted state, and button 2 reads 0x80.
    DIMOUSESTATE state;
    std::memcpy(&state, data, sizeof state);
    EXPECT_EQ(state.lX, -4);
    EXPECT_EQ(state.lY, 7);
    EXPECT_EQ(state.lZ, 120);
    EXPECT_EQ(state.rgbButtons[2], 0x80);
    ASSERT_EQ(Poll(keyboard, 256, data), kDiOk);
    EXPECT_EQ(data[0x11], 0x80);
    EXPECT_EQ(data[0x12], 0);

    // A scripted failure (input lost) writes nothing; the next poll is fine.
    // A script for one device waits for that device's poll.
    ScriptGetDeviceState(kDiErrInputLost, mouse);
    // The keyboard poll leaves the mouse's script in place. The mouse's next poll uses it and
    // writes nothing (data[0] stays 0xCC), and the poll after that succeeds again.
    EXPECT_EQ(Poll(keyboard, 256, data), kDiOk);
    std::memset(data, 0xCC, sizeof data);
    EXPECT_EQ(Poll(mouse, 16, data), kDiErrInputLost);
    EXPECT_EQ(data[0], 0xCC);
    EXPECT_EQ(Poll(mouse, 16, data), kDiOk);

    // Unacquired, polls fail again; the 20-byte format then takes 20 bytes.
    EXPECT_EQ(MethodOf<NoArgumentMethod>(mouse, kDevUnacquire)(mouse), kDiOk);
    // Unacquiring alone makes polls fail, even though the mouse format is still set.
    EXPECT_EQ(Poll(mouse, 16, data), kDiErrNotAcquired);
    EXPECT_EQ(Format(mouse, &kDataFormatMouse2), kDiOk);
    EXPECT_EQ(Acquire(mouse), kDiOk);
    // The 20-byte format is DIMOUSESTATE2: 12 bytes of axes followed by eight buttons. Byte 19 is
    // button 7, scripted as 0x80, which the 16-byte format could not reach.
    ASSERT_EQ(Poll(mouse, 20, data), kDiOk);
    EXPECT_EQ(data[19], 0x80);

    const auto records = DirectInputDevices();
    // The mouse record holds the size of the last format set, 20, and shows the device acquired.
    EXPECT_EQ(records[0].dataSize, 20u);
    EXPECT_TRUE(records[0].acquired);
}

TEST_F(WinDirectInput, CooperativeLevelNeedsAWindowAndOneModeOfEach)
{
    const HWND window = CreateTestWindow(nullptr);
    void* directInput = Create(kIidDirectInput8A);
    void* mouse = Device(directInput, kGuidSysMouse);
    // This is the valid baseline: one flag from exclusive/non-exclusive and one from
    // foreground/background.
    const DWORD good = kDisclNonExclusive | kDisclForeground;

    struct Case {
        const char* name;
        HWND window;
        DWORD flags;
        HRESULT result;
    };
    // With valid flags, a null or unknown window gives kEHandle. The flags need exactly one of
    // each pair and no unknown bit. Exclusive background gives kDiErrUnsupported, while
    // kDisclNoWinKey is accepted with exclusive foreground.
    const Case cases[] = {
        {"null window", nullptr, good, kEHandle},
        {"no such window", reinterpret_cast<HWND>(0x00BADBAD), good, kEHandle},
        {"no flags", window, 0, kDiErrInvalidParam},
        {"exclusive and not", window, kDisclExclusive | kDisclNonExclusive | kDisclForeground, kDiErrInvalidParam},
        {"foreground and background", window, kDisclNonExclusive | kDisclForeground | kDisclBackground,
         kDiErrInvalidParam},
        {"unknown flag", window, good | 0x40, kDiErrInvalidParam},
        {"non-exclusive foreground", window, good, kDiOk},
        {"exclusive background", window, kDisclExclusive | kDisclBackground, kDiErrUnsupported},
        {"exclusive foreground without the Windows key", window, kDisclExclusive | kDisclForeground | kDisclNoWinKey,
         kDiOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Cooperate(mouse, c.window, c.flags), c.result);
    }
    // A scripted failure overrides an otherwise valid call. The record keeps the window and flags
    // of the last successful call, the exclusive foreground one without the Windows key.
    ScriptSetCooperativeLevel(E_FAIL);
    EXPECT_EQ(Cooperate(mouse, window, good), E_FAIL);
    const auto record = DirectInputDevices().front();
    EXPECT_EQ(record.window, window);
    EXPECT_EQ(record.cooperativeFlags, kDisclExclusive | kDisclForeground | kDisclNoWinKey)
        << "a failed call changed nothing";
}

TEST_F(WinDirectInput, CallsAreRecordedWithTheirObjectAndArguments)
{
    void* directInput = Create(kIidDirectInput8W);
    void* mouse = Device(directInput, kGuidSysMouseEm2);
    std::uint8_t data[16];
    // The device has no format and is not acquired, so this poll is recorded with
    // kDiErrNotAcquired. The result is checked through the call record rather than here.
    Poll(mouse, sizeof data, data);
    // A new device holds one reference, so AddRef returns 2 and Release brings it back to 1.
    EXPECT_EQ(MethodOf<ReferenceMethod>(mouse, kDevAddRef)(mouse), 2u);
    EXPECT_EQ(MethodOf<ReferenceMethod>(mouse, kDevRelease)(mouse), 1u);
    void* same = nullptr;
    // A device from the W interface answers only the W device IID and gives E_NOINTERFACE for the
    // A IID. The W query returns the same object and adds a reference, back to 2.
    EXPECT_EQ(MethodOf<QueryInterfaceMethod>(mouse, kDevQueryInterface)(mouse, kIidDirectInputDevice8A, &same),
              E_NOINTERFACE);
    EXPECT_EQ(MethodOf<QueryInterfaceMethod>(mouse, kDevQueryInterface)(mouse, kIidDirectInputDevice8W, &same), S_OK);
    EXPECT_EQ(same, mouse);

    const auto calls = DirectInputCalls();
    // The seven records are DirectInput8Create, CreateDevice, GetDeviceState, AddRef, Release and
    // the two QueryInterface calls. calls[3] is AddRef with result 2.
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_STREQ(calls[0].method, "DirectInput8Create");
    EXPECT_TRUE(calls[0].wide);
    EXPECT_EQ(calls[0].arguments[1], kDirectInputVersion);
    EXPECT_STREQ(calls[1].method, "CreateDevice");
    EXPECT_EQ(calls[1].object, directInput);
    EXPECT_EQ(std::memcmp(&calls[1].guid, &kGuidSysMouseEm2, sizeof(GUID)), 0);
    EXPECT_STREQ(calls[2].method, "GetDeviceState");
    EXPECT_EQ(calls[2].slot, kDevGetDeviceState);
    EXPECT_TRUE(calls[2].device);
    EXPECT_EQ(calls[2].object, mouse);
    // A record keeps the arguments after the object pointer as 32-bit words: here the size, then
    // the data address.
    EXPECT_EQ(calls[2].arguments,
              (std::vector<std::uint32_t>{16u, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data))}));
    EXPECT_EQ(calls[2].result, kDiErrNotAcquired);
    EXPECT_EQ(calls[2].threadId, GetCurrentThreadId());
    EXPECT_EQ(calls[3].result, 2);
    EXPECT_EQ(DirectInputDevices().front().references, 2u) << "QueryInterface took a reference";

    // A long-running poll loop is counted, not kept without end.
    for (std::size_t i = calls.size(); i < kKeptDirectInputCalls + 10; ++i)
        Poll(mouse, sizeof data, data);
    // The loop runs from i = 7 up to kKeptDirectInputCalls + 10, making kKeptDirectInputCalls + 3
    // polls. The list stops growing at kKeptDirectInputCalls entries while the count reaches
    // kKeptDirectInputCalls + 10.
    EXPECT_EQ(DirectInputCalls().size(), kKeptDirectInputCalls);
    EXPECT_EQ(DirectInputCallCount(), kKeptDirectInputCalls + 10);
    // Once the list is full, later calls are only counted, so the earliest calls stay in it.
    EXPECT_STREQ(DirectInputCalls().front().method, "DirectInput8Create") << "the first calls are the ones kept";
}

} // namespace
