/*
 * Keeps, for each method table, the methods its redirected slots held before, in fixed record
 * arrays supplied by the caller. HookTableSlots finds or claims a record for the object's table
 * and redirects each slot through HookVtableSlot, which fills the record's previous cells.
 * PreviousMethod looks the table up again on every call, without a lock. ForgetTables frees every
 * record.
 */
#include "freshcoat/input/method_table_records.h"

#include "freshcoat/core/code_patches.h"

namespace {

const void* TableOf(const void* object)
{
    return *static_cast<const void* const*>(object);
}

MethodTableRecord* Find(MethodTableRecords set, const void* table)
{
    for (std::size_t i = 0; i < set.capacity; ++i) {
        // A linear scan over every record. Searching for a null table returns the first free
        // record.
        if (__atomic_load_n(&set.records[i].table, __ATOMIC_ACQUIRE) == table)
            return &set.records[i];
    }
    return nullptr;
}

MethodTableRecord* Claim(MethodTableRecords set, const void* table)
{
    MethodTableRecord* record = Find(set, nullptr);
    if (!record)
        return nullptr;
    // The previous cells are cleared before the table pointer is published, so a reader that
    // matches the table never sees another table's leftover methods.
    for (void*& previous : record->previous)
        __atomic_store_n(&previous, nullptr, __ATOMIC_RELAXED);
    __atomic_store_n(&record->table, table, __ATOMIC_RELEASE);
    return record;
}

bool Unused(const MethodTableRecord& record)
{
    for (void* const& previous : record.previous) {
        if (__atomic_load_n(&previous, __ATOMIC_ACQUIRE))
            return false;
    }
    return true;
}

} // namespace

bool HookTableSlots(MethodTableRecords set, void* object, const unsigned* slots,
                    const void* const* replacements, std::size_t count)
{
    if (!object || count > kMaxSlotsPerTable)
        return false;
    const void* table = TableOf(object);
    if (!table)
        return false;
    MethodTableRecord* record = Find(set, table);
    const bool claimed = !record;
    if (claimed)
        record = Claim(set, table);
    if (!record)
        return false;
    bool all = true;
    // Every slot is attempted even after one fails, and the && keeps the first failure. The
    // record's cells are indexed by position i, not by slot number.
    for (std::size_t i = 0; i < count; ++i)
        all = HookVtableSlot(object, slots[i], replacements[i], &record->previous[i]) && all;
    // A table none of whose slots could be changed gives its record back.
    if (claimed && Unused(*record))
        __atomic_store_n(&record->table, nullptr, __ATOMIC_RELEASE);
    return all;
}

void* PreviousMethod(MethodTableRecords set, const void* object, std::size_t position)
{
    if (!object || position >= kMaxSlotsPerTable)
        return nullptr;
    const void* table = TableOf(object);
    if (!table)
        return nullptr;
    const MethodTableRecord* record = Find(set, table);
    return record ? __atomic_load_n(&record->previous[position], __ATOMIC_ACQUIRE) : nullptr;
}

void ForgetTables(MethodTableRecords set)
{
    for (std::size_t i = 0; i < set.capacity; ++i) {
        for (void*& previous : set.records[i].previous)
            __atomic_store_n(&previous, nullptr, __ATOMIC_RELAXED);
        // As in Claim, the cells are cleared before the table pointer.
        __atomic_store_n(&set.records[i].table, nullptr, __ATOMIC_RELEASE);
    }
}
