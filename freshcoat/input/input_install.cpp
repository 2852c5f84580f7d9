#include "freshcoat/input/input_install.h"

#include "freshcoat/core/import_hooks.h"
#include "freshcoat/input/cursor_clip.h"
#include "freshcoat/input/direct_input_hooks.h"
#include "freshcoat/input/input_switches.h"
#include "freshcoat/input/raw_mouse_window.h"
#include "freshcoat/input/settings_guard.h"
#include "host/freshcoat_imports.h"

namespace {

void HookListed(HMODULE hostImage, const host::freshcoat::ImportName& import, const void* replacement,
                void** previous)
{
    HookImportLogged(hostImage, import.dll, import.name, replacement, previous);
}

} // namespace

void InstallRawMouseInput(HMODULE hostImage)
{
    HookListed(hostImage, host::freshcoat::kDirectInput8CreateImport,
               reinterpret_cast<const void*>(&DirectInput8CreateHook), &previousDirectInput8Create);
}

void InstallCursorClipHook(HMODULE hostImage)
{
    HookListed(hostImage, host::freshcoat::kClipCursorImport, reinterpret_cast<const void*>(&ClipCursorHook),
               &previousClipCursor);
}

void InstallSettingsGuard(HMODULE hostImage)
{
    HookListed(hostImage, host::freshcoat::kSystemParametersInfoImports[0],
               reinterpret_cast<const void*>(&SystemParametersInfoAHook), &previousSystemParametersInfoA);
    HookListed(hostImage, host::freshcoat::kSystemParametersInfoImports[1],
               reinterpret_cast<const void*>(&SystemParametersInfoWHook), &previousSystemParametersInfoW);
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
