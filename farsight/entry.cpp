// Farsight's library entry: all its work happens in InitializeASI, so the
// entry only turns off the thread notifications it has no use for.
#include "winapi/winapi.h"

PLUGIN_ENTRY BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(module);
    return TRUE;
}
