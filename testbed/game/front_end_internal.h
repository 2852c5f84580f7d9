// State of the stand-in front end shared by its source files; not for tests.
#pragma once

#include "testbed/game/front_end.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace standin_game::detail {

// Object layout (see front_end.h).
constexpr std::uint32_t kPageBytes = 0x2E0;
constexpr std::uint32_t kPageTag = 0x45474150;  // "PAGE"
constexpr std::uint32_t kPageSlots = 0x18;
constexpr int kPageSlotCount = 125;
constexpr std::uint32_t kPageCompleted = 0x210;
constexpr std::uint32_t kPageReturn = 0x234;
constexpr std::uint32_t kPageName = 0x23C;
constexpr std::uint32_t kPageFlags = 0x2D9;

constexpr std::uint32_t kEntryBytes = 0x90;
constexpr std::uint32_t kEntryTag = 0x52544E45;  // "ENTR"
constexpr std::uint32_t kEntryName = 0x4;
constexpr std::uint32_t kEntryLabel = 0xC;
constexpr std::uint32_t kEntryPosition = 0x14;
constexpr std::uint32_t kEntryScale = 0x1C;
constexpr std::uint32_t kEntryColour = 0x24;
constexpr std::uint32_t kEntryHighlighted = 0x64;
constexpr std::uint32_t kEntryFlag = 0x70;
constexpr std::uint32_t kEntryKind = 0x74;
constexpr std::uint32_t kEntryCode = 0x80;

constexpr std::uint32_t kManagerBytes = 0x100;
constexpr std::uint32_t kManagerPages = 0x28;
constexpr std::uint32_t kManagerPageCount = 0xF0;
constexpr std::uint32_t kManagerActivePage = 0xF4;
constexpr std::uint32_t kManagerPageCapacity = (kManagerPageCount - kManagerPages) / 4;

constexpr std::size_t kPageQueryLimit = 100000;

// A text as the front end passes it: characters and their count.
struct TextPair {
    const char* text;
    std::uint32_t length;
};
struct Point {
    float x;
    float y;
};

struct FrontEndState {
    std::mutex lock;   // guards the records and the allocation list
    std::vector<FrontEndCall> calls;
    std::vector<std::string> pageQueries;
    std::size_t managerRequests = 0;
    std::function<void()> findEntryObserver;
    Colour colour = kStartColour;
    // Everything the game's allocator handed out since the last Build, and
    // the texts entries keep.
    std::vector<std::unique_ptr<std::uint8_t[]>> allocations;
    std::vector<std::unique_ptr<char[]>> texts;
    std::uint8_t* manager = nullptr;
    // 0x562DF0 answers null while set (the front end does not exist).
    bool managerAbsent = false;
};
FrontEndState& FrontEnd();

template <typename T>
T Get(const void* object, std::uint32_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof value);
    return value;
}
template <typename T>
void Set(void* object, std::uint32_t offset, T value)
{
    std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof value);
}

// The text of a {chars, length} pair at `offset` ("" when the pointer is null).
std::string PairText(const void* object, std::uint32_t offset);
// A NUL-terminated copy the front end keeps until the next Build.
const char* KeepText(const std::string& text);

// The game's routines, without recording: what the stand-in uses to lay the
// game's own pages.
std::uint8_t* AllocateGameMemory(std::uint32_t size);
void* ConstructPageAt(void* memory);
void* NewEntry(std::int32_t kind, const std::string& name, const std::string& label, Point position,
               Point scale);
void AddEntryTo(void* page, void* entry);
void RegisterWithManager(void* page);
void* FindEntryOn(const void* page, const char* name);

// Machine code: thunks at the routines' addresses and the menu's key-text
// code around 0x5602B3.
void LayFrontEndRoutines();
void LayKeyTextCode();

} // namespace standin_game::detail
