// Loads a built plug-in the way the plug-in loader does on Windows: map the
// module, run DllMain(DLL_PROCESS_ATTACH) under the loader lock, then call
// InitializeASI when the module exports it.
#pragma once

#include "testbed/win/windows_standin.h"

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace standin_loader {

// Whether any call into a module gave back ESP, EBX, ESI, EDI or EBP
// changed. Copies of a LoadedModule share it, so a DllMain call made
// through any of them, on any thread, shows in all.
class ConventionFlag {
public:
    operator bool() const { return broken_->load(); }
    void Note(bool kept) const
    {
        if (!kept) broken_->store(true);
    }

private:
    std::shared_ptr<std::atomic<bool>> broken_ = std::make_shared<std::atomic<bool>>(false);
};

struct LoadedModule {
    HMODULE handle = nullptr;   // the module's load base, as on Windows
    void* dl = nullptr;         // dlopen handle
    std::string path;
    bool hasDllMain = false;
    BOOL dllMainResult = FALSE;
    bool initializeCalled = false;
    // DllMain (any of its calls, CallDllMain's included) or InitializeASI
    // gave back ESP, EBX, ESI, EDI or EBP changed.
    ConventionFlag conventionBroken;
    std::string error;          // why the load failed (dlerror text, or DllMain's refusal)
};

// Calls `routine` with up to three 32-bit arguments as Windows' loader and
// the plug-in loader do: on a stack that is 4-byte but not 16-byte aligned,
// with marks in EBX, ESI, EDI and EBP. `calleeCleans` says the routine is
// stdcall (it removes its arguments). Returns EAX; *kept tells whether ESP
// and the marks came back.
std::uint32_t CallAsLoader(const void* routine, std::initializer_list<std::uint32_t> arguments,
                           bool calleeCleans, bool* kept);

// Returns a module with a null handle when the file cannot be mapped. The
// module is registered (handle, path, the address range of its segments,
// dlopen handle) before DllMain runs. When DllMain answers FALSE the load
// fails as LoadLibrary does: DllMain gets DLL_PROCESS_DETACH, the module is
// unregistered, InitializeASI is not called and the handle is null (the
// pages stay mapped; `dl` stays set).
LoadedModule LoadPlugin(const std::string& path);
// Calls the module's DllMain with `reason` under the loader lock; TRUE for a
// module without DllMain (as a DLL without an entry point), FALSE when the
// module was never mapped. A broken convention shows in conventionBroken.
BOOL CallDllMain(const LoadedModule& module, DWORD reason);

} // namespace standin_loader
