// The game's addresses, fields and calling conventions that Bindery uses.
// The game is loaded at its preferred base 0x400000; everything here is
// absolute.
#pragma once

#include <cstdint>

namespace host::bindery {

#define HOST_CDECL __attribute__((cdecl))
#define HOST_THISCALL __attribute__((thiscall))

// A text as the front end passes it around: characters and their count.
struct NamePair {
    const char* text;
    std::uint32_t length;
};
struct Vec2 {
    float x;
    float y;
};

// ---- Key names --------------------------------------------------------------
// The call inside the menu code that asks for a key's display text, and
// its 4-byte operand.
constexpr std::uintptr_t kKeyNameCall = 0x5602B3;
constexpr std::uintptr_t kKeyNameCallOperand = kKeyNameCall + 1;

// ---- Binding table ------------------------------------------------------------
// One 4-byte entry per action; byte 0 holds the key code as a signed byte.
constexpr std::uintptr_t kBindingTable = 0x76E1C8;
constexpr std::uint32_t kBindingEntrySize = 4;
constexpr std::uint32_t kHighestActionIndex = 59;

// ---- Front end ----------------------------------------------------------------
constexpr std::uintptr_t kFrontEndManager = 0x562DF0;   // plain, returns the manager
constexpr std::uintptr_t kIsPageActive = 0x5623F0;      // member of the manager
constexpr std::uintptr_t kAllocate = 0x580ED0;          // cdecl(size)
constexpr std::uintptr_t kConstructPage = 0x553100;     // member, this = the memory
constexpr std::uintptr_t kSetColour = 0x561910;         // cdecl(four integers)
constexpr std::uintptr_t kMakeTextEntry = 0x55EFF0;     // cdecl(text, position, scale)
constexpr std::uintptr_t kMakeBindingEntry = 0x55D2D0;  // cdecl(label, position, label, scale)
constexpr std::uintptr_t kMakeLinkEntry = 0x55FB20;     // cdecl(target, label, position, 0)
constexpr std::uintptr_t kAddEntry = 0x5646F0;          // member of a page
constexpr std::uintptr_t kCompletePage = 0x563FD0;      // member of a page
constexpr std::uintptr_t kRegisterPage = 0x5626A0;      // member of the manager
constexpr std::uintptr_t kFindEntry = 0x564040;         // member of a page

using FrontEndManagerFn = void*(HOST_CDECL*)();
using IsPageActiveFn = std::uint8_t(HOST_THISCALL*)(void* manager, const NamePair* name);
using AllocateFn = void*(HOST_CDECL*)(std::uint32_t size);
using ConstructPageFn = void*(HOST_THISCALL*)(void* memory);
using SetColourFn = void(HOST_CDECL*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t);
using MakeTextEntryFn = void*(HOST_CDECL*)(const NamePair* text, const Vec2* position, const Vec2* scale);
using MakeBindingEntryFn = void*(HOST_CDECL*)(const NamePair* label, const Vec2* position,
                                              const NamePair* labelAgain, const Vec2* scale);
using MakeLinkEntryFn = void*(HOST_CDECL*)(const NamePair* target, const NamePair* label,
                                           const Vec2* position, std::int32_t zero);
using AddEntryFn = void(HOST_THISCALL*)(void* page, void* entry);
using CompletePageFn = void(HOST_THISCALL*)(void* page);
using RegisterPageFn = void(HOST_THISCALL*)(void* manager, void* page);
using FindEntryFn = void*(HOST_THISCALL*)(void* page, const char* const* nameCell);

constexpr std::uint32_t kPageSize = 0x2E0;

// Front-end manager fields.
constexpr std::uint32_t kManagerPages = 0x28;       // array of page pointers
constexpr std::uint32_t kManagerPageCount = 0xF0;   // 32-bit count

// Page fields.
constexpr std::uint32_t kPageEntrySlots = 0x18;     // 125 entry pointers
constexpr std::uint32_t kPageEntrySlotCount = 125;
constexpr std::uint32_t kPageReturnName = 0x234;    // pointer, then length at +0x238
constexpr std::uint32_t kPageOwnName = 0x23C;       // pointer, then length at +0x240
constexpr std::uint32_t kPageFlags = 0x2D9;         // three bytes

// Entry fields.
constexpr std::uint32_t kEntryName = 0x4;           // pointer, then length at +0x8
constexpr std::uint32_t kEntryHighlighted = 0x64;   // byte
constexpr std::uint32_t kEntryFlag = 0x70;          // byte
constexpr std::uint32_t kEntryKind = 0x74;          // 32-bit
constexpr std::uint32_t kEntryKeyCode = 0x80;       // 32-bit signed key code
constexpr std::int32_t kBindingEntryKind = 19;

// ---- Player, weapons and the torch ---------------------------------------------
constexpr std::uintptr_t kPlayerCell = 0x789490;    // pointer to the player, or null
constexpr std::uint32_t kPlayerInventory = 0x1BC;   // pointer to the inventory
constexpr std::uint32_t kInventorySlots[5] = {0x4, 0x10, 0x14, 0x18, 0x1C};
constexpr std::uint32_t kWeaponTorchObject = 0x6C;  // pointer
constexpr std::uint32_t kTorchObjectQualifies = 0x2B0;  // 32-bit, nonzero qualifies
// Returns the weapon in a slot: player in ECX, slot in EAX, result in EAX,
// no stack arguments (a register convention no compiler names, so it is
// reached through a small assembly bridge).
constexpr std::uintptr_t kWeaponInSlot = 0x4F66C6;
constexpr std::uintptr_t kTorchOn = 0x5271F1;       // member of the weapon, no stack arguments
constexpr std::uintptr_t kTorchOff = 0x527201;      // member of the weapon, no stack arguments
using TorchSwitchFn = void(HOST_THISCALL*)(void* weapon);
// The game's formatted print: cdecl(channel, format, ...).
constexpr std::uintptr_t kPrint = 0x53D8D0;
using PrintFn = void(HOST_CDECL*)(std::int32_t channel, const char* format, ...);

// ---- Everything above, for the check of the image ------------------------------
// Each fixed address with the bytes Bindery touches there; a routine counts
// with its first byte only. All of it must lie inside the image's
// SizeOfImage before Bindery writes anything.
struct FixedRange {
    std::uintptr_t address;
    std::uint32_t size;
};
constexpr FixedRange kFixedRanges[] = {
    {kKeyNameCall, 5},
    {kBindingTable, (kHighestActionIndex + 1) * kBindingEntrySize},
    {kFrontEndManager, 1}, {kIsPageActive, 1}, {kAllocate, 1}, {kConstructPage, 1},
    {kSetColour, 1}, {kMakeTextEntry, 1}, {kMakeBindingEntry, 1}, {kMakeLinkEntry, 1},
    {kAddEntry, 1}, {kCompletePage, 1}, {kRegisterPage, 1}, {kFindEntry, 1},
    {kPlayerCell, 4},
    {kWeaponInSlot, 1}, {kTorchOn, 1}, {kTorchOff, 1}, {kPrint, 1},
};

#undef HOST_CDECL
#undef HOST_THISCALL

} // namespace host::bindery
