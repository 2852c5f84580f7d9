/*
 * Wraps VirtualProtect around a write. UnprotectForWrite opens the range and reports its old
 * protection; ReprotectAndFlush restores that protection, then flushes either the written bytes or
 * the whole process from the instruction cache.
 */
#include "freshcoat/core/protected_write.h"

bool UnprotectForWrite(std::uintptr_t address, std::size_t size, DWORD protection,
                       DWORD* oldProtection)
{
    return VirtualProtect(reinterpret_cast<LPVOID>(address), size, protection, oldProtection) !=
           FALSE;
}

void ReprotectAndFlush(std::uintptr_t address, std::size_t size, DWORD oldProtection,
                       FlushScope scope)
{
    // The write already happened; a failure to restore changes nothing about it.
    DWORD scratch = 0;
    VirtualProtect(reinterpret_cast<LPVOID>(address), size, oldProtection, &scratch);
    if (scope == FlushScope::WholeProcess)
        FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
    else
        FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<LPCVOID>(address), size);
}
