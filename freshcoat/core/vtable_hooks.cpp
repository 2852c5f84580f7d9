/*
 * Redirects one slot of an object's method table, writing the new pointer through
 * host::WriteCodeValue. When a previous-method cell is given, a callback passed as beforeStores
 * first fills it from the slot's current value, and only while the cell is still null, so the
 * first method seen for a table is the one kept.
 */
#include "freshcoat/core/code_patches.h"
#include "host/instruction_write.h"

namespace {

struct SlotSwitch {
    const void** cell;
    void** previousSlot;
};

// Objects sharing this table keep calling the method of the first object
// hooked.
void PublishFirstMethod(void* context)
{
    const auto* change = static_cast<const SlotSwitch*>(context);
    if (__atomic_load_n(change->previousSlot, __ATOMIC_ACQUIRE) == nullptr)
        __atomic_store_n(change->previousSlot,
                         const_cast<void*>(__atomic_load_n(change->cell, __ATOMIC_ACQUIRE)),
                         __ATOMIC_RELEASE);
}

} // namespace

bool HookVtableSlot(void* object, unsigned slotIndex, const void* replacement,
                    void** previousSlot)
{
    if (!object || !replacement)
        return false;
    // The object's first pointer-sized word is taken as its method table, and slot n lies n *
    // sizeof(void*) bytes past it.
    const std::uintptr_t table = *static_cast<const std::uintptr_t*>(object);
    if (table == 0)
        return false;
    const std::uintptr_t slot = table + static_cast<std::uintptr_t>(slotIndex) * sizeof(void*);
    auto* cell = reinterpret_cast<const void**>(slot);
    // A slot that already holds the replacement counts as success and is left alone, so its
    // previous cell is never filled with the replacement itself.
    if (__atomic_load_n(cell, __ATOMIC_ACQUIRE) == replacement)
        return true;
    SlotSwitch change{cell, previousSlot};
    host::InstructionWriteOptions options;
    if (previousSlot) {
        options.beforeStores = &PublishFirstMethod;
        options.context = &change;
    }
    return host::WriteCodeValue(slot, &replacement, sizeof replacement, options);
}
