// Reads and writes of the game's cells and of the objects it hands over.
// Cells may sit at any alignment, so every access goes through memcpy.
#pragma once

#include "host/farsight.h"

#include <cstdint>
#include <cstring>

namespace farsight_memory {

template <typename T>
T Read(std::uintptr_t address)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

template <typename T>
void Write(std::uintptr_t address, T value)
{
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

inline std::uintptr_t At(const void* object, std::uint32_t offset)
{
    return reinterpret_cast<std::uintptr_t>(object) + offset;
}

// A game function at its fixed address, as a pointer of its convention.
template <typename Fn>
Fn HostFunction(std::uintptr_t address)
{
    return reinterpret_cast<Fn>(address);
}

} // namespace farsight_memory
