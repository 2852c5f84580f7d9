// Stainward's library entry and InitializeASI: the one write that sends the
// game's timed-decal call to PlaceTimedDecals.

#include "stainward/timed_decals.h"

#include "host/code_writes.h"
#include "host/stainward.h"
#include "winapi/winapi.h"

PLUGIN_ENTRY BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        DisableThreadLibraryCalls(module);
    return TRUE;
}

PLUGIN_EXPORT void InitializeASI()
{
    // Another build of the game has other code at the site: leave it as it is.
    if (!host::HostImageRecognised() || !host::IsCallOperand(host::stainward::kTimedDecalsCallOperand))
        return;
    host::WriteCallOperand(host::stainward::kTimedDecalsCallOperand, reinterpret_cast<const void*>(&PlaceTimedDecals));
}
