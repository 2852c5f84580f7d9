// The game's sites that Freshcoat changes, as offsets from the host image's
// base (Freshcoat is handed the image and adds them), with the conventions
// of the routines it reaches there.
#pragma once

#include <cstdint>

namespace host::freshcoat {

// ---- Frame limiter ----------------------------------------------------------
// The limiter's 5-byte relative call (E8) of the game's frame-time routine.
constexpr std::uint32_t kFrameTimeCall = 0xD29A;
// The limiter's frame duration in microseconds: a 32-bit immediate operand
// a few bytes after that call (the compare that follows its `add esp, 4`).
constexpr std::uint32_t kFrameDurationImmediate = 0xD2A3;

// The game's frame-time routine: one 32-bit argument on the stack, which the
// caller removes; returns the microseconds elapsed in the current frame as
// an unsigned 32-bit value in EAX. EBX, ESI, EDI and EBP are kept.
using FrameTimeQuery = std::uint32_t(__attribute__((cdecl)) *)(std::uint32_t argument);

} // namespace host::freshcoat
