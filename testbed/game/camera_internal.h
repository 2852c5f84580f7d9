// Pieces of the camera area that its source files share; not for tests.
#pragma once

#include "testbed/game/camera.h"

namespace standin_game::camera::detail {

// The cells the callers leave their measurements in.
struct CallerCells {
    std::int32_t stackDifference;
    std::uint32_t marksKept;   // 1 when EBX, ESI, EDI and EBP came back
};
extern CallerCells callerCells;

// The stand-in routines behind the jumps at the fixed addresses.
void LayRoutineJumps();
void ResetRoutines();

} // namespace standin_game::camera::detail
