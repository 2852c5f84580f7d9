// The game's version queries: two routines (from 0x4B7400) that call
// GetVersionExA and GetVersionExW through the game's KERNEL32 import entries
// (`FF 15`) with the structure they are given, as the game's start-up does
// before it picks its code paths.
//
// Like the game's other routines each call is made on a stack aligned to 4
// bytes only, with marks in EBX, ESI, EDI and EBP, and afterwards counts a
// fault when ESP or a mark did not come back (VersionQueryFaults). Each
// routine serves one thread at a time; any thread may run them. Build()
// lays them again and clears the count.
#pragma once

#include "winapi/winapi.h"

#include <cstdint>

namespace standin_game {

constexpr std::uintptr_t kVersionQueryCodeA = 0x4B7400;
constexpr std::uintptr_t kVersionQueryCodeW = 0x4B7500;

// GetVersionExA(info) / GetVersionExW(info) through the import entry;
// returns what the call returned. `info` is passed as it is (null, or a
// structure of any declared size).
BOOL RunVersionQueryA(void* info);
BOOL RunVersionQueryW(void* info);

// Calls from the two routines that did not give back ESP, EBX, ESI, EDI or
// EBP as they were, since Build.
std::uint32_t VersionQueryFaults();

} // namespace standin_game
