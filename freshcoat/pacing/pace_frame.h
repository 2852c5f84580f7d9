// The routine the game's frame limiter calls, in place of its frame-time
// routine, once the limiter is installed: it asks the game for the time
// elapsed in the frame, then sleeps for most of what is left and spins for
// the rest, so the frame ends close to its target.
#pragma once

#include "host/freshcoat.h"

#include <cstdint>
#include <type_traits>

// The game's frame-time contract: one stack argument, which the caller
// removes and which is handed unchanged to every query of the game's
// routine; returns the microseconds elapsed in the frame when it ends.
__attribute__((cdecl)) std::uint32_t PaceFrame(std::uint32_t argument);

static_assert(std::is_same_v<decltype(&PaceFrame), host::freshcoat::FrameTimeQuery>,
              "PaceFrame must be callable where the game calls its frame-time routine");
