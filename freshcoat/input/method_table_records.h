// The methods a redirected COM method table held before, one record per
// table. Objects of different tables (the ANSI and Unicode interfaces, say)
// must each reach their own table's method: a single previous pointer
// would call one table's method on the other's objects.
//
// Records are claimed and filled under the caller's hook lock and read
// without a lock: a record's table pointer and previous methods are
// published before the slot is switched to the replacement, so a
// replacement entered through the slot finds them.
#pragma once

#include <cstddef>

constexpr std::size_t kMaxSlotsPerTable = 2;

struct MethodTableRecord {
    const void* table;                  // null while the record is free
    void* previous[kMaxSlotsPerTable];  // by position in the caller's slot list
};

// A fixed set of records; nothing is ever allocated.
struct MethodTableRecords {
    MethodTableRecord* records;
    std::size_t capacity;
};

// Puts `replacements[i]` into method-table slot `slots[i]` of `object`, for
// i below `count` (at most kMaxSlotsPerTable), keeping each slot's previous
// method in the record of the object's table. A table met for the first
// time takes a free record; with none free nothing is changed. True when
// every slot holds its replacement afterwards. Call under the hook lock.
bool HookTableSlots(MethodTableRecords set, void* object, const unsigned* slots,
                    const void* const* replacements, std::size_t count);

// The method that slot position `position` of the object's table held
// before it was redirected; null for a null object, a table without a
// record or a slot never redirected. Takes no lock.
void* PreviousMethod(MethodTableRecords set, const void* object, std::size_t position);

// Frees every record (the tables themselves stay as they are).
void ForgetTables(MethodTableRecords set);
