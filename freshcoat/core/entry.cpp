// Freshcoat's library entry. It runs under the loader lock, so it only
// records the main thread, hooks what must answer before the game's own
// start-up runs (its file, library and window calls, its GetVersionEx
// calls) and starts the worker; everything else happens on the worker
// thread while the game starts.
#include "freshcoat/core/installer.h"
#include "freshcoat/core/startup_state.h"
#include "freshcoat/platform/version_hooks.h"
#include "freshcoat/profiler/startup_hooks.h"
#include "winapi/winapi.h"

PLUGIN_ENTRY BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    mainThreadId.store(GetCurrentThreadId());

    DisableThreadLibraryCalls(module);

    // The game's earliest file opens and library loads happen before the
    // worker runs; the settings are not known yet (detail mode on, 3 ms).
    InstallStartupHooks(GetModuleHandleW(nullptr));

    // Silent: a hook that fails here is tried again by the installer.
    if (HMODULE hostImage = GetModuleHandleW(nullptr))
        HookVersionEntriesEarly(hostImage);

    HANDLE worker = CreateThread(nullptr, 0, InstallerThread, module, 0, nullptr);
    if (worker != nullptr)
        CloseHandle(worker);
    return TRUE;
}
