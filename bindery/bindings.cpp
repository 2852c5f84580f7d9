/*
 * The bindings model's tables and accessors: the managed action indices with one row each, the
 * saved codes with their flags, the defaults map, and reads and writes of byte 0 of each entry in
 * the game's binding table. SeedBindings fills the saved codes from that table for actions not yet
 * saved, ApplyCustomBindings writes them back, and ResetBindingsModel clears all three.
 */
#include "bindery/bindings.h"

#include "host/bindery.h"

#include <algorithm>
#include <utility>

namespace hb = host::bindery;

// Must stay ascending: IsManagedAction binary-searches it, and FileText pairs its positions with
// the codes it writes.
const std::array<std::int32_t, kManagedActionCount> managedActions = {
    0, 1, 2, 3, 4, 5, 7, 9, 11, 12, 14, 17, 18, 19, 20, 21, 22,
    24, 25, 26, 28, 29, 31, 32, 38, 39, 40, 41, 42, 45, 46, 48, 53,
};

// Row k must hold managedActions[k]; the last field is the default that FillDefaultBindings copies
// into defaultBindings.
const std::array<ActionInfo, kManagedActionCount> actionTable = {{
    {0, "USE", "USE", 57},
    {1, "WALLSQUASH", "WALLSQUASH", 46},
    {2, "LOOKBACK", "LOOKBACK", 45},
    {3, "RELOAD", "RELOAD", 19},
    {4, "PICKUP", "PICKUP", 33},
    {5, "DROP", "DROP", 33},
    {7, "FIRE / hard punch", "FIRE_HARD_PUNCH", 48},
    {9, "PUNCH / attack", "PUNCH_ATTACK", kMouseLeft},
    {11, "CLIMB", "CLIMB", 57},
    {12, "GRAPPLE", "GRAPPLE", kNoKey},
    {14, "BLOCK", "BLOCK", 15},
    {17, "MOVE FORWARD", "MOVE_FORWARD", 17},
    {18, "MOVE BACKWARDS", "MOVE_BACKWARDS", 31},
    {19, "MOVE LEFT (strafe)", "MOVE_LEFT_STRAFE", 30},
    {20, "MOVE RIGHT (strafe)", "MOVE_RIGHT_STRAFE", 32},
    {21, "PEEK LEFT", "PEEK_LEFT", 16},
    {22, "PEEK RIGHT", "PEEK_RIGHT", 18},
    {24, "MENU", "MENU", 1},
    {25, "ZOOM IN", "ZOOM_IN", kMouseRight},
    {26, "ZOOM OUT", "ZOOM_OUT", kMouseLeft},
    {28, "SNEAK", "SNEAK", 45},
    {29, "RUN", "RUN", 42},
    {31, "ZOOM AIM", "ZOOM_AIM", kMouseRight},
    {32, "LOCK ON / TARGET", "LOCK_ON_TARGET", kMouseRight},
    {38, "LOOKAROUND (FP)", "LOOKAROUND_FP", 20},
    {39, "INVENTORY SLOT 1", "INVENTORY_SLOT_1", 2},
    {40, "INVENTORY SLOT 2", "INVENTORY_SLOT_2", 3},
    {41, "INVENTORY SLOT 3", "INVENTORY_SLOT_3", 4},
    {42, "INVENTORY SLOT 4", "INVENTORY_SLOT_4", 5},
    {45, "CRAWL", "CRAWL", 57},
    {46, "CROUCH", "CROUCH", 47},
    {48, "TOGGLE TORCH (custom)", "TOGGLE_TORCH", kNoKey},
    {53, "EXECUTE", "EXECUTE", kMouseLeft},
}};

// Indexed directly by action index, so every managed index (53 at most) must stay below
// kActionSlots (60).
std::array<KeyCode, kActionSlots> customCode{};
std::array<bool, kActionSlots> hasCustom{};
std::map<std::int32_t, KeyCode> defaultBindings;

namespace {

bool InTable(std::int32_t index)
{
    // The unsigned cast turns a negative index into a huge one, so -1 is rejected along with
    // indices past the table.
    return static_cast<std::uint32_t>(index) <= hb::kHighestActionIndex;
}

volatile std::int8_t* HostCodeByte(std::int32_t index)
{
    // Entry address is table base plus index times entry size; volatile keeps every access a real
    // read or write of the game's memory.
    return reinterpret_cast<volatile std::int8_t*>(hb::kBindingTable +
                                                   static_cast<std::uint32_t>(index) * hb::kBindingEntrySize);
}

} // namespace

const ActionInfo* FindAction(std::int32_t index)
{
    for (const ActionInfo& action : actionTable) {
        if (action.index == index)
            return &action;
    }
    return nullptr;
}

bool IsManagedAction(std::int32_t index)
{
    // Correct only while managedActions stays sorted.
    return std::binary_search(managedActions.begin(), managedActions.end(), index);
}

const char* ActionName(std::int32_t index)
{
    const ActionInfo* action = FindAction(index);
    return action != nullptr ? action->actionName : "UNKNOWN_ACTION";
}

void FillDefaultBindings()
{
    // Built aside and moved in: running out of memory half-way leaves the
    // defaults as they were, never a part of them.
    std::map<std::int32_t, KeyCode> defaults;
    for (const ActionInfo& action : actionTable)
        defaults[action.index] = action.defaultCode;
    defaultBindings = std::move(defaults);
}

KeyCode ReadHostBinding(std::int32_t index)
{
    if (!InTable(index))
        return kNoKey;
    // The signed byte sign-extends: a stored 0xDE reads back as -34, the left mouse button's code.
    return *HostCodeByte(index);
}

bool WriteHostBinding(std::int32_t index, KeyCode code)
{
    // Past this check only the low byte is kept, so a negative code such as -34 round-trips
    // through ReadHostBinding.
    if (!InTable(index))
        return false;
    *HostCodeByte(index) = static_cast<std::int8_t>(static_cast<std::uint8_t>(code & 0xFF));
    return true;
}

void ApplyCustomBindings()
{
    for (const std::int32_t action : managedActions) {
        // An action with no saved code keeps whatever the game's table holds.
        if (hasCustom[static_cast<std::size_t>(action)])
            WriteHostBinding(action, customCode[static_cast<std::size_t>(action)]);
    }
}

void SeedBindings()
{
    for (const std::int32_t action : managedActions) {
        const auto slot = static_cast<std::size_t>(action);
        // A saved code is never overwritten, so seeding after LoadBindings keeps the file's values
        // and only fills the gaps.
        if (!hasCustom[slot]) {
            customCode[slot] = ReadHostBinding(action);
            hasCustom[slot] = true;
        }
    }
}

void ResetBindingsModel()
{
    customCode.fill(kNoKey);
    hasCustom.fill(false);
    defaultBindings.clear();
}
