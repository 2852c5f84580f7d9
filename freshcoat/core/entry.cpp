// Freshcoat's library entry. It runs under the loader lock, so it only
// records the main thread and starts the worker; everything else happens on
// the worker thread while the game starts.
#include "freshcoat/core/installer.h"
#include "freshcoat/core/startup_state.h"
#include "winapi/winapi.h"

PLUGIN_ENTRY BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH)
        return TRUE;
    mainThreadId.store(GetCurrentThreadId());

    DisableThreadLibraryCalls(module);

    HANDLE worker = CreateThread(nullptr, 0, InstallerThread, module, 0, nullptr);
    if (worker != nullptr)
        CloseHandle(worker);
    return TRUE;
}
