// What the stand-in layer recorded of instruction-cache flushes, as the
// tests of code writers ask it.
#pragma once

#include "testbed/win/standin_control.h"

#include <cstddef>
#include <cstdint>

// Some FlushInstructionCache of this process covered [address, address + size).
inline bool FlushedFromInstructionCache(std::uintptr_t address, std::size_t size)
{
    for (const standin::FlushCall& flush : standin::FlushCalls())
        if (flush.process == GetCurrentProcess() && flush.address <= address &&
            address + size <= flush.address + flush.size)
            return true;
    return false;
}
