// Freshcoat's input hooks in the game-shaped host, on Wine's real windows,
// DirectInput 8, raw input, cursor and system settings: the game opens its
// window, starts DirectInput and clips the cursor through its own import
// entries, as it does, and the check looks at what the system then holds.

#define DIRECTINPUT_VERSION 0x0800

#include "testbed/game/image_layout_table.h"
#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_freshcoat.h"
#include "testbed/lane/lane_report.h"

#include <windows.h>

#include <dinput.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace lane {
namespace {

// What the game's import entry for dll!function leads to now.
template <typename Function>
Function HostImport(const char* dll, const char* function)
{
    const std::uintptr_t entry = standin_game::layout::EntryAddress(dll, function);
    return entry ? reinterpret_cast<Function>(*reinterpret_cast<void* const*>(entry)) : nullptr;
}

// The game's window procedure: it counts the WM_INPUT messages that reach
// it and sums the relative mouse motion their records carry, as a game
// reading raw input itself would.
std::atomic<int> inputMessages{0};
std::atomic<long> recordedX{0};
std::atomic<long> recordedY{0};

LRESULT CALLBACK GameProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INPUT) {
        inputMessages.fetch_add(1);
        RAWINPUT record{};
        UINT size = sizeof record;
        if (GetRawInputData(reinterpret_cast<HRAWINPUT>(lParam), RID_INPUT, &record, &size, sizeof(RAWINPUTHEADER)) ==
                sizeof record &&
            record.header.dwType == RIM_TYPEMOUSE && (record.data.mouse.usFlags & MOUSE_MOVE_ABSOLUTE) == 0) {
            recordedX.fetch_add(record.data.mouse.lLastX);
            recordedY.fetch_add(record.data.mouse.lLastY);
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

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
// null when none is registered.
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
    return window == game ? "the game window" : window ? "another window (" + Hex(reinterpret_cast<std::uintptr_t>(window)) + ")" : "no window";
}

HWND OpenWindow(const wchar_t* title)
{
    using CreateWindowRoutine = decltype(&CreateWindowExW);
    const auto create = HostImport<CreateWindowRoutine>("USER32.dll", "CreateWindowExW");
    if (create == nullptr) return nullptr;
    return create(0, L"CorvelleGame", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 640, 480, nullptr, nullptr,
                  GetModuleHandleW(nullptr), nullptr);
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

// The game's DirectInput start-up through its DINPUT8 import entry:
// mouse and keyboard, each with its data format and its cooperative
// level on the game window.
bool StartDirectInput(HMODULE freshcoat, HWND window, Devices* devices)
{
    using Create = HRESULT(WINAPI*)(HINSTANCE, DWORD, REFIID, LPVOID*, LPUNKNOWN);
    const auto create = HostImport<Create>("DINPUT8.dll", "DirectInput8Create");
    const HRESULT created = create ? create(GetModuleHandleW(nullptr), DIRECTINPUT_VERSION, IID_IDirectInput8W,
                                            reinterpret_cast<void**>(&devices->input), nullptr)
                                   : E_FAIL;
    Check("Freshcoat", "DirectInput8Create through the host's import gives an object whose CreateDevice leads into Freshcoat",
          created == DI_OK && InFreshcoat(freshcoat, MethodSlot(devices->input, 3)),
          "result " + Hex(static_cast<std::uint32_t>(created)) + ", CreateDevice at " +
              Hex(reinterpret_cast<std::uintptr_t>(MethodSlot(devices->input, 3))));
    if (created != DI_OK || devices->input == nullptr) return false;
    const HRESULT mouse = devices->input->CreateDevice(GUID_SysMouse, &devices->mouse, nullptr);
    Check("Freshcoat", "the system mouse's GetDeviceState and SetCooperativeLevel lead into Freshcoat",
          mouse == DI_OK && InFreshcoat(freshcoat, MethodSlot(devices->mouse, 9)) &&
              InFreshcoat(freshcoat, MethodSlot(devices->mouse, 13)),
          "result " + Hex(static_cast<std::uint32_t>(mouse)));
    const HRESULT keyboard = devices->input->CreateDevice(GUID_SysKeyboard, &devices->keyboard, nullptr);
    if (mouse != DI_OK || keyboard != DI_OK) return false;
    Note("Freshcoat", std::string("Wine's keyboard and mouse devices ") +
                          (MethodSlot(devices->mouse, 0) == MethodSlot(devices->keyboard, 0) &&
                                   MethodSlot(devices->mouse, 9) == MethodSlot(devices->keyboard, 9)
                               ? "share"
                               : "do not share") +
                          " one method table");
    devices->mouse->SetDataFormat(&c_dfDIMouse);
    devices->keyboard->SetDataFormat(&c_dfDIKeyboard);
    // In the background too, so a poll never depends on the display's focus.
    const HRESULT level = devices->mouse->SetCooperativeLevel(window, DISCL_NONEXCLUSIVE | DISCL_BACKGROUND);
    const void* procedure = reinterpret_cast<const void*>(GetWindowLongW(window, GWL_WNDPROC));
    Check("Freshcoat", "the mouse's cooperative level on the game window subclasses it: its procedure lies in Freshcoat",
          level == DI_OK && InFreshcoat(freshcoat, procedure),
          "result " + Hex(static_cast<std::uint32_t>(level)) + ", procedure at " +
              Hex(reinterpret_cast<std::uintptr_t>(procedure)));
    bool registered = false;
    const HWND target = RawMouseTarget(&registered);
    Check("Freshcoat", "raw mouse input (page 1, usage 2) is registered for the game window", registered && target == window,
          registered ? "it goes to " + Window(target, window) : "none is registered");
    // The keyboard shares the mouse's cooperative-level method in Wine: the
    // window must not be subclassed a second time over Freshcoat's own.
    devices->keyboard->SetCooperativeLevel(window, DISCL_NONEXCLUSIVE | DISCL_BACKGROUND);
    return level == DI_OK;
}

// Injects relative motion and waits for WM_INPUT to reach the game window;
// how many came.
int InjectMotion(LONG dx, LONG dy)
{
    INPUT move{};
    move.type = INPUT_MOUSE;
    move.mi.dx = dx;
    move.mi.dy = dy;
    move.mi.dwFlags = MOUSEEVENTF_MOVE;
    const int before = inputMessages.load();
    if (SendInput(1, &move, sizeof move) != 1) return 0;
    PumpUntil([&] { return inputMessages.load() > before; }, 5000);
    // Records the system sends for the one motion arrive together.
    Pump(200);
    return inputMessages.load() - before;
}

std::string Motion(const DIMOUSESTATE& state)
{
    return "(" + std::to_string(state.lX) + ", " + std::to_string(state.lY) + ")";
}

// Motion the system injects reaches the game's poll as raw input sums; a
// keyboard poll in between, through the same methods, takes none of it.
void CheckRawMotion(HWND window, Devices* devices)
{
    const int before = inputMessages.load();
    SendMessageW(window, WM_INPUT, RIM_INPUT, static_cast<LPARAM>(0x0BADF00D));
    Check("Freshcoat", "a WM_INPUT whose handle the system rejects reaches the game's procedure once",
          inputMessages.load() == before + 1, std::to_string(inputMessages.load() - before) + " times");

    recordedX = 0;
    recordedY = 0;
    const int records = InjectMotion(7, -3);
    Check("Freshcoat", "injected motion (7, -3) arrives as WM_INPUT at the game window, raw records moving it",
          records > 0 && (recordedX != 0 || recordedY != 0),
          std::to_string(records) + " WM_INPUT message(s), error " + std::to_string(GetLastError()));
    Note("Freshcoat", "injected motion (7, -3) came as " + std::to_string(records) + " WM_INPUT record(s) summing to (" +
                          std::to_string(recordedX) + ", " + std::to_string(recordedY) + ")");

    BYTE keys[256];
    std::memset(keys, 0xA5, sizeof keys);
    devices->keyboard->Acquire();
    const HRESULT keyboardPoll = devices->keyboard->GetDeviceState(sizeof keys, keys);
    // No key is down on the virtual display: every byte reads 0, so motion
    // written over the first bytes would show.
    bool keysClear = true;
    for (BYTE key : keys) keysClear = keysClear && key == 0;
    Check("Freshcoat", "a keyboard poll (256 bytes) in between reads every byte 0",
          keyboardPoll == DI_OK && keysClear, "result " + Hex(static_cast<std::uint32_t>(keyboardPoll)));

    devices->mouse->Acquire();
    DIMOUSESTATE first{};
    DIMOUSESTATE second{};
    const HRESULT firstPoll = devices->mouse->GetDeviceState(sizeof first, &first);
    const HRESULT secondPoll = devices->mouse->GetDeviceState(sizeof second, &second);
    Check("Freshcoat", "the mouse poll then reports the records' sums, and the next one DirectInput's own (0, 0)",
          firstPoll == DI_OK && secondPoll == DI_OK && first.lX == recordedX && first.lY == recordedY && second.lX == 0 &&
              second.lY == 0,
          "results " + Hex(static_cast<std::uint32_t>(firstPoll)) + " " + Hex(static_cast<std::uint32_t>(secondPoll)) +
              ", sums (" + std::to_string(recordedX) + ", " + std::to_string(recordedY) + "), first " + Motion(first) +
              ", second " + Motion(second));

    // What a game that acquires its mouse gets on Wine: its DirectInput
    // takes raw mouse input over for a window of its own.
    bool registered = false;
    const HWND target = RawMouseTarget(&registered);
    const int later = InjectMotion(5, 4);
    DIMOUSESTATE third{};
    devices->mouse->GetDeviceState(sizeof third, &third);
    Note("Freshcoat", "once the game has acquired the mouse, raw mouse input goes to " +
                          (registered ? Window(target, window) : std::string("nothing (none is registered)")) +
                          "; motion (5, 4) then brings the game window " + std::to_string(later) +
                          " WM_INPUT message(s) and the poll reads " + Motion(third));
}

// The game clips the cursor; Freshcoat lets go of it when the game is
// deactivated and puts it back on activation.
void CheckCursorClip(HWND window)
{
    using ClipRoutine = BOOL(WINAPI*)(const RECT*);
    const auto clip = HostImport<ClipRoutine>("USER32.dll", "ClipCursor");
    const RECT area{100, 120, 500, 400};
    const RECT screen = VirtualScreen();
    Pump(100);
    const BOOL clipped = clip(&area);
    const RECT held = Clip();
    Check("Freshcoat", "ClipCursor through the host's import puts " + Text(area) + " in force",
          clipped && EqualRect(&held, &area), "result " + std::to_string(clipped) + ", in force " + Text(held));
    SendMessageW(window, WM_ACTIVATEAPP, FALSE, 0);
    const RECT deactivated = Clip();
    SendMessageW(window, WM_ACTIVATEAPP, TRUE, 0);
    const RECT reactivated = Clip();
    Check("Freshcoat", "the clip is released when the game is deactivated and back when it is activated",
          EqualRect(&deactivated, &screen) && EqualRect(&reactivated, &area),
          "deactivated " + Text(deactivated) + ", activated " + Text(reactivated) + ", screen " + Text(screen));
    const BOOL released = clip(nullptr);
    const RECT free = Clip();
    Check("Freshcoat", "ClipCursor(NULL) through the host's import frees the cursor",
          released && EqualRect(&free, &screen), "in force " + Text(free));
}

// Mouse-setting changes the game makes are answered by the guard and never
// reach the system; reads pass through.
void CheckSettingsGuard()
{
    using SettingsRoutine = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT);
    // Windows takes a new mouse speed from the data pointer, Wine 8.0 from
    // the parameter: every change here carries it in both.
    const auto setSpeed = [](SettingsRoutine call, UINT speed) {
        return call(SPI_SETMOUSESPEED, speed, reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(speed)), 0);
    };
    const auto speedNow = [] {
        UINT speed = 0;
        SystemParametersInfoW(SPI_GETMOUSESPEED, 0, &speed, 0);
        return speed;
    };
    const UINT speed = speedNow();
    const UINT other = speed == 3 ? 17 : 3;
    // Wine's own call, from the lane's import: it does change the speed,
    // so the guard's check below could fail.
    setSpeed(&SystemParametersInfoW, other);
    const UINT changed = speedNow();
    setSpeed(&SystemParametersInfoW, speed);
    Check("Freshcoat", "the system's own SPI_SETMOUSESPEED changes the mouse speed (" + std::to_string(speed) + " to " +
                           std::to_string(other) + ")",
          changed == other && speedNow() == speed, "it reads " + std::to_string(changed));

    const struct {
        const char* name;
        SettingsRoutine call;
    } routines[] = {{"SystemParametersInfoA", HostImport<SettingsRoutine>("USER32.dll", "SystemParametersInfoA")},
                    {"SystemParametersInfoW", HostImport<SettingsRoutine>("USER32.dll", "SystemParametersInfoW")}};
    for (const auto& routine : routines) {
        const std::string name = routine.name;
        SetLastError(ERROR_INVALID_PARAMETER);
        const BOOL set = setSpeed(routine.call, other);
        const DWORD error = GetLastError();
        const UINT after = speedNow();
        Check("Freshcoat", name + "(SPI_SETMOUSESPEED) through the host's import returns TRUE, last error 0, speed unchanged",
              set == TRUE && error == 0 && after == speed,
              "result " + std::to_string(set) + ", last error " + std::to_string(error) + ", speed " + std::to_string(after));
        UINT read = 0;
        const BOOL got = routine.call(SPI_GETMOUSESPEED, 0, &read, 0);
        Check("Freshcoat", name + "(SPI_GETMOUSESPEED) through the host's import reads the system's speed",
              got == TRUE && read == speed, "result " + std::to_string(got) + ", speed " + std::to_string(read));
    }
    // Put back whatever a failed guard let through.
    setSpeed(&SystemParametersInfoW, speed);
}

// With another window in front, Freshcoat paces the game at its background
// rate: it compares the window it subclassed with the real foreground.
void CheckBackgroundPacing(HMODULE freshcoat, HWND window)
{
    HWND other = OpenWindow(L"In front of the game");
    SetForegroundWindow(other);
    const bool behind = PumpUntil([&] { return GetForegroundWindow() == other; }, 5000);
    Check("Freshcoat", "another window comes to the foreground in front of the game",
          behind, "the foreground is " + Window(GetForegroundWindow(), window));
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
        const void* target = HostImport<const void*>(hooked.dll, hooked.function);
        Check("Freshcoat", std::string("the host's import entry ") + hooked.dll + "!" + hooked.function + " leads into Freshcoat",
              InFreshcoat(freshcoat, target), "it leads to " + Hex(reinterpret_cast<std::uintptr_t>(target)));
    }
    CheckSettingsGuard();

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &GameProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"CorvelleGame";
    RegisterClassExW(&windowClass);
    SetLastError(0);
    const HWND window = OpenWindow(L"Corvelle");
    Check("Freshcoat", "the game's top-level window opens (CreateWindowExW through the host's import)", window != nullptr,
          "error " + std::to_string(GetLastError()));
    if (window == nullptr) return;
    SetForegroundWindow(window);
    Pump(300);
    {
        Devices devices;
        if (StartDirectInput(freshcoat, window, &devices)) {
            CheckRawMotion(window, &devices);
            CheckCursorClip(window);
            CheckBackgroundPacing(freshcoat, window);
        }
    }
    DestroyWindow(window);
    Pump(100);
}

} // namespace lane
