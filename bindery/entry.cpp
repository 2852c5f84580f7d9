// The plug-in's entry: checks that this is the game build Bindery knows,
// then starts the worker thread.

#include "winapi/winapi.h"

#include "bindery/image_check.h"
#include "bindery/module_handle.h"
#include "bindery/worker.h"

PLUGIN_EXPORT void InitializeASI()
{
    // The worker writes a call into the game's menu code and reaches into
    // its data and routines at fixed addresses. On another build of the game
    // those addresses hold something else, or lie past its end, and the
    // writes would break it: leave such a game exactly as it is.
    if (!HostImageFitsBindery())
        return;

    // Stays null when the call fails; the bindings file then takes the
    // game's name instead.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&InitializeASI), &binderyModule);

    HANDLE worker = CreateThread(nullptr, 0, BindingWorker, nullptr, 0, nullptr);
    if (worker != nullptr)
        CloseHandle(worker);
}
