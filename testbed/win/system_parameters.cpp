// SystemParametersInfoA/W over the held mouse and accessibility settings.
//
// Known actions: SPI_GETMOUSE/SPI_SETMOUSE (three ints: two thresholds and
// the acceleration), SPI_GETMOUSESPEED (into an int) / SPI_SETMOUSESPEED
// (the speed is the value of the data pointer, 1..20), SPI_SETMOUSEBUTTONSWAP
// (the parameter), SPI_GET/SETFILTERKEYS, TOGGLEKEYS and STICKYKEYS (the
// structure's cbSize must be its size), and SPI_SETCURSORS (reloads the
// system cursors: TRUE, nothing held changes). A null data pointer where
// data is read or written fails with ERROR_NOACCESS; a bad size or speed
// with ERROR_INVALID_PARAMETER. A failed call changes nothing.
//
// Deviations from Windows:
// - Any other action fails with ERROR_INVALID_PARAMETER (Windows knows
//   many more).
// - The parameter is not checked against the structure's size for the
//   accessibility actions; only cbSize is.
// - The update flags (SPIF_...) are recorded only: nothing is written to a
//   user profile and no WM_SETTINGCHANGE is sent. The A and W forms behave
//   alike (none of these actions carries text).

#include "testbed/win/window_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <cstring>
#include <mutex>

namespace {

struct Settings {
    std::array<int, 3> mouse{6, 10, 1};
    UINT speed = 10;
    bool swapped = false;
    FILTERKEYS filterKeys{sizeof(FILTERKEYS), FKF_AVAILABLE | FKF_HOTKEYACTIVE, 1000, 1000, 500, 0};
    TOGGLEKEYS toggleKeys{sizeof(TOGGLEKEYS), TKF_AVAILABLE | TKF_HOTKEYACTIVE};
    STICKYKEYS stickyKeys{sizeof(STICKYKEYS), SKF_AVAILABLE | SKF_HOTKEYACTIVE};
};

struct SettingsState {
    std::mutex lock;
    Settings held;
    standin::internal::KeptRecords<standin::SystemParametersCall, standin::kKeptWindowRecords> calls;
    std::uint32_t changes = 0;
};

// Created on first use and never destroyed (see standin_internal.h).
SettingsState& State()
{
    static SettingsState* state = new SettingsState;
    return *state;
}

// Reads or writes a structure whose first member is cbSize.
template <typename Structure>
DWORD GetStructure(const Structure& held, PVOID data)
{
    if (data == nullptr)
        return ERROR_NOACCESS;
    Structure* out = static_cast<Structure*>(data);
    if (out->cbSize != sizeof(Structure))
        return ERROR_INVALID_PARAMETER;
    std::memcpy(out, &held, sizeof(Structure));
    return ERROR_SUCCESS;
}

template <typename Structure>
DWORD SetStructure(Structure* held, PVOID data)
{
    if (data == nullptr)
        return ERROR_NOACCESS;
    Structure in;
    std::memcpy(&in, data, sizeof(Structure));
    if (in.cbSize != sizeof(Structure))
        return ERROR_INVALID_PARAMETER;
    *held = in;
    return ERROR_SUCCESS;
}

// Carries out one action on the held settings; ERROR_SUCCESS or why not.
// `stored` tells whether a held setting was written.
DWORD Apply(Settings& held, UINT action, UINT parameter, PVOID data, bool* stored)
{
    *stored = false;
    DWORD error = ERROR_SUCCESS;
    switch (action) {
    case SPI_GETMOUSE:
        if (data == nullptr)
            return ERROR_NOACCESS;
        std::memcpy(data, held.mouse.data(), sizeof held.mouse);
        return ERROR_SUCCESS;
    case SPI_SETMOUSE:
        if (data == nullptr)
            return ERROR_NOACCESS;
        std::memcpy(held.mouse.data(), data, sizeof held.mouse);
        *stored = true;
        return ERROR_SUCCESS;
    case SPI_GETMOUSESPEED:
        if (data == nullptr)
            return ERROR_NOACCESS;
        *static_cast<int*>(data) = static_cast<int>(held.speed);
        return ERROR_SUCCESS;
    case SPI_SETMOUSESPEED: {
        const std::uintptr_t speed = reinterpret_cast<std::uintptr_t>(data);
        if (speed < 1 || speed > 20)
            return ERROR_INVALID_PARAMETER;
        held.speed = static_cast<UINT>(speed);
        *stored = true;
        return ERROR_SUCCESS;
    }
    case SPI_SETMOUSEBUTTONSWAP:
        held.swapped = parameter != 0;
        *stored = true;
        return ERROR_SUCCESS;
    case SPI_GETFILTERKEYS:
        return GetStructure(held.filterKeys, data);
    case SPI_SETFILTERKEYS:
        error = SetStructure(&held.filterKeys, data);
        break;
    case SPI_GETTOGGLEKEYS:
        return GetStructure(held.toggleKeys, data);
    case SPI_SETTOGGLEKEYS:
        error = SetStructure(&held.toggleKeys, data);
        break;
    case SPI_GETSTICKYKEYS:
        return GetStructure(held.stickyKeys, data);
    case SPI_SETSTICKYKEYS:
        error = SetStructure(&held.stickyKeys, data);
        break;
    case SPI_SETCURSORS:
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    *stored = error == ERROR_SUCCESS;
    return error;
}

BOOL SystemParametersInfo(bool wide, UINT action, UINT parameter, PVOID data, UINT winIni)
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    bool stored = false;
    const DWORD error = Apply(state.held, action, parameter, data, &stored);
    const BOOL result = error == ERROR_SUCCESS ? TRUE : FALSE;
    if (stored)
        ++state.changes;
    state.calls.Add({wide, action, parameter, result, data, winIni});
    if (!result)
        SetLastError(error);
    return result;
}

} // namespace

BOOL WINAPI SystemParametersInfoA(UINT action, UINT parameter, PVOID data, UINT winIni)
{
    return SystemParametersInfo(false, action, parameter, data, winIni);
}

BOOL WINAPI SystemParametersInfoW(UINT action, UINT parameter, PVOID data, UINT winIni)
{
    return SystemParametersInfo(true, action, parameter, data, winIni);
}

namespace standin {

namespace {

template <typename Value>
Value Read(Value Settings::*member)
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.held.*member;
}

} // namespace

std::vector<SystemParametersCall> SystemParametersCalls()
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.calls.Copy();
}

UINT MouseSpeed() { return Read(&Settings::speed); }
bool MouseButtonsSwapped() { return Read(&Settings::swapped); }
std::array<int, 3> MouseThresholdsAndAcceleration() { return Read(&Settings::mouse); }
FILTERKEYS FilterKeysSetting() { return Read(&Settings::filterKeys); }
TOGGLEKEYS ToggleKeysSetting() { return Read(&Settings::toggleKeys); }
STICKYKEYS StickyKeysSetting() { return Read(&Settings::stickyKeys); }

std::uint32_t SystemSettingsChanges()
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.changes;
}

void internal::ResetSystemParameters()
{
    SettingsState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.held = Settings{};
    state.calls.Clear();
    state.changes = 0;
}

} // namespace standin
