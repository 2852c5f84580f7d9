// Pieces of the camera area that its source files share; not for tests.
#pragma once

#include "testbed/game/camera.h"

namespace standin_game::camera::detail {

// The cells the callers leave their measurements in.
struct CallerCells {
    std::int32_t stackDifference;
    std::uint32_t ebx;
    std::uint32_t esi;
    std::uint32_t edi;
    std::uint32_t ebp;
};
extern CallerCells callerCells;

constexpr std::uint32_t kEbxSentinel = 0x5EB05EB0;
constexpr std::uint32_t kEsiSentinel = 0x51E051E0;
constexpr std::uint32_t kEdiSentinel = 0x7ED17ED1;
constexpr std::uint32_t kEbpSentinel = 0xEB9EB9E0;

// The stand-in routines behind the jumps at the fixed addresses.
void LayRoutineJumps();
void ResetRoutines();

} // namespace standin_game::camera::detail
