/*
 * Stands in for the game's SystemParametersInfoA/W imports. Each hook passes its function's name
 * and saved previous pointer to GuardedCall, which looks the action up in a small table. While
 * guardSwitch is on, guarded actions are logged and answered with success without reaching
 * Windows. Any other action goes to the saved function, with an optional log line that leaves the
 * real call's last error in place.
 */
#include "freshcoat/input/settings_guard.h"

#include "freshcoat/core/messages.h"
#include "freshcoat/input/input_switches.h"

#include <cstring>

// Read with an atomic acquire load on every call; while one is null, every unguarded call through
// its hook fails with ERROR_PROC_NOT_FOUND.
void* previousSystemParametersInfoA = nullptr;
void* previousSystemParametersInfoW = nullptr;

namespace {

using SystemParametersInfoFunction = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT);

struct SpiAction {
    UINT value;
    const char* name;
    bool guarded;
};

// Actions not listed here are neither named nor guarded; only the SET entries are marked guarded,
// so reads of these settings always pass through.
constexpr SpiAction kActions[] = {
    {0x0003, "SPI_GETMOUSE", false},
    {0x0004, "SPI_SETMOUSE", true},
    {0x0021, "SPI_SETMOUSEBUTTONSWAP", true},
    {0x0032, "SPI_GETFILTERKEYS", false},
    {0x0033, "SPI_SETFILTERKEYS", true},
    {0x0034, "SPI_GETTOGGLEKEYS", false},
    {0x0035, "SPI_SETTOGGLEKEYS", true},
    {0x003A, "SPI_GETSTICKYKEYS", false},
    {0x003B, "SPI_SETSTICKYKEYS", true},
    {0x0070, "SPI_GETMOUSESPEED", false},
    {0x0071, "SPI_SETMOUSESPEED", true},
};

constexpr const char* kUnknownAction = "SPI_UNKNOWN";

const SpiAction* FindAction(UINT action)
{
    for (const SpiAction& known : kActions) {
        if (known.value == action)
            return &known;
    }
    return nullptr;
}

bool Unnamed(const char* name)
{
    return std::strcmp(name, kUnknownAction) == 0;
}

BOOL GuardedCall(const char* function, void* const& previousSlot, UINT action, UINT parameter,
                 PVOID data, UINT winIni)
{
    const char* name = SpiActionName(action);
    if (guardSwitch.load() && SpiActionGuarded(action)) {
        MessageLine line;
        line << "Blocked " << function << " input/accessibility mutation: " << name;
        // Every unlisted action shares one name, so the raw value is appended to tell them apart.
        if (Unnamed(name))
            line << " (0x" << Hex(action) << ")";
        line.Emit();
        // Cleared so that the game sees a success with no error left over from earlier calls.
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    const auto real = reinterpret_cast<SystemParametersInfoFunction>(
        __atomic_load_n(&previousSlot, __ATOMIC_ACQUIRE));
    if (!real) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    const BOOL result = real(action, parameter, data, winIni);
    if (inputLogSwitch.load()) {
        // The game sees the real call's last error, not one left by composing.
        const DWORD error = GetLastError();
        MessageLine line;
        line << function << "(" << name;
        if (Unnamed(name))
            line << "/0x" << Hex(action);
        line << ") -> result=" << result;
        line.Emit();
        SetLastError(error);
    }
    return result;
}

} // namespace

const char* SpiActionName(UINT action)
{
    const SpiAction* known = FindAction(action);
    return known ? known->name : kUnknownAction;
}

bool SpiActionGuarded(UINT action)
{
    const SpiAction* known = FindAction(action);
    return known && known->guarded;
}

BOOL WINAPI SystemParametersInfoAHook(UINT action, UINT parameter, PVOID data, UINT winIni)
{
    return GuardedCall("SystemParametersInfoA", previousSystemParametersInfoA, action, parameter,
                       data, winIni);
}

BOOL WINAPI SystemParametersInfoWHook(UINT action, UINT parameter, PVOID data, UINT winIni)
{
    return GuardedCall("SystemParametersInfoW", previousSystemParametersInfoW, action, parameter,
                       data, winIni);
}
