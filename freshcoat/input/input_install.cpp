#include "freshcoat/input/input_install.h"

#include "freshcoat/core/import_hooks.h"
#include "freshcoat/input/cursor_clip.h"
#include "freshcoat/input/direct_input_hooks.h"
#include "freshcoat/input/input_switches.h"
#include "freshcoat/input/raw_mouse_window.h"
#include "freshcoat/input/settings_guard.h"

namespace {

void HookUser32(HMODULE hostImage, const char* function, const void* replacement, void** previous)
{
    HookImportLogged(hostImage, "USER32.dll", function, replacement, previous);
}

} // namespace

void InstallRawMouseInput(HMODULE hostImage)
{
    HookImportLogged(hostImage, "DINPUT8.dll", "DirectInput8Create",
                     reinterpret_cast<const void*>(&DirectInput8CreateHook),
                     &previousDirectInput8Create);
}

void InstallCursorClipHook(HMODULE hostImage)
{
    HookUser32(hostImage, "ClipCursor", reinterpret_cast<const void*>(&ClipCursorHook),
               &previousClipCursor);
}

void InstallSettingsGuard(HMODULE hostImage)
{
    HookUser32(hostImage, "SystemParametersInfoA",
               reinterpret_cast<const void*>(&SystemParametersInfoAHook),
               &previousSystemParametersInfoA);
    HookUser32(hostImage, "SystemParametersInfoW",
               reinterpret_cast<const void*>(&SystemParametersInfoWHook),
               &previousSystemParametersInfoW);
}

void ForgetInputHooks()
{
    ForgetDirectInputHooks();
    ForgetSubclassedWindows();
    __atomic_store_n(&previousClipCursor, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&previousSystemParametersInfoA, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&previousSystemParametersInfoW, nullptr, __ATOMIC_RELEASE);
    motionAccumulatorX.store(0);
    motionAccumulatorY.store(0);
}
