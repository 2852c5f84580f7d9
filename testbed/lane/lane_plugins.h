// Loading the shipped plug-ins the way a plug-in loader does, and the
// instruments the checks use on them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lane {

struct LoadedPlugin {
    HMODULE handle = nullptr;
    // InitializeASI (where exported) gave back ESP, EBX, ESI, EDI and EBP.
    bool initializeKeptRegisters = true;
    std::string error;
};

// LoadLibraryA (DllMain runs), then InitializeASI where exported, called as
// a loader calls it; the module's range goes into the report.
LoadedPlugin LoadPlugin(const std::string& path, const char* name);

// Waits up to `timeoutMs` for the module to have started a thread and for
// every thread it started to end; their exit codes, or a text saying why
// not.
bool WaitForModuleThreads(HMODULE module, DWORD timeoutMs, std::vector<DWORD>* exitCodes, std::string* why);

struct ImportEntry {
    std::string dll;
    std::string function;   // "" for an import by ordinal
    std::uintptr_t entry = 0;
};
// The module's import address table entries, by the names its lookup lists
// (or, without one, its unbound address table) give them.
std::vector<ImportEntry> ModuleImports(HMODULE module);

// Replaces the module's import of dll!function (by name, DLL ignoring case)
// with `replacement`; the previous entry, or null when there is none.
void* ReplaceModuleImport(HMODULE module, const char* dll, const char* function, void* replacement);

// The image's bytes from `begin` to `end`, read through the protection.
std::vector<std::uint8_t> ReadImage(std::uintptr_t begin, std::uintptr_t end);
// "at 0x...: was XX, now YY" for the first differences (none: "").
std::string Differences(std::uintptr_t begin, const std::vector<std::uint8_t>& before,
                        const std::vector<std::uint8_t>& after, std::size_t limit = 8);

// Polls `done` every 10 ms for up to `timeoutMs`.
template <typename Done>
bool WaitUntil(Done done, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > timeoutMs) return done();
        Sleep(10);
    }
    return true;
}

} // namespace lane
