// Bindery's two controls pages inside the game's front end, and what
// happens when the player presses Enter on one of their entries.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// The two custom pages, built once by BuildCustomPages; owned by the game.
extern void* movementPage;
extern void* actionPage;
// The key-binding entries created on each page, in creation order.
extern std::vector<void*> movementEntries;
extern std::vector<void*> actionEntries;

// Builds "mymovementkeys" and "myactionkeys" and registers them with the
// front end.
void BuildCustomPages();

// Creates one key-binding entry on `page` showing the action's current key.
// `entryName` becomes the entry's name and must outlive the entry.
void AddBindingEntry(void* page, const char* label, float x, float y, std::int32_t actionIndex,
                     const char* entryName);

// Points the "controls" page's "movementkeys" and "actionkeys" entries at the
// custom pages. Called under bindingsLock.
void LinkCustomPages();

// Shows the host table's current code on every entry of the list.
void RefreshEntries(const std::vector<void*>& entries);

// Acts on the highlighted entry of the visible custom page: starts a capture
// on a key-binding entry, restores the defaults on "reset".
void ActivateSelectedEntry();

// Test support: no pages built, no entries listed.
void ResetPagesState();

// ---- Fields of the game's objects ------------------------------------------------
// Objects of the game are raw memory to us; fields are copied in and out so
// no C++ type is imposed on them.
template <typename T>
inline T ReadHostField(const void* object, std::uint32_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof value);
    return value;
}

template <typename T>
inline void WriteHostField(void* object, std::uint32_t offset, T value)
{
    std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof value);
}
