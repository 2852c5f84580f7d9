// Writing into the game's code: call redirects, checked byte patches, code
// values and COM method-table slots. Each write goes through the module's
// one code-write primitive (host/instruction_write.h): protection opened,
// bytes changed so that no running thread meets a torn instruction,
// protection restored, instruction cache flushed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// Target of the 5-byte E8 call at `callAddress`, or nothing when the byte
// there is not 0xE8.
std::optional<std::uintptr_t> CallSiteTarget(std::uintptr_t callAddress);

// Points the call at `callAddress` to `replacement`. Refuses (writing
// nothing) a byte other than 0xE8, or a current target other than
// `expectedTarget` when one is given. The current target goes into
// *previousSlot (when given) before the call is switched. Returns the
// previous target, or nothing on failure.
std::optional<std::uintptr_t> RedirectCall(std::uintptr_t callAddress, const void* replacement,
                                           void** previousSlot,
                                           std::optional<std::uintptr_t> expectedTarget = {});

// Replaces `count` bytes at `address`, the start of an instruction, only
// when all of them equal `expected`.
bool PatchBytesChecked(std::uintptr_t address, const std::uint8_t* expected,
                       const std::uint8_t* replacement, std::size_t count);

// Overwrites a 32-bit value inside an instruction, without checking it. The
// value must lie in one aligned 8-byte block (it then changes in one store).
bool WriteCodeDword(std::uintptr_t address, std::uint32_t value);

// Puts `replacement` into method-table slot `slotIndex` of a COM object.
// *previousSlot receives the slot's old value only while it is still null.
// True when the slot holds the replacement afterwards. Callers hold their
// own lock around it.
bool HookVtableSlot(void* object, unsigned slotIndex, const void* replacement,
                    void** previousSlot);

// E8 displacement that makes a call at `callAddress` reach `target`
// (32-bit wrap-around arithmetic).
std::uint32_t CallDisplacement(std::uintptr_t callAddress, std::uintptr_t target);
