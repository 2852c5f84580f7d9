// Raw mouse input through the game's own path: its DirectInput8Create import
// entry, the objects' method tables, the window the game gives DirectInput,
// and WM_INPUT records delivered to that window.
#include "freshcoat/input/direct_input_hooks.h"
#include "freshcoat/input/raw_mouse_window.h"
#include "input_test_support.h"
#include "tests/freshcoat/allocation_counting.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace input_test;

// Fixed to the 32-bit range so the bounds match a 32-bit process's LONG.
constexpr LONG kLongMax = std::numeric_limits<std::int32_t>::max();
constexpr LONG kLongMin = std::numeric_limits<std::int32_t>::min();
// WM_SIZE: an ordinary message no part of the input handling looks at.
constexpr UINT kWmSize = 0x0005;

class RawMouseInputTest : public ::testing::Test {
protected:
    void SetUp() override { Start({}); }

    // Restarts with the given switches, installs raw mouse input, clears the logs and sets
    // DirectInput's own mouse state, so any axis without raw motion polls as OwnMouseState.
    void Start(const Switches& switches)
    {
        StartOver(switches);
        InstallRawMouseInput(standin_game::Image());
        for (ProcedureLog& log : procedureLogs)
            log.Clear();
        standin::SetMouseState(OwnMouseState());
    }

    // The game's set-up: a mouse polled with 16-byte states, its cooperative
    // level set on the game window.
    void StartGame()
    {
        window = standin::CreateTestWindow(&GameProcedure<0>);
        mouse = CreatePolledMouse();
        ASSERT_NE(mouse, nullptr);
        ASSERT_EQ(SetCooperativeLevel(mouse, window), standin::kDiOk);
        // A successful cooperative level on the window must have put Freshcoat's procedure on it.
        ASSERT_EQ(standin::WindowProcedure(window), &RawInputWindowProcedure);
    }

    // Set by StartGame; tests that never call it leave both null.
    HWND window = nullptr;
    void* mouse = nullptr;
};

// A raw-input record of any size and type, laid out as a 32-bit process
// receives a mouse record.
std::vector<std::uint8_t> RawRecord(std::size_t size, DWORD type, USHORT flags, LONG x, LONG y)
{
    // Starts from a zeroed RAWINPUT and copies at most size bytes of it; a larger size leaves the
    // remaining bytes zero, and dwSize always carries the requested size even when it does not
    // match the type.
    RAWINPUT record{};
    record.header.dwType = type;
    record.header.dwSize = static_cast<DWORD>(size);
    record.data.mouse.usFlags = flags;
    record.data.mouse.lLastX = x;
    record.data.mouse.lLastY = y;
    std::vector<std::uint8_t> bytes(size);
    std::memcpy(bytes.data(), &record, std::min(size, sizeof record));
    return bytes;
}

TEST_F(RawMouseInputTest, PollTakesTheSummedMotionOfAxesThatMoved)
{
    StartGame();
    // 5 - 2 + 10 = 13 on x and nothing on y.
    for (LONG x : {5, -2, 10})
        standin::DeliverRawMouse(window, x, 0);

    const standin::DIMOUSESTATE first = Poll(mouse);
    EXPECT_EQ(first.lX, 13);
    // Axes without raw motion keep DirectInput's own values, as do the wheel and the buttons.
    EXPECT_EQ(first.lY, OwnMouseState().lY);
    EXPECT_EQ(first.lZ, OwnMouseState().lZ);
    EXPECT_EQ(first.rgbButtons[0], 0x80);

    // The first poll took the sums, so the second sees only DirectInput's own motion.
    const standin::DIMOUSESTATE second = Poll(mouse);
    EXPECT_EQ(second.lX, OwnMouseState().lX);
    EXPECT_EQ(second.lY, OwnMouseState().lY);

    // Both axes, including a negative sum.
    standin::DeliverRawMouse(window, -4, -9);
    standin::DeliverRawMouse(window, 1, 2);
    const standin::DIMOUSESTATE third = Poll(mouse);
    // -4 + 1 = -3 and -9 + 2 = -7.
    EXPECT_EQ(third.lX, -3);
    EXPECT_EQ(third.lY, -7);
    // Every record reached the game procedure: three earlier and two here.
    EXPECT_EQ(procedureLogs[0].wmInput.load(), 5);
}

TEST_F(RawMouseInputTest, RecordsThatAreNotRelativeMouseMotionAddNothing)
{
    struct Case {
        const char* name;
        std::function<LPARAM()> record;
    };
    const Case cases[] = {
        {"absolute motion",
         [] { return reinterpret_cast<LPARAM>(standin::QueueRawMouse(50, 60, MOUSE_MOVE_ABSOLUTE)); }},
        {"absolute with other flags",
         [] { return reinterpret_cast<LPARAM>(standin::QueueRawMouse(50, 60, 0x0003)); }},
        {"keyboard record",
         [] { return reinterpret_cast<LPARAM>(standin::QueueRawKeyboard(VK_SPACE)); }},
        {"HID record typed as mouse, 24 bytes",
         [] { return reinterpret_cast<LPARAM>(standin::QueueRawInput(RawRecord(24, RIM_TYPEMOUSE, 0, 8, 8))); }},
        {"mouse record of 48 bytes",
         [] { return reinterpret_cast<LPARAM>(standin::QueueRawInput(RawRecord(48, RIM_TYPEMOUSE, 0, 8, 8))); }},
        {"40 bytes of another type",
         [] { return reinterpret_cast<LPARAM>(standin::QueueRawInput(RawRecord(40, RIM_TYPEHID, 0, 8, 8))); }},
        {"handle GetRawInputData rejects", [] { return static_cast<LPARAM>(0x5EAD0001); }},
        {"null handle", [] { return static_cast<LPARAM>(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarting per case keeps sums and logs from the previous case out of this one.
        Start({});
        StartGame();
        // Each message still reaches the game procedure once, but adds nothing to either
        // accumulator.
        EXPECT_EQ(standin::DeliverMessage(window, WM_INPUT, 0, c.record()), 0x600D);
        EXPECT_EQ(motionAccumulatorX.load(), 0);
        EXPECT_EQ(motionAccumulatorY.load(), 0);
        const standin::DIMOUSESTATE state = Poll(mouse);
        EXPECT_EQ(state.lX, OwnMouseState().lX);
        EXPECT_EQ(state.lY, OwnMouseState().lY);
        EXPECT_EQ(procedureLogs[0].wmInput.load(), 1);
    }
}

TEST_F(RawMouseInputTest, DeliveredSumsSaturateAtTheThirtyTwoBitBounds)
{
    constexpr std::int64_t kSumMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kSumMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t sumX, sumY;
        LONG deliveredX, deliveredY;
    };
    // 0x80000005 is 6 past the 32-bit maximum and -0x80000006 is 6 past the minimum, so both
    // clamp; the second case sits exactly on the bounds and passes unchanged.
    const Case cases[] = {
        {0x80000005LL, -0x80000006LL, kLongMax, kLongMin},
        {0x7FFFFFFFLL, -0x80000000LL, kLongMax, kLongMin},
        {-0x80000001LL, 0x80000000LL, kLongMin, kLongMax},
        {kSumMax, kSumMin, kLongMax, kLongMin},
    };
    StartGame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sumX);
        motionAccumulatorX.store(c.sumX);
        motionAccumulatorY.store(c.sumY);
        const standin::DIMOUSESTATE state = Poll(mouse);
        EXPECT_EQ(state.lX, c.deliveredX);
        EXPECT_EQ(state.lY, c.deliveredY);
        // The accumulators are cleared even when the value was clamped, so the excess is dropped
        // rather than carried into the next poll.
        EXPECT_EQ(motionAccumulatorX.load(), 0);
        EXPECT_EQ(motionAccumulatorY.load(), 0);
    }

    // Records past the 64-bit range stop at its bounds instead of turning round.
    motionAccumulatorX.store(kSumMax - 1);
    motionAccumulatorY.store(kSumMin + 1);
    standin::DeliverRawMouse(window, kLongMax, kLongMin);
    EXPECT_EQ(motionAccumulatorX.load(), kSumMax);
    EXPECT_EQ(motionAccumulatorY.load(), kSumMin);
    const standin::DIMOUSESTATE state = Poll(mouse);
    EXPECT_EQ(state.lX, kLongMax);
    EXPECT_EQ(state.lY, kLongMin);
}

TEST_F(RawMouseInputTest, PollsThatFailOrAreTooSmallPassThroughAndKeepTheSums)
{
    StartGame();
    struct Case {
        const char* name;
        DWORD size;
        bool nullData;
        HRESULT scripted; // kDiOk: nothing scripted
        HRESULT expected;
    };
    // Too small or null buffers are refused as invalid parameters; scripted errors from
    // DirectInput pass through as they are.
    const Case cases[] = {
        {"8 bytes", 8, false, standin::kDiOk, standin::kDiErrInvalidParam},
        {"null data", 16, true, standin::kDiOk, standin::kDiErrInvalidParam},
        {"input lost", 16, false, standin::kDiErrInputLost, standin::kDiErrInputLost},
        {"not acquired", 16, false, standin::kDiErrNotAcquired, standin::kDiErrNotAcquired},
    };
    standin::DeliverRawMouse(window, 4, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.scripted != standin::kDiOk)
            standin::ScriptGetDeviceState(c.scripted);
        std::uint8_t data[16];
        // The fill pattern reveals any byte written by a failed poll.
        std::memset(data, 0xA5, sizeof data);
        EXPECT_EQ(GetDeviceState(mouse, c.size, c.nullData ? nullptr : data), c.expected);
        for (std::uint8_t byte : data)
            EXPECT_EQ(byte, 0xA5);
        // No failed poll takes the sums, so the later good poll still reports 4,6.
        EXPECT_EQ(motionAccumulatorX.load(), 4);
        EXPECT_EQ(motionAccumulatorY.load(), 6);
    }
    const standin::DIMOUSESTATE state = Poll(mouse);
    EXPECT_EQ(state.lX, 4);
    EXPECT_EQ(state.lY, 6);
}

TEST_F(RawMouseInputTest, ReplacementsWithoutAPreviousMethodFailWithoutCallingAnything)
{
    StartGame();
    void* directInput = CreateDirectInput(standin::kIidDirectInput8A);
    void* keyboard = CreateDevice(CreateDirectInput(standin::kIidDirectInput8W), standin::kGuidSysKeyboard);
    ASSERT_NE(keyboard, nullptr);
    // Drops the saved previous methods, and the call log is emptied so the final check shows no
    // call reached DirectInput.
    ForgetInputHooks();
    standin::ClearDirectInputCalls();

    // The output must stay exactly as set when creation fails.
    void* out = reinterpret_cast<void*>(0x0BADF00D);
    EXPECT_EQ(DirectInput8CreateHook(nullptr, standin::kDirectInputVersion,
                                     &standin::kIidDirectInput8A, &out, nullptr),
              E_FAIL);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x0BADF00D));
    // A mouse whose table's record is gone, and the W keyboard whose table
    // was never redirected.
    for (void* device : {mouse, keyboard}) {
        standin::DIMOUSESTATE state{};
        EXPECT_EQ(GetDeviceStateHook(device, sizeof state, &state), E_FAIL);
        EXPECT_EQ(SetCooperativeLevelHook(device, window, standin::kDisclNonExclusive | standin::kDisclForeground),
                  E_FAIL);
    }
    void* device = nullptr;
    EXPECT_EQ(CreateDeviceHook(directInput, &standin::kGuidSysMouse, &device, nullptr), E_FAIL);
    EXPECT_EQ(CreateDeviceHook(nullptr, &standin::kGuidSysMouse, &device, nullptr), E_FAIL);
    // A null device fails as well, and device stays null through every failed call.
    EXPECT_EQ(GetDeviceStateHook(nullptr, 16, &device), E_FAIL);
    EXPECT_EQ(device, nullptr);
    EXPECT_TRUE(standin::DirectInputCalls().empty());
}

TEST_F(RawMouseInputTest, OnlyInterfaceAndMouseIdentifiersAreHooked)
{
    using standin::DirectInputTable;
    struct Case {
        const GUID* device;
        bool wide;
        bool hooked;
    };
    const Case cases[] = {
        {&standin::kGuidSysMouse, false, true},     {&standin::kGuidSysMouse, true, true},
        {&standin::kGuidSysMouseEm, false, true},   {&standin::kGuidSysMouseEm2, true, true},
        {&standin::kGuidSysKeyboard, false, false}, {&standin::kGuidSysKeyboard, true, false},
    };
    for (const Case& c : cases) {
        // The identifier's first field and the width name the case in the trace.
        SCOPED_TRACE(std::to_string(c.device->Data1) + (c.wide ? " W" : " A"));
        Start({});
        const DirectInputTable interfaces =
            c.wide ? DirectInputTable::DirectInput8W : DirectInputTable::DirectInput8A;
        const DirectInputTable devices = c.wide ? DirectInputTable::Device8W : DirectInputTable::Device8A;
        void* directInput = CreateDirectInput(c.wide ? standin::kIidDirectInput8W : standin::kIidDirectInput8A);
        // The interface table's CreateDevice is hooked as soon as the object is created, and the
        // saved method is the original.
        EXPECT_EQ(standin::DirectInputMethodTable(interfaces)[standin::kDi8CreateDevice],
                  reinterpret_cast<void*>(&CreateDeviceHook));
        EXPECT_EQ(PreviousCreateDevice(directInput),
                  standin::OriginalDirectInputMethod(interfaces, standin::kDi8CreateDevice));

        void* device = CreateDevice(directInput, *c.device);
        ASSERT_NE(device, nullptr);
        void* const* table = standin::DirectInputMethodTable(devices);
        // The device table's methods are hooked only for mouse identifiers.
        EXPECT_EQ(table[standin::kDevGetDeviceState] == reinterpret_cast<void*>(&GetDeviceStateHook), c.hooked);
        EXPECT_EQ(table[standin::kDevSetCooperativeLevel] == reinterpret_cast<void*>(&SetCooperativeLevelHook),
                  c.hooked);
        if (c.hooked) {
            EXPECT_EQ(PreviousGetDeviceState(device),
                      standin::OriginalDirectInputMethod(devices, standin::kDevGetDeviceState));
            EXPECT_EQ(PreviousSetCooperativeLevel(device),
                      standin::OriginalDirectInputMethod(devices, standin::kDevSetCooperativeLevel));
        }
        // The other width's tables stay as they were.
        const DirectInputTable otherDevices = c.wide ? DirectInputTable::Device8A : DirectInputTable::Device8W;
        // Hooking one width's device table leaves the other width's GetDeviceState original.
        EXPECT_EQ(standin::DirectInputMethodTable(otherDevices)[standin::kDevGetDeviceState],
                  standin::OriginalDirectInputMethod(otherDevices, standin::kDevGetDeviceState));
    }
}

TEST_F(RawMouseInputTest, AnsiAndUnicodeObjectsEachReachTheirOwnTablesMethods)
{
    // A and W objects and their mice are created in interleaved order so that any mix-up between
    // widths would show.
    void* ansi = CreateDirectInput(standin::kIidDirectInput8A);
    void* wide = CreateDirectInput(standin::kIidDirectInput8W);
    void* wideMouse = CreateDevice(wide, standin::kGuidSysMouse);
    void* ansiMouse = CreateDevice(ansi, standin::kGuidSysMouse);
    ASSERT_NE(wideMouse, nullptr);
    ASSERT_NE(ansiMouse, nullptr);
    const HWND gameWindow = standin::CreateTestWindow(&GameProcedure<0>);
    PrepareForPolling(ansiMouse, standin::kDataFormatMouse);
    PrepareForPolling(wideMouse, standin::kDataFormatMouse2);
    ASSERT_EQ(SetCooperativeLevel(wideMouse, gameWindow), standin::kDiOk);
    ASSERT_EQ(SetCooperativeLevel(ansiMouse, gameWindow), standin::kDiOk);
    standin::DeliverRawMouse(gameWindow, 2, 3);
    standin::DIMOUSESTATE2 wideState{};
    EXPECT_EQ(GetDeviceState(wideMouse, sizeof wideState, &wideState), standin::kDiOk);
    EXPECT_EQ(wideState.lX, 2);
    Poll(ansiMouse);

    int checked = 0;
    // Six calls are checked: two creations, two cooperative levels and two state reads, each
    // recorded with the width of the table it used.
    for (const standin::DirectInputCall& call : standin::DirectInputCalls()) {
        if (!call.device && call.slot == standin::kDi8CreateDevice) {
            // A creation call is wide exactly when it was made on the W object.
            EXPECT_EQ(call.wide, call.object == wide) << call.method;
            ++checked;
        }
        if (call.device && (call.slot == standin::kDevGetDeviceState ||
                            call.slot == standin::kDevSetCooperativeLevel)) {
            EXPECT_EQ(call.wide, call.object == wideMouse) << call.method;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 6);
}

TEST_F(RawMouseInputTest, KeyboardSharingTheMouseTableKeepsItsBytesAndWindow)
{
    StartGame();
    // A keyboard from an A object: its device table slot already holds the hook, so the hook must
    // tell keyboard from mouse.
    void* keyboard = CreateDevice(CreateDirectInput(standin::kIidDirectInput8A), standin::kGuidSysKeyboard);
    ASSERT_NE(keyboard, nullptr);
    ASSERT_EQ(standin::MethodAt(keyboard, standin::kDevGetDeviceState),
              reinterpret_cast<void*>(&GetDeviceStateHook));
    PrepareForPolling(keyboard, standin::kDataFormatKeyboard);
    std::array<BYTE, 256> keys{};
    // Two keys held, so the whole 256-byte state must come through unchanged.
    keys[0] = 0x80;
    keys[5] = 0x80;
    standin::SetKeyboardState(keys);
    const HWND otherWindow = standin::CreateTestWindow(&GameProcedure<1>);
    // The keyboard's cooperative level on another window must not subclass that window.
    ASSERT_EQ(SetCooperativeLevel(keyboard, otherWindow), standin::kDiOk);
    EXPECT_EQ(standin::WindowProcedure(otherWindow), &GameProcedure<1>);

    standin::DeliverRawMouse(window, 300, -200);
    std::array<BYTE, 256> polled{};
    EXPECT_EQ(GetDeviceState(keyboard, 256, polled.data()), standin::kDiOk);
    EXPECT_EQ(polled, keys);
    const standin::DIMOUSESTATE state = Poll(mouse);
    // Motion delivered to the mouse's window still reaches the mouse poll, not the keyboard.
    EXPECT_EQ(state.lX, 300);
    EXPECT_EQ(state.lY, -200);
}

// Lines composed whatever LogInputHooks says, and those it gates.
std::vector<std::string> InstalledLines()
{
    std::vector<std::string> lines;
    for (const std::string& line : standin::MessageLines()) {
        // rfind with position 0 is a prefix test; the second test matches any failure line.
        if (line.rfind("Installed raw mouse", 0) == 0 || line.find("failed, gle=") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

std::string HwndText(HWND window)
{
    char text[16];
    // The handle as lowercase hex without leading zeros; 16 characters hold any 32-bit value.
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(window)));
    return std::string("Installed raw mouse WM_INPUT hook on hwnd=0x") + text;
}

TEST_F(RawMouseInputTest, MovingToAnotherWindowGivesTheFirstItsProcedureBack)
{
    StartGame();
    const HWND second = standin::CreateTestWindow(&GameProcedure<1>);
    ASSERT_EQ(SetCooperativeLevel(mouse, second), standin::kDiOk);
    // Moving to a second window restores the first window's game procedure and forgets what it
    // replaced.
    EXPECT_EQ(standin::WindowProcedure(window), &GameProcedure<0>);
    EXPECT_EQ(standin::WindowProcedure(second), &RawInputWindowProcedure);
    EXPECT_EQ(ReplacedWindowProcedure(window), nullptr);
    EXPECT_EQ(ReplacedWindowProcedure(second), &GameProcedure<1>);
    ASSERT_FALSE(standin::RegisteredRawInputDevices().empty());
    // The latest raw-input registration targets the second window with no flags.
    const RAWINPUTDEVICE registered = standin::RegisteredRawInputDevices().back();
    EXPECT_EQ(registered.usUsagePage, 0x01);
    EXPECT_EQ(registered.usUsage, 0x02);
    EXPECT_EQ(registered.dwFlags, 0u);
    EXPECT_EQ(registered.hwndTarget, second);

    // The same window again changes nothing.
    const std::size_t registrations = standin::RegisteredRawInputDevices().size();
    ASSERT_EQ(SetCooperativeLevel(mouse, second), standin::kDiOk);
    EXPECT_EQ(standin::RegisteredRawInputDevices().size(), registrations);
    EXPECT_EQ(standin::WindowProcedure(second), &RawInputWindowProcedure);
    // One installation line for each window and none for the repeated call.
    EXPECT_EQ(InstalledLines(), (std::vector<std::string>{HwndText(window), HwndText(second)}));

    standin::DeliverRawMouse(second, 9, 0);
    EXPECT_EQ(procedureLogs[1].wmInput.load(), 1);
    // Records for the second window never enter the first window's procedure.
    EXPECT_EQ(procedureLogs[0].calls.load(), 0);
    EXPECT_EQ(Poll(mouse).lX, 9);
}

// Another program subclasses the game window on top of Freshcoat.
WNDPROC intruderNext = nullptr;
// Forwards every message to the procedure that was on the window before it.
LRESULT CALLBACK IntruderProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return CallWindowProcW(intruderNext, window, message, wParam, lParam);
}

TEST_F(RawMouseInputTest, AWindowWhoseProcedureCannotGoBackKeepsItsOwnUntilDestroyed)
{
    StartGame();
    // SetWindowLongW returns the old procedure as LONG; going through ULONG and uintptr_t turns it
    // back into a pointer without sign extension.
    intruderNext = reinterpret_cast<WNDPROC>(static_cast<std::uintptr_t>(
        static_cast<ULONG>(SetWindowLongW(window, GWL_WNDPROC,
                                          static_cast<LONG>(reinterpret_cast<std::uintptr_t>(&IntruderProcedure))))));
    // What the intruder covered is Freshcoat's procedure.
    ASSERT_EQ(intruderNext, &RawInputWindowProcedure);
    const HWND second = standin::CreateTestWindow(&GameProcedure<1>);
    ASSERT_EQ(SetCooperativeLevel(mouse, second), standin::kDiOk);
    // With the intruder on top, the first window keeps the intruder instead of getting its game
    // procedure back.
    EXPECT_EQ(standin::WindowProcedure(window), &IntruderProcedure);

    // The first window's messages still end at its own procedure.
    EXPECT_EQ(standin::DeliverMessage(window, kWmSize, 0, 0), 0x600D);
    EXPECT_EQ(procedureLogs[0].calls.load(), 1);
    EXPECT_EQ(procedureLogs[1].calls.load(), 0);

    // Back to the first window: it is not subclassed a second time.
    ASSERT_EQ(SetCooperativeLevel(mouse, window), standin::kDiOk);
    // Returning does not subclass again; the second window gets its game procedure back.
    EXPECT_EQ(standin::WindowProcedure(window), &IntruderProcedure);
    EXPECT_EQ(standin::WindowProcedure(second), &GameProcedure<1>);
    EXPECT_EQ(standin::DeliverMessage(window, kWmSize, 0, 0), 0x600D);
    EXPECT_EQ(procedureLogs[0].calls.load(), 2);
    standin::DeliverRawMouse(window, 1, 1);
    EXPECT_EQ(Poll(mouse).lX, 1);
    {
        // subclassedWindow is read under the input lock.
        ExclusiveLock lock(inputLock);
        EXPECT_EQ(subclassedWindow, window);
    }

    standin::DeliverMessage(window, WM_NCDESTROY, 0, 0);
    // WM_NCDESTROY forgets the window's entry and clears subclassedWindow.
    EXPECT_EQ(ReplacedWindowProcedure(window), nullptr);
    ExclusiveLock lock(inputLock);
    EXPECT_EQ(subclassedWindow, nullptr);
}

TEST_F(RawMouseInputTest, AWindowPastTheListsCapacityChangesNothingUntilAPlaceIsFree)
{
    StartGame();
    // Set directly because each SetWindowLongW below drops its return value.
    intruderNext = &RawInputWindowProcedure;
    std::vector<HWND> listed{window};
    // Each round covers the current last window with the intruder so it cannot be restored and
    // stays listed, then moves the mouse to a new window, until kSubclassCapacity windows are
    // listed.
    while (listed.size() < kSubclassCapacity) {
        // Covered by another program, the window stays listed when the game moves on.
        SetWindowLongW(listed.back(), GWL_WNDPROC,
                       static_cast<LONG>(reinterpret_cast<std::uintptr_t>(&IntruderProcedure)));
        listed.push_back(standin::CreateTestWindow(&GameProcedure<1>));
        ASSERT_EQ(SetCooperativeLevel(mouse, listed.back()), standin::kDiOk);
    }
    const std::size_t registrations = standin::RegisteredRawInputDevices().size();
    const std::vector<std::string> lines = InstalledLines();

    const HWND refused = standin::CreateTestWindow(&GameProcedure<2>);
    // A window past capacity still gets success, but no procedure, registration or line, and the
    // last listed window stays subclassed.
    EXPECT_EQ(SetCooperativeLevel(mouse, refused), standin::kDiOk);
    EXPECT_EQ(standin::WindowProcedure(refused), &GameProcedure<2>);
    EXPECT_EQ(standin::WindowProcedure(listed.back()), &RawInputWindowProcedure);
    EXPECT_EQ(standin::RegisteredRawInputDevices().size(), registrations);
    EXPECT_EQ(InstalledLines(), lines);
    {
        ExclusiveLock lock(inputLock);
        EXPECT_EQ(subclassedWindow, listed.back());
    }

    // The first window's destruction frees its place.
    standin::DeliverMessage(listed.front(), WM_NCDESTROY, 0, 0);
    ASSERT_EQ(SetCooperativeLevel(mouse, refused), standin::kDiOk);
    EXPECT_EQ(standin::WindowProcedure(refused), &RawInputWindowProcedure);
    EXPECT_EQ(standin::WindowProcedure(listed.back()), &GameProcedure<1>);
}

TEST_F(RawMouseInputTest, DestroyingTheWindowEndsTheSubclassAndItsClip)
{
    StartGame();
    {
        ExclusiveLock lock(inputLock);
        // All three clip flags set under the lock before the destruction.
        clipState.captured = true;
        clipState.restorePending = true;
        clipState.released = true;
    }
    // WM_NCDESTROY is still passed on to the game procedure.
    EXPECT_EQ(standin::DeliverMessage(window, WM_NCDESTROY, 0, 0), 0x600D);
    EXPECT_EQ(procedureLogs[0].lastMessage.load(), static_cast<UINT>(WM_NCDESTROY));
    EXPECT_EQ(ReplacedWindowProcedure(window), nullptr);
    {
        ExclusiveLock lock(inputLock);
        EXPECT_EQ(subclassedWindow, nullptr);
        // Destruction clears capture and a pending restore but leaves released set.
        EXPECT_FALSE(clipState.captured);
        EXPECT_FALSE(clipState.restorePending);
        EXPECT_TRUE(clipState.released);
    }
    // A new game window is subclassed as the first was.
    const HWND next = standin::CreateTestWindow(&GameProcedure<1>);
    ASSERT_EQ(SetCooperativeLevel(mouse, next), standin::kDiOk);
    EXPECT_EQ(standin::WindowProcedure(next), &RawInputWindowProcedure);
    standin::DeliverRawMouse(next, -6, 0);
    EXPECT_EQ(Poll(mouse).lX, -6);
}

TEST_F(RawMouseInputTest, RawInputOffHooksNothing)
{
    // With raw input switched off no table entry or window is touched.
    Start(Switches().RawInput(false));
    void* directInput = CreateDirectInput(standin::kIidDirectInput8A);
    EXPECT_EQ(standin::MethodAt(directInput, standin::kDi8CreateDevice),
              standin::OriginalDirectInputMethod(standin::DirectInputTable::DirectInput8A, standin::kDi8CreateDevice));
    void* device = CreateDevice(directInput, standin::kGuidSysMouse);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(standin::MethodAt(device, standin::kDevGetDeviceState),
              standin::OriginalDirectInputMethod(standin::DirectInputTable::Device8A, standin::kDevGetDeviceState));
    const HWND gameWindow = standin::CreateTestWindow(&GameProcedure<0>);
    EXPECT_FALSE(InstallWindowHook(gameWindow));
    EXPECT_EQ(standin::WindowProcedure(gameWindow), &GameProcedure<0>);
    EXPECT_TRUE(standin::RegisteredRawInputDevices().empty());
}

TEST_F(RawMouseInputTest, CreationThatSucceedsWithoutAnObjectHooksNothing)
{
    // DirectInput8Create is scripted to succeed without giving an object.
    standin::ScriptDirectInput8Create(standin::kDiOk, true);
    // A non-null value, so the test sees the output overwritten with null.
    void* directInput = reinterpret_cast<void*>(1);
    EXPECT_EQ(GameDirectInput8Create()(nullptr, standin::kDirectInputVersion, &standin::kIidDirectInput8A,
                                       &directInput, nullptr),
              standin::kDiOk);
    EXPECT_EQ(directInput, nullptr);
    // A null output pointer must not report success.
    EXPECT_NE(GameDirectInput8Create()(nullptr, standin::kDirectInputVersion, &standin::kIidDirectInput8A,
                                       nullptr, nullptr),
              standin::kDiOk);

    directInput = CreateDirectInput(standin::kIidDirectInput8A);
    // The same for CreateDevice: success without a device leaves the device table unhooked.
    standin::ScriptCreateDevice(standin::kDiOk, true);
    void* device = reinterpret_cast<void*>(1);
    EXPECT_EQ(CreateDevice(directInput, standin::kGuidSysMouse, &device), standin::kDiOk);
    EXPECT_EQ(device, nullptr);
    EXPECT_NE(CreateDevice(directInput, standin::kGuidSysMouse, nullptr), standin::kDiOk);
    EXPECT_EQ(standin::DirectInputMethodTable(standin::DirectInputTable::Device8A)[standin::kDevGetDeviceState],
              standin::OriginalDirectInputMethod(standin::DirectInputTable::Device8A, standin::kDevGetDeviceState));
    // A failed creation hooks nothing either.
    standin::ScriptCreateDevice(standin::kDiErrDeviceNotReg);
    EXPECT_EQ(CreateDevice(directInput, standin::kGuidSysMouse, &device), standin::kDiErrDeviceNotReg);
    EXPECT_EQ(standin::DirectInputMethodTable(standin::DirectInputTable::Device8A)[standin::kDevGetDeviceState],
              standin::OriginalDirectInputMethod(standin::DirectInputTable::Device8A, standin::kDevGetDeviceState));
}

TEST_F(RawMouseInputTest, AWindowThatCannotBeSubclassedOrRegisteredKeepsItsProcedure)
{
    constexpr DWORD kAccessDenied = 5;
    constexpr DWORD kInvalidParameter = 87;
    struct Case {
        const char* name;
        bool failSubclass;
        bool log;
        const char* line; // null: none
    };
    const Case cases[] = {
        {"subclass, logged", true, true, "SetWindowLongPtrW(GWLP_WNDPROC) failed, gle=5"},
        {"subclass, quiet", true, false, nullptr},
        {"registration, logged", false, true, "RegisterRawInputDevices failed, gle=87"},
        {"registration, quiet", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Logging on or off decides only whether the failure line appears.
        Start(Switches().Log(c.log));
        void* device = CreatePolledMouse();
        const HWND gameWindow = standin::CreateTestWindow(&GameProcedure<0>);
        if (c.failSubclass)
            standin::FailNextSetWindowLong(kAccessDenied);
        else
            standin::FailNextRegisterRawInputDevices(kInvalidParameter);
        EXPECT_EQ(SetCooperativeLevel(device, gameWindow), standin::kDiOk);
        EXPECT_EQ(standin::WindowProcedure(gameWindow), &GameProcedure<0>);
        EXPECT_EQ(ReplacedWindowProcedure(gameWindow), nullptr);
        EXPECT_EQ(InstalledLines(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
        {
            ExclusiveLock lock(inputLock);
            EXPECT_EQ(subclassedWindow, nullptr);
        }
        // DirectInput's own motion, as no WM_INPUT reaches Freshcoat.
        standin::DeliverRawMouse(gameWindow, 50, 50);
        // No WM_INPUT reaches Freshcoat, so the poll reports DirectInput's own motion.
        EXPECT_EQ(Poll(device).lX, OwnMouseState().lX);
        // The next attempt succeeds.
        EXPECT_EQ(SetCooperativeLevel(device, gameWindow), standin::kDiOk);
        EXPECT_EQ(standin::WindowProcedure(gameWindow), &RawInputWindowProcedure);
    }
}

// A process that started over finds Freshcoat's procedure already on the
// window: what it replaces there is its own, so nothing is known to give back.
TEST_F(RawMouseInputTest, AWindowAlreadyCarryingFreshcoatsProcedureNeverGetsANullOne)
{
    constexpr DWORD kInvalidParameter = 87;
    for (bool registrationFails : {false, true}) {
        SCOPED_TRACE(registrationFails);
        Start({});
        const HWND carrying = standin::CreateTestWindow(&GameProcedure<0>);
        // Installs, then forgets, so Freshcoat's procedure sits on the window with nothing
        // recorded beneath it.
        ASSERT_TRUE(InstallWindowHook(carrying));
        ForgetInputHooks();
        if (registrationFails)
            standin::FailNextRegisterRawInputDevices(kInvalidParameter);
        // Installation succeeds unless registration fails, and the window's procedure is
        // Freshcoat's either way.
        EXPECT_EQ(InstallWindowHook(carrying), !registrationFails);
        EXPECT_EQ(standin::WindowProcedure(carrying), &RawInputWindowProcedure);

        const HWND next = standin::CreateTestWindow(&GameProcedure<1>);
        // Installing on another window must not hand the carrying window a null procedure.
        ASSERT_TRUE(InstallWindowHook(next));
        EXPECT_EQ(standin::WindowProcedure(carrying), &RawInputWindowProcedure);
        // Its messages still get the default answer, once, without a loop.
        const std::size_t defaults = standin::DefWindowProcCalls().size();
        standin::DeliverMessage(carrying, kWmSize, 0, 0);
        // Exactly one default-procedure call and no game procedure call shows the message ended
        // without looping back into Freshcoat.
        EXPECT_EQ(standin::DefWindowProcCalls().size(), defaults + 1);
        EXPECT_EQ(procedureLogs[1].calls.load(), 0);
    }
}

TEST_F(RawMouseInputTest, BadArgumentsFromTheGameChangeNothing)
{
    StartGame();
    const std::size_t registrations = standin::RegisteredRawInputDevices().size();
    // A null window is refused without a new registration.
    EXPECT_EQ(SetCooperativeLevel(mouse, nullptr), standin::kEHandle);
    EXPECT_FALSE(InstallWindowHook(nullptr));
    void* out = nullptr;
    void* directInput = CreateDirectInput(standin::kIidDirectInput8A);
    // No identifier at all: passed on, nothing hooked.
    EXPECT_EQ(CreateDeviceHook(directInput, nullptr, &out, nullptr), standin::kDiErrInvalidParam);
    // Null state data is refused as an invalid parameter.
    EXPECT_EQ(GetDeviceStateHook(mouse, 16, nullptr), standin::kDiErrInvalidParam);
    EXPECT_EQ(standin::RegisteredRawInputDevices().size(), registrations);
    ExclusiveLock lock(inputLock);
    // The game window's subclass is unchanged by all of this.
    EXPECT_EQ(subclassedWindow, window);
}

TEST_F(RawMouseInputTest, MessagesForWindowsNotListedGoToTheDefaultProcedure)
{
    StartGame();
    {
        ExclusiveLock lock(inputLock);
        clipState.captured = true;
    }
    const HWND stranger = standin::CreateTestWindow(&GameProcedure<1>);
    // Messages for a window never listed, and for a null window, including WM_NCDESTROY, each go
    // to the default procedure and return 0.
    for (HWND other : {stranger, static_cast<HWND>(nullptr)}) {
        for (UINT message : {kWmSize, static_cast<UINT>(WM_NCDESTROY)})
            EXPECT_EQ(RawInputWindowProcedure(other, message, 0, 0), 0);
    }
    const std::vector<standin::WindowMessage> defaults = standin::DefWindowProcCalls();
    // Four calls: two messages for each of the two windows, the stranger's first.
    ASSERT_EQ(defaults.size(), 4u);
    EXPECT_EQ(defaults[0].window, stranger);
    EXPECT_EQ(procedureLogs[0].calls.load(), 0);
    EXPECT_EQ(procedureLogs[1].calls.load(), 0);
    // The game window's subclass and clip are untouched.
    ExclusiveLock lock(inputLock);
    EXPECT_EQ(subclassedWindow, window);
    // The stranger's WM_NCDESTROY leaves the game window's clip capture in place.
    EXPECT_TRUE(clipState.captured);
}

TEST_F(RawMouseInputTest, MotionAndPollsDoNotAllocateWithLoggingOff)
{
    StartGame();
    // Records are queued before counting starts, so their own allocations fall outside the count.
    std::vector<HRAWINPUT> records;
    for (int i = 0; i < 64; ++i)
        records.push_back(standin::QueueRawMouse(i, -i));
    const int allocations = freshcoat_test::AllocationsDuring([&] {
        for (HRAWINPUT record : records) {
            standin::DeliverMessage(window, WM_INPUT, 0, reinterpret_cast<LPARAM>(record));
            Poll(mouse);
        }
    });
    // 64 deliveries and polls with logging off must not allocate at all.
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(procedureLogs[0].wmInput.load(), 64);
}

} // namespace
