// The one sequence every code or table write goes through:
// VirtualProtect(address, size, protection, &old); on failure nothing is
// written. Otherwise the write runs, the old protection is restored (its
// result ignored) and the instruction cache is flushed.
#pragma once

#include "winapi/winapi.h"

#include <cstddef>
#include <cstdint>

enum class FlushScope { WrittenBytes, WholeProcess };

bool UnprotectForWrite(std::uintptr_t address, std::size_t size, DWORD protection,
                       DWORD* oldProtection);
void ReprotectAndFlush(std::uintptr_t address, std::size_t size, DWORD oldProtection,
                       FlushScope scope);

// `write` runs only when the protection change succeeded; it does the
// stores (and anything that must happen just before them).
template <class Write>
bool ProtectedWrite(std::uintptr_t address, std::size_t size, DWORD protection, FlushScope scope,
                    Write&& write)
{
    DWORD oldProtection = 0;
    if (!UnprotectForWrite(address, size, protection, &oldProtection))
        return false;
    write();
    ReprotectAndFlush(address, size, oldProtection, scope);
    return true;
}
