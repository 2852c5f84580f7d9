/*
 * Connects the input hooks to the game's imports and resets what they recorded. Each installer
 * hands HookImportLogged the import, the replacement and the previous-pointer cell that the
 * replacement later reads. The settings guard hooks the A import, then the W import.
 * ForgetInputHooks clears DirectInput records, subclassed windows, the three remaining previous
 * pointers and both motion sums, and leaves hooked entries in place.
 */
#include "freshcoat/input/input_install.h"

#include "freshcoat/core/import_hooks.h"
#include "freshcoat/input/cursor_clip.h"
#include "freshcoat/input/direct_input_hooks.h"
#include "freshcoat/input/input_switches.h"
#include "freshcoat/input/raw_mouse_window.h"
#include "freshcoat/input/settings_guard.h"
#include "host/freshcoat_imports.h"

void InstallRawMouseInput(HMODULE hostImage)
{
    HookImportLogged(hostImage, host::freshcoat::kDirectInput8CreateImport,
                     reinterpret_cast<const void*>(&DirectInput8CreateHook), &previousDirectInput8Create);
}

void InstallCursorClipHook(HMODULE hostImage)
{
    HookImportLogged(hostImage, host::freshcoat::kClipCursorImport, reinterpret_cast<const void*>(&ClipCursorHook),
                     &previousClipCursor);
}

void InstallSettingsGuard(HMODULE hostImage)
{
    HookImportLogged(hostImage, host::freshcoat::kSystemParametersInfoImports[0],
                     reinterpret_cast<const void*>(&SystemParametersInfoAHook), &previousSystemParametersInfoA);
    HookImportLogged(hostImage, host::freshcoat::kSystemParametersInfoImports[1],
                     reinterpret_cast<const void*>(&SystemParametersInfoWHook), &previousSystemParametersInfoW);
}

void ForgetInputHooks()
{
    ForgetDirectInputHooks();
    ForgetSubclassedWindows();
    // After this release store, ClipCursorHook's acquire load sees null, so the hook fails with
    // ERROR_PROC_NOT_FOUND.
    __atomic_store_n(&previousClipCursor, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&previousSystemParametersInfoA, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&previousSystemParametersInfoW, nullptr, __ATOMIC_RELEASE);
    motionAccumulatorX.store(0);
    motionAccumulatorY.store(0);
}
