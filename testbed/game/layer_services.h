// What the game's code asks of the stand-in Windows layer beyond the Windows
// API: moving the simulated clock, and marking the game's own bookkeeping so
// that tests counting a module's allocations skip it. The Windows lane lays
// the same code over the real system, whose clock moves by itself and which
// counts no allocations: there both are no-ops.
#pragma once

#include <cstdint>

#ifdef _WIN32
namespace standin_game::detail {

inline void AdvanceSimulatedClock(std::uint64_t) {}

class OwnRecords {
public:
    OwnRecords() {}
    ~OwnRecords() {}
    OwnRecords(const OwnRecords&) = delete;
    OwnRecords& operator=(const OwnRecords&) = delete;
};

} // namespace standin_game::detail
#else
#include "testbed/win/standin_control.h"

namespace standin_game::detail {

// In the stand-in's real-clock mode this moves nothing anyone reads.
inline void AdvanceSimulatedClock(std::uint64_t microseconds)
{
    standin::AdvanceClockMicroseconds(microseconds);
}

using OwnRecords = standin::RecordingScope;

} // namespace standin_game::detail
#endif
