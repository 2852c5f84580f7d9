// Freshcoat's input hooks in the game-shaped host, on Wine's real windows,
// DirectInput 8, raw input, cursor and system settings: the game opens its
// window, starts DirectInput, polls it and clips the cursor through its own
// import entries and call sites, and the check looks at what the system
// then holds.
//
// Wine's DirectInput 8 takes the process's raw mouse input over for a
// window of its own when a mouse is acquired. So the raw-input checks run
// first on DirectInput objects the check drives itself, up to the poll,
// and the game's own start-up and frame step (which acquire at once) after.

#define DIRECTINPUT_VERSION 0x0800

#include "testbed/game/game_input.h"
#include "testbed/game/image_layout_table.h"
#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_freshcoat.h"
#include "testbed/lane/lane_game_window.h"
#include "testbed/lane/lane_report.h"

#include <windows.h>

#include <dinput.h>

#include <cstring>
#include <string>
#include <vector>

namespace lane {
namespace {

using standin_game::GameWindowMessages;

// Delivers this thread's messages until `done` or `timeoutMs` has passed.
template <typename Done>
bool PumpUntil(Done done, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (done()) return true;
        if (GetTickCount() - start > timeoutMs) return false;
        Sleep(10);
    }
}

void Pump(DWORD ms)
{
    PumpUntil([] { return false; }, ms);
}

void* MethodSlot(void* object, int slot)
{
    return object ? (*reinterpret_cast<void***>(object))[slot] : nullptr;
}

bool InFreshcoat(HMODULE freshcoat, const void* address)
{
    return address != nullptr && ModuleAt(reinterpret_cast<std::uintptr_t>(address)) == freshcoat;
}

std::string Result(HRESULT result)
{
    return Hex(static_cast<std::uint32_t>(result));
}

std::string Text(const RECT& rect)
{
    return "(" + std::to_string(rect.left) + "," + std::to_string(rect.top) + ")-(" + std::to_string(rect.right) + "," +
           std::to_string(rect.bottom) + ")";
}

RECT Clip()
{
    RECT rect{};
    GetClipCursor(&rect);
    return rect;
}

RECT VirtualScreen()
{
    const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    return {left, top, left + GetSystemMetrics(SM_CXVIRTUALSCREEN), top + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

// The window raw mouse input (generic desktop page 1, usage 2) goes to;
// `registered` false when none is registered.
HWND RawMouseTarget(bool* registered)
{
    UINT count = 0;
    *registered = false;
    GetRegisteredRawInputDevices(nullptr, &count, sizeof(RAWINPUTDEVICE));
    std::vector<RAWINPUTDEVICE> devices(count);
    if (count == 0 || GetRegisteredRawInputDevices(devices.data(), &count, sizeof(RAWINPUTDEVICE)) == static_cast<UINT>(-1))
        return nullptr;
    for (const RAWINPUTDEVICE& device : devices)
        if (device.usUsagePage == 1 && device.usUsage == 2) {
            *registered = true;
            return device.hwndTarget;
        }
    return nullptr;
}

std::string Window(HWND window, HWND game)
{
    if (window == game) return "the game window";
    return window ? "another window (" + Hex(reinterpret_cast<std::uintptr_t>(window)) + ")" : "no window";
}

std::string Motion(LONG x, LONG y)
{
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

// Injects relative motion; how many WM_INPUT messages the game window got
// for it.
int InjectMotion(LONG dx, LONG dy)
{
    INPUT move{};
    move.type = INPUT_MOUSE;
    move.mi.dx = dx;
    move.mi.dy = dy;
    move.mi.dwFlags = MOUSEEVENTF_MOVE;
    const int before = RawMotionSeen().messages;
    if (SendInput(1, &move, sizeof move) != 1) return 0;
    PumpUntil([&] { return RawMotionSeen().messages > before; }, 5000);
    // Every record the system sends for the one motion.
    Pump(200);
    return RawMotionSeen().messages - before;
}

struct Devices {
    IDirectInput8W* input = nullptr;
    IDirectInputDevice8W* mouse = nullptr;
    IDirectInputDevice8W* keyboard = nullptr;
    ~Devices()
    {
        for (IDirectInputDevice8W* device : {mouse, keyboard})
            if (device) {
                device->Unacquire();
                device->Release();
            }
        if (input) input->Release();
    }
};

// DirectInput as the game starts it, through the DINPUT8 import entry, up
// to the cooperative level on the game window: Freshcoat's hooks on the way.
bool StartDirectInput(HMODULE freshcoat, HWND window, Devices* devices)
{
    using Create = HRESULT(WINAPI*)(HINSTANCE, DWORD, REFIID, LPVOID*, LPUNKNOWN);
    const std::uintptr_t entry = standin_game::layout::EntryAddress("DINPUT8.dll", "DirectInput8Create");
    const auto create = *reinterpret_cast<const Create*>(entry);
    const HRESULT created = create(GetModuleHandleW(nullptr), DIRECTINPUT_VERSION, IID_IDirectInput8W,
                                   reinterpret_cast<void**>(&devices->input), nullptr);
    Check("Freshcoat", "DirectInput8Create through the host's import gives an object whose CreateDevice leads into Freshcoat",
          created == DI_OK && InFreshcoat(freshcoat, MethodSlot(devices->input, 3)),
          "result " + Result(created) + ", CreateDevice at " +
              Hex(reinterpret_cast<std::uintptr_t>(MethodSlot(devices->input, 3))));
    if (created != DI_OK || devices->input == nullptr) return false;
    const HRESULT mouse = devices->input->CreateDevice(GUID_SysMouse, &devices->mouse, nullptr);
    Check("Freshcoat", "the system mouse's GetDeviceState and SetCooperativeLevel lead into Freshcoat",
          mouse == DI_OK && InFreshcoat(freshcoat, MethodSlot(devices->mouse, 9)) &&
              InFreshcoat(freshcoat, MethodSlot(devices->mouse, 13)),
          "result " + Result(mouse));
    const HRESULT keyboard = devices->input->CreateDevice(GUID_SysKeyboard, &devices->keyboard, nullptr);
    if (mouse != DI_OK || keyboard != DI_OK) return false;
    Note("Freshcoat", std::string("Wine's keyboard and mouse devices ") +
                          (MethodSlot(devices->mouse, 9) == MethodSlot(devices->keyboard, 9) ? "share" : "do not share") +
                          " one method table");
    devices->mouse->SetDataFormat(&c_dfDIMouse);
    devices->keyboard->SetDataFormat(&c_dfDIKeyboard);
    // In the background too, so a poll never depends on the display's focus.
    const HRESULT level = devices->mouse->SetCooperativeLevel(window, DISCL_NONEXCLUSIVE | DISCL_BACKGROUND);
    const void* procedure = reinterpret_cast<const void*>(GetWindowLongW(window, GWL_WNDPROC));
    Check("Freshcoat", "the mouse's cooperative level on the game window subclasses it: its procedure lies in Freshcoat",
          level == DI_OK && InFreshcoat(freshcoat, procedure),
          "result " + Result(level) + ", procedure at " + Hex(reinterpret_cast<std::uintptr_t>(procedure)));
    bool registered = false;
    const HWND target = RawMouseTarget(&registered);
    Check("Freshcoat", "raw mouse input (page 1, usage 2) is registered for the game window", registered && target == window,
          registered ? "it goes to " + Window(target, window) : "none is registered");
    // The keyboard's cooperative level runs through the same method: the
    // window must not be subclassed a second time over Freshcoat's own.
    devices->keyboard->SetCooperativeLevel(window, DISCL_NONEXCLUSIVE | DISCL_BACKGROUND);
    return level == DI_OK;
}

// Motion the system injects reaches the mouse's poll as the sums of the raw
// records; a keyboard poll in between, through the same methods, takes none
// of it.
void CheckRawMotion(HWND window, Devices* devices)
{
    constexpr LPARAM kRejectedHandle = 0x0BADF00D;
    SendMessageW(window, WM_INPUT, RIM_INPUT, kRejectedHandle);
    int reached = 0;
    for (const standin_game::GameWindowMessage& message : GameWindowMessages())
        reached += message.message == WM_INPUT && message.lParam == kRejectedHandle;
    Check("Freshcoat", "a WM_INPUT whose handle the system rejects reaches the game's procedure once", reached == 1,
          std::to_string(reached) + " times");

    ForgetRawMotion();
    const int records = InjectMotion(7, -3);
    const RawMotion sent = RawMotionSeen();
    Check("Freshcoat", "injected motion (7, -3) arrives as WM_INPUT at the game window, its records moving the mouse",
          records > 0 && (sent.x != 0 || sent.y != 0), std::to_string(records) + " WM_INPUT message(s)");
    Note("Freshcoat", "injected motion (7, -3) came as " + std::to_string(records) + " WM_INPUT record(s) summing to " +
                          Motion(sent.x, sent.y));

    BYTE keys[256];
    std::memset(keys, 0xA5, sizeof keys);
    devices->keyboard->Acquire();
    const HRESULT keyboardPoll = devices->keyboard->GetDeviceState(sizeof keys, keys);
    // No key is down on the virtual display: every byte reads 0, so motion
    // written over the first bytes would show.
    bool keysClear = true;
    for (BYTE key : keys) keysClear = keysClear && key == 0;
    Check("Freshcoat", "a keyboard poll (256 bytes) in between reads every byte 0", keyboardPoll == DI_OK && keysClear,
          "result " + Result(keyboardPoll));

    devices->mouse->Acquire();
    DIMOUSESTATE first{};
    DIMOUSESTATE second{};
    const HRESULT firstPoll = devices->mouse->GetDeviceState(sizeof first, &first);
    const HRESULT secondPoll = devices->mouse->GetDeviceState(sizeof second, &second);
    Check("Freshcoat", "the mouse poll then reports the records' sums, and the next one DirectInput's own (0, 0)",
          firstPoll == DI_OK && secondPoll == DI_OK && first.lX == sent.x && first.lY == sent.y && second.lX == 0 &&
              second.lY == 0,
          "results " + Result(firstPoll) + " " + Result(secondPoll) + ", sums " + Motion(sent.x, sent.y) + ", first " +
              Motion(first.lX, first.lY) + ", second " + Motion(second.lX, second.lY));

    bool registered = false;
    const HWND target = RawMouseTarget(&registered);
    const int later = InjectMotion(5, 4);
    DIMOUSESTATE third{};
    devices->mouse->GetDeviceState(sizeof third, &third);
    Note("Freshcoat", "once the mouse is acquired, raw mouse input goes to " +
                          (registered ? Window(target, window) : std::string("nothing (none is registered)")) +
                          "; motion (5, 4) then brings the game window " + std::to_string(later) +
                          " WM_INPUT message(s) and the poll reads " + Motion(third.lX, third.lY));
}

// The game's own start-up and frame step, through its call sites, on
// Wine's DirectInput with Freshcoat's methods in its tables: through the
// ANSI interface, whose method table is not the wide one's.
void CheckGameInput(HMODULE freshcoat, HWND window)
{
    const standin_game::InputStart start = standin_game::StartDirectInput(
        window, {.wideInterface = false, .cooperativeFlags = DISCL_NONEXCLUSIVE | DISCL_BACKGROUND});
    const bool started = start.create == DI_OK && start.mouse.create == DI_OK && start.mouse.dataFormat == DI_OK &&
                         start.mouse.cooperativeLevel == DI_OK && start.mouse.acquire == DI_OK &&
                         start.keyboard.create == DI_OK && start.keyboard.dataFormat == DI_OK &&
                         start.keyboard.cooperativeLevel == DI_OK && start.keyboard.acquire == DI_OK;
    void* const object = reinterpret_cast<void*>(standin_game::DirectInputObject());
    void* const mouse = reinterpret_cast<void*>(standin_game::MouseDevice());
    Check("Freshcoat", "the game's DirectInput start-up (IDirectInput8A) through its call sites succeeds at every step, "
                       "its CreateDevice and its mouse's GetDeviceState and SetCooperativeLevel leading into Freshcoat",
          started && InFreshcoat(freshcoat, MethodSlot(object, 3)) && InFreshcoat(freshcoat, MethodSlot(mouse, 9)) &&
              InFreshcoat(freshcoat, MethodSlot(mouse, 13)),
          "create " + Result(start.create) + "; mouse " + Result(start.mouse.create) + " " + Result(start.mouse.dataFormat) +
              " " + Result(start.mouse.cooperativeLevel) + " " + Result(start.mouse.acquire) + "; keyboard " +
              Result(start.keyboard.create) + " " + Result(start.keyboard.dataFormat) + " " +
              Result(start.keyboard.cooperativeLevel) + " " + Result(start.keyboard.acquire));
    InjectMotion(6, 2);
    const standin_game::InputFrame first = standin_game::RunInputFrame();
    const standin_game::InputFrame second = standin_game::RunInputFrame();
    bool keysClear = true;
    for (BYTE key : standin_game::KeyboardState()) keysClear = keysClear && key == 0;
    Check("Freshcoat", "the game's frame step polls mouse (16 bytes) and keyboard (256 bytes), every key byte 0",
          first.mouse == DI_OK && first.keyboard == DI_OK && second.mouse == DI_OK && second.keyboard == DI_OK && keysClear,
          "mouse " + Result(first.mouse) + " " + Result(second.mouse) + ", keyboard " + Result(first.keyboard) + " " +
              Result(second.keyboard));
    const standin_game::CameraTotal camera = standin_game::CameraMotionTotal();
    Note("Freshcoat", "after motion (6, 2) the game's camera total is " + Motion(static_cast<LONG>(camera.x), static_cast<LONG>(camera.y)));
}

// The game clips the cursor; Freshcoat lets go of it when the game is
// deactivated and puts it back on activation, unless the game released it
// itself on the way out.
void CheckCursorClip(HWND window)
{
    const RECT area{100, 120, 500, 400};
    const RECT screen = VirtualScreen();
    struct Case {
        const char* what;
        bool gameReleases;
        const RECT* expectedAfter;
    };
    const Case cases[] = {
        {"released when the game is deactivated, back in force when it is activated", false, &area},
        {"a game that releases it itself on deactivation gets none back on activation", true, &screen},
    };
    for (const Case& test : cases) {
        standin_game::SetReleaseClipOnDeactivate(test.gameReleases);
        Pump(100);
        const BOOL clipped = standin_game::RunClipCursor(&area);
        const RECT held = Clip();
        SendMessageW(window, WM_ACTIVATEAPP, FALSE, 0);
        const RECT deactivated = Clip();
        SendMessageW(window, WM_ACTIVATEAPP, TRUE, 0);
        const RECT activated = Clip();
        Check("Freshcoat", "ClipCursor through the host's import puts " + Text(area) + " in force; " + test.what,
              clipped && EqualRect(&held, &area) && EqualRect(&deactivated, &screen) &&
                  EqualRect(&activated, test.expectedAfter),
              "result " + std::to_string(clipped) + ", in force " + Text(held) + ", deactivated " + Text(deactivated) +
                  ", activated " + Text(activated) + ", screen " + Text(screen));
    }
    standin_game::SetReleaseClipOnDeactivate(false);
    const BOOL released = standin_game::RunClipCursor(nullptr);
    const RECT free = Clip();
    Check("Freshcoat", "ClipCursor(NULL) through the host's import frees the cursor", released && EqualRect(&free, &screen),
          "in force " + Text(free));
}

// Mouse-setting changes the game makes are answered by the guard and never
// reach the system; reads pass through.
void CheckSettingsGuard()
{
    // Windows takes a new mouse speed from the data pointer, Wine 8.0 from
    // the parameter: every change here carries it in both.
    const auto speedData = [](UINT speed) { return reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(speed)); };
    const auto speedNow = [] {
        UINT speed = 0;
        SystemParametersInfoW(SPI_GETMOUSESPEED, 0, &speed, 0);
        return speed;
    };
    const UINT speed = speedNow();
    const UINT other = speed == 3 ? 17 : 3;
    // Wine's own call, from the lane's import: it does change the speed,
    // so the guard's check below could fail.
    SystemParametersInfoW(SPI_SETMOUSESPEED, other, speedData(other), 0);
    const UINT changed = speedNow();
    SystemParametersInfoW(SPI_SETMOUSESPEED, speed, speedData(speed), 0);
    Check("Freshcoat", "the system's own SPI_SETMOUSESPEED changes the mouse speed (" + std::to_string(speed) + " to " +
                           std::to_string(other) + ")",
          changed == other && speedNow() == speed, "it reads " + std::to_string(changed));

    for (const bool wide : {false, true}) {
        const std::string name = wide ? "SystemParametersInfoW" : "SystemParametersInfoA";
        SetLastError(ERROR_INVALID_PARAMETER);
        const BOOL set = standin_game::RunSystemParametersInfo(wide, SPI_SETMOUSESPEED, other, speedData(other), 0);
        const DWORD error = GetLastError();
        const UINT after = speedNow();
        Check("Freshcoat", name + "(SPI_SETMOUSESPEED) through the host's import returns TRUE, last error 0, speed unchanged",
              set == TRUE && error == 0 && after == speed,
              "result " + std::to_string(set) + ", last error " + std::to_string(error) + ", speed " + std::to_string(after));
        UINT read = 0;
        const BOOL got = standin_game::RunSystemParametersInfo(wide, SPI_GETMOUSESPEED, 0, &read, 0);
        Check("Freshcoat", name + "(SPI_GETMOUSESPEED) through the host's import reads the system's speed",
              got == TRUE && read == speed, "result " + std::to_string(got) + ", speed " + std::to_string(read));
        // Put back whatever a failed guard let through.
        SystemParametersInfoW(SPI_SETMOUSESPEED, speed, speedData(speed), 0);
    }
}

// With another window in front, Freshcoat paces the game at its background
// rate: it compares the window it subclassed with the real foreground.
void CheckBackgroundPacing(HMODULE freshcoat, HWND window)
{
    HWND other = CreateWindowExW(0, L"STATIC", L"In front of the game", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 80, 80, 320,
                                 240, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetForegroundWindow(other);
    const bool behind = PumpUntil([&] { return other != nullptr && GetForegroundWindow() == other; }, 5000);
    Check("Freshcoat", "another window comes to the foreground in front of the game", behind,
          "the foreground is " + Window(GetForegroundWindow(), window));
    if (behind) CheckFreshcoatFrames(freshcoat, "15 Hz frame loop, the game window behind another", 10, kBackgroundFrameUs);
    if (other) DestroyWindow(other);
    SetForegroundWindow(window);
    Pump(100);
}

} // namespace

void CheckFreshcoatInput(HMODULE freshcoat)
{
    struct Hooked {
        const char* dll;
        const char* function;
    };
    for (const Hooked& hooked : {Hooked{"DINPUT8.dll", "DirectInput8Create"}, Hooked{"USER32.dll", "ClipCursor"},
                                 Hooked{"USER32.dll", "SystemParametersInfoA"},
                                 Hooked{"USER32.dll", "SystemParametersInfoW"}}) {
        const auto target = *reinterpret_cast<void* const*>(standin_game::layout::EntryAddress(hooked.dll, hooked.function));
        Check("Freshcoat", std::string("the host's import entry ") + hooked.dll + "!" + hooked.function + " leads into Freshcoat",
              InFreshcoat(freshcoat, target), "it leads to " + Hex(reinterpret_cast<std::uintptr_t>(target)));
    }
    CheckSettingsGuard();

    SetLastError(0);
    const HWND window = standin_game::CreateGameWindow();
    Check("Freshcoat", "the game's top-level window opens (CreateWindowExW through the host's import)", window != nullptr,
          "error " + std::to_string(GetLastError()));
    if (window == nullptr) return;
    SetForegroundWindow(window);
    Pump(300);
    {
        Devices devices;
        if (StartDirectInput(freshcoat, window, &devices)) {
            CheckRawMotion(window, &devices);
            CheckGameInput(freshcoat, window);
            CheckCursorClip(window);
            CheckBackgroundPacing(freshcoat, window);
        }
    }
    Check("Freshcoat", "the game's input, clip and settings call sites got ESP, EBX, ESI, EDI and EBP back from every call",
          standin_game::InputCallFaults() == 0, std::to_string(standin_game::InputCallFaults()) + " call(s) did not");
    DestroyWindow(window);
    Pump(100);
}

} // namespace lane
