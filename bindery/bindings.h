// The bindings model: the 33 actions Bindery manages, its saved copy of
// their codes, their defaults, and the game's own binding table.
#pragma once

#include "bindery/key_names.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

constexpr std::size_t kActionSlots = 60;        // indices 0..59 are ever touched
constexpr std::size_t kManagedActionCount = 33;

// The managed action indices, ascending.
extern const std::array<std::int32_t, kManagedActionCount> managedActions;

struct ActionInfo {
    std::int32_t index;
    const char* headerLabel;  // as the file's reference block shows it
    const char* actionName;   // as the binding lines name it
    KeyCode defaultCode;
};
// One row per managed action, in the order of managedActions.
extern const std::array<ActionInfo, kManagedActionCount> actionTable;

bool IsManagedAction(std::int32_t index);
// Row of a managed action, or null.
const ActionInfo* FindAction(std::int32_t index);
// "UNKNOWN_ACTION" for an index that is not managed.
const char* ActionName(std::int32_t index);

// Saved bindings, indexed by action index. Only managed indices ever get
// hasCustom set.
extern std::array<KeyCode, kActionSlots> customCode;
extern std::array<bool, kActionSlots> hasCustom;

// What "reset" restores.
extern std::map<std::int32_t, KeyCode> defaultBindings;
void FillDefaultBindings();

// Byte 0 of host binding entry `index`, sign-extended; 0 for an index above
// 59 (taken as unsigned), which is never read.
KeyCode ReadHostBinding(std::int32_t index);
// Stores the low byte of `code` in byte 0 of host entry `index`; an index
// above 59 (taken as unsigned) is skipped. Returns whether it wrote.
bool WriteHostBinding(std::int32_t index, KeyCode code);

// Copies every saved managed binding into the host table.
void ApplyCustomBindings();
// Takes the host's own code for every managed action not saved yet.
void SeedBindings();

// Test support: back to the state of a freshly loaded module (all codes 0,
// no flags, no defaults).
void ResetBindingsModel();
