// Faultbox's library entry and InitializeASI, which makes
// ShowUnhandledException the process's top-level exception filter.

#include "faultbox/exception_message.h"

#include "winapi/winapi.h"

PLUGIN_ENTRY BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(module);
    return TRUE;
}

PLUGIN_EXPORT void InitializeASI()
{
    // Through this module's own import of the function, not the game's
    // import table: a hook another plug-in put there does not see this call.
    // The last caller owns the filter; the one replaced is neither kept nor
    // chained to.
    SetUnhandledExceptionFilter(&ShowUnhandledException);
}
