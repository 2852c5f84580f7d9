// Shared pieces of the input tests: a fresh start of the hooks, game window
// procedures that count what reaches them without allocating, and the game's
// DirectInput calls made the way the game makes them (through its import
// entry and the objects' method tables).
#pragma once

#include "freshcoat/input/input_install.h"
#include "freshcoat/input/input_state.h"
#include "freshcoat/input/input_switches.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/direct_input_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/window_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

namespace input_test {

struct Switches {
    bool rawInput = true;
    bool log = false;
    bool clip = false;
    bool guard = false;

    Switches& RawInput(bool on) { rawInput = on; return *this; }
    Switches& Log(bool on) { log = on; return *this; }
    Switches& Clip(bool on) { clip = on; return *this; }
    Switches& Guard(bool on) { guard = on; return *this; }
};

// A freshly started process with a pristine game, the switches published as
// the installer's rows 9 and 10 do, and no input hook installed yet.
inline void StartOver(const Switches& switches)
{
    standin::Reset();
    standin_game::Build();
    ForgetInputHooks();
    rawInputSwitch.store(switches.rawInput);
    inputLogSwitch.store(switches.log);
    clipSwitch.store(switches.clip);
    guardSwitch.store(switches.guard);
}

// The stand-in's SRW lock word is non-null while the lock is owned (as
// Windows' is), so a callee can tell whether its caller kept inputLock.
inline bool InputLockHeld()
{
    return __atomic_load_n(&inputLock.Ptr, __ATOMIC_ACQUIRE) != nullptr;
}

// What reached one of the game's window procedures. Plain counters, so a
// procedure can run while allocations are counted.
struct ProcedureLog {
    std::atomic<int> calls{0};
    std::atomic<int> wmInput{0};
    std::atomic<int> enteredWithInputLock{0};
    std::atomic<UINT> lastMessage{0};
    std::atomic<HWND> lastWindow{nullptr};
    // Runs inside the procedure after counting (null: nothing).
    void (*onMessage)(HWND, UINT, WPARAM) = nullptr;

    void Clear()
    {
        calls = 0;
        wmInput = 0;
        enteredWithInputLock = 0;
        lastMessage = 0;
        lastWindow = nullptr;
        onMessage = nullptr;
    }
};

inline ProcedureLog procedureLogs[3];

template <int N>
LRESULT CALLBACK GameProcedure(HWND window, UINT message, WPARAM wParam, LPARAM)
{
    ProcedureLog& log = procedureLogs[N];
    ++log.calls;
    if (message == WM_INPUT)
        ++log.wmInput;
    if (InputLockHeld())
        ++log.enteredWithInputLock;
    log.lastMessage = message;
    log.lastWindow = window;
    if (log.onMessage)
        log.onMessage(window, message, wParam);
    return 0x600D + N;
}

// ---- The game's DirectInput calls ----------------------------------------------
using DirectInput8CreateFunction = HRESULT(WINAPI*)(HINSTANCE, DWORD, const GUID*, void**, void*);

// Whatever the game's import entry leads to now.
inline DirectInput8CreateFunction GameDirectInput8Create()
{
    const std::uintptr_t entry = standin_game::ImportEntryAddress("DINPUT8.dll", "DirectInput8Create");
    return reinterpret_cast<DirectInput8CreateFunction>(
        static_cast<std::uintptr_t>(standin_game::ReadDword(entry)));
}

inline void* CreateDirectInput(const GUID& interfaceId)
{
    void* object = nullptr;
    const HRESULT hr = GameDirectInput8Create()(nullptr, standin::kDirectInputVersion, &interfaceId,
                                                &object, nullptr);
    EXPECT_EQ(hr, standin::kDiOk);
    return object;
}

inline HRESULT CreateDevice(void* directInput, const GUID& device, void** out)
{
    return standin::MethodOf<standin::CreateDeviceMethod>(directInput, standin::kDi8CreateDevice)(
        directInput, device, out, nullptr);
}

inline void* CreateDevice(void* directInput, const GUID& device)
{
    void* out = nullptr;
    EXPECT_EQ(CreateDevice(directInput, device, &out), standin::kDiOk);
    return out;
}

inline HRESULT SetCooperativeLevel(void* device, HWND window,
                                   DWORD flags = standin::kDisclNonExclusive |
                                                 standin::kDisclForeground)
{
    return standin::MethodOf<standin::SetCooperativeLevelMethod>(
        device, standin::kDevSetCooperativeLevel)(device, window, flags);
}

// Data format and acquisition, as the game does before it polls.
inline void PrepareForPolling(void* device, const standin::DIDATAFORMAT& format)
{
    ASSERT_EQ(standin::MethodOf<standin::SetDataFormatMethod>(device, standin::kDevSetDataFormat)(
                  device, &format),
              standin::kDiOk);
    ASSERT_EQ(standin::MethodOf<standin::NoArgumentMethod>(device, standin::kDevAcquire)(device),
              standin::kDiOk);
}

inline HRESULT GetDeviceState(void* device, DWORD size, void* data)
{
    return standin::MethodOf<standin::GetDeviceStateMethod>(device, standin::kDevGetDeviceState)(
        device, size, data);
}

// A mouse device of an IDirectInput8A object, created through the hooked
// import, prepared for 16-byte polls.
inline void* CreatePolledMouse()
{
    void* mouse = CreateDevice(CreateDirectInput(standin::kIidDirectInput8A), standin::kGuidSysMouse);
    if (mouse)
        PrepareForPolling(mouse, standin::kDataFormatMouse);
    return mouse;
}

inline standin::DIMOUSESTATE Poll(void* mouse)
{
    standin::DIMOUSESTATE state{};
    EXPECT_EQ(GetDeviceState(mouse, sizeof state, &state), standin::kDiOk);
    return state;
}

// DirectInput's own report: motion (7, -3, 120) and the left button down.
inline standin::DIMOUSESTATE2 OwnMouseState()
{
    standin::DIMOUSESTATE2 state{};
    state.lX = 7;
    state.lY = -3;
    state.lZ = 120;
    state.rgbButtons[0] = 0x80;
    return state;
}

} // namespace input_test
