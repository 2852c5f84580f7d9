// Replacing entries of a loaded PE32 image's import address table.
#pragma once

#include "host/freshcoat_imports.h"
#include "winapi/winapi.h"

// Replaces the first import entry of `functionName` (case-sensitive) among
// the descriptors named `dllName` (ignoring case). The entry's previous
// value goes into *previousSlot (when given) before the entry changes; an
// entry that already holds the replacement is left alone, *previousSlot
// too. False when nothing was replaced; memory is then unchanged.
bool HookImport(HMODULE image, const char* dllName, const char* functionName,
                const void* replacement, void** previousSlot);

// An installer row's hook: clears *previousSlot (when given) first, so a
// hook that fails leaves it null and the replacement unreachable, then
// HookImport, then composes "Patched DLL!function" or
// "Failed to patch DLL!function".
void HookImportLogged(HMODULE image, const char* dllName, const char* functionName,
                      const void* replacement, void** previousSlot);
// The same for an entry of Freshcoat's list of hooked imports.
inline void HookImportLogged(HMODULE image, const host::freshcoat::ImportName& import, const void* replacement,
                             void** previousSlot)
{
    HookImportLogged(image, import.dll, import.name, replacement, previousSlot);
}
