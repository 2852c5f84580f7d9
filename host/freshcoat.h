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

// ---- Affinity ---------------------------------------------------------------
// The game's one SetProcessAffinityMask call, `call dword ptr [0x6381B4]`
// (the import entry of that function), as the game's build has it.
constexpr std::uint32_t kAffinityCall = 0x2154F9;
constexpr std::uint8_t kAffinityCallBytes[6] = {0xFF, 0x15, 0xB4, 0x81, 0x63, 0x00};
// What replaces it: a relative call (its displacement is computed at run
// time from where the replacement lies) and a one-byte NOP, so the next
// instruction keeps its address.
constexpr std::uint8_t kAffinityPatchBytes[6] = {0xE8, 0x00, 0x00, 0x00, 0x00, 0x90};
// The convention the call site expects of its target: SetProcessAffinityMask's,
// two stack arguments (process handle, mask) removed by the callee, BOOL in EAX.
using AffinityRoutine = std::int32_t(__attribute__((stdcall)) *)(void* process, std::uint32_t mask);

// ---- Audio start-up ----------------------------------------------------------
// The game's audio start-up routine calls FMOD through seven 5-byte relative
// calls (E8), each leading to an import thunk (`FF 25` and the address of
// the method's import entry). Rows in the order the direct patch checks and
// rewrites them; the two speaker-mode sites share their target.
struct AudioStartupCall {
    const char* name;             // as the direct patch's lines print it
    std::uint32_t site;           // offset of the E8
    std::uint32_t expectedTarget; // offset of the thunk the build calls
};
constexpr AudioStartupCall kAudioStartupCalls[7] = {
    {"getVersion", 0xCE544, 0x21595C},
    {"setSoftwareChannels", 0xCE55B, 0x215956},
    {"getDriverCaps", 0xCE57D, 0x215950},
    {"setDSPBufferSize", 0xCE5AB, 0x21594A},
    {"setSpeakerMode", 0xCE5CA, 0x215944},
    {"setSpeakerModeRetry", 0xCE62F, 0x215944},
    {"setSoftwareFormat", 0xCE5F6, 0x21593E},
};

// ---- Audio setter elision ---------------------------------------------------
// Return addresses (offsets) of the one game call of each setter whose
// repeated values are skipped: the instruction after the game's
// `call dword ptr [entry]`.
constexpr std::uint32_t kEventSetVolumeReturn = 0xCE322;
constexpr std::uint32_t kEventSetPitchReturn = 0xCE3BA;
constexpr std::uint32_t kChannelSetPausedReturn = 0xC4CFE;
constexpr std::uint32_t kChannelSetVolumeReturn = 0xC3F6B;

} // namespace host::freshcoat
