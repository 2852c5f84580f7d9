// Lines about GetVersionEx calls answered before the installer's version
// pass: the settings are not known yet, so they are held until that pass
// decides what becomes of them.
#pragma once

#include "winapi/winapi.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// False until the installer's version pass ends the early phase.
extern std::atomic<bool> earlyPhaseOver;

// The 16 most recent early lines (oldest first) and how many older ones
// were pushed out. Guarded by its own lock (taken exclusively: a plain
// mutex), held only around this record.
struct EarlyEventBuffer {
    static constexpr std::size_t kCapacity = 16;
    SRWLOCK lock = SRWLOCK_INIT;
    std::array<std::string, kCapacity> lines;
    std::size_t first = 0;
    std::size_t count = 0;
    std::uint32_t dropped = 0;
};
extern EarlyEventBuffer earlyEventBuffer;

// Buffers `line` when the early phase is not over, deciding and pushing
// under one hold of the buffer's lock; a full buffer drops its oldest line.
// False, with `line` left as it is, once the phase is over: the flush has
// then taken (or is about to take) the buffer, so nothing may land in it.
bool BufferIfEarly(std::string& line);

struct EarlyEvents {
    std::vector<std::string> lines;   // oldest first
    std::uint32_t dropped = 0;
};
// Takes every buffered line and the dropped count, leaving both empty.
EarlyEvents TakeEarlyEvents();
