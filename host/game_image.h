// The game's executable as every plug-in expects it: one build, loaded at
// its preferred base. Kept free of Windows declarations, so that programs
// which only read the game's file (the game-build checker) share it.
#pragma once

#include <cstdint>

namespace host {

constexpr std::uintptr_t kImageBase = 0x400000;

} // namespace host
