#include "freshcoat/core/code_patches.h"
#include "freshcoat/core/protected_write.h"

bool HookVtableSlot(void* object, unsigned slotIndex, const void* replacement,
                    void** previousSlot)
{
    if (!object || !replacement)
        return false;
    const std::uintptr_t table = *static_cast<const std::uintptr_t*>(object);
    if (table == 0)
        return false;
    const std::uintptr_t slot = table + static_cast<std::uintptr_t>(slotIndex) * sizeof(void*);
    auto* cell = reinterpret_cast<const void**>(slot);
    if (__atomic_load_n(cell, __ATOMIC_ACQUIRE) == replacement)
        return true;
    return ProtectedWrite(slot, sizeof(void*), PAGE_EXECUTE_READWRITE, FlushScope::WrittenBytes,
                          [&] {
                              // Objects sharing this table keep calling the
                              // method of the first object hooked.
                              if (previousSlot &&
                                  __atomic_load_n(previousSlot, __ATOMIC_ACQUIRE) == nullptr)
                                  __atomic_store_n(
                                      previousSlot,
                                      const_cast<void*>(__atomic_load_n(cell, __ATOMIC_ACQUIRE)),
                                      __ATOMIC_RELEASE);
                              __atomic_store_n(cell, replacement, __ATOMIC_RELEASE);
                          });
}
