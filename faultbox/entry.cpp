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

// The loader ignores the result; the filter replaced is handed back all the
// same, as SetUnhandledExceptionFilter reports it.
PLUGIN_EXPORT LPTOP_LEVEL_EXCEPTION_FILTER InitializeASI()
{
    // Through this module's own import of the function, not the game's
    // import table: a hook another plug-in put there does not see this call.
    // The last caller owns the filter; the one replaced is neither kept nor
    // chained to.
    return SetUnhandledExceptionFilter(&ShowUnhandledException);
}
