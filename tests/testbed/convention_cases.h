// Callee code for the tests of the stand-ins' strict callers: a callee that
// notes the ESP it was called with, and callees that each lose one of the
// registers a callee must give back.
#pragma once

#include "testbed/game/register_marks.h"

#include <cstdint>
#include <vector>

namespace convention_test {

// `mov [cell], esp`, as bytes to lay into the game's image.
inline std::vector<std::uint8_t> NoteEspBytes(const std::uint32_t* cell)
{
    std::vector<std::uint8_t> bytes = {0x89, 0x25};
    const auto address = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(cell));
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(address >> shift));
    return bytes;
}

// xor of EBX, ESI, EDI and EBP with itself, in that order, as bytes.
inline const std::vector<std::vector<std::uint8_t>> kRegisterLossBytes = {
    {0x31, 0xDB}, {0x31, 0xF6}, {0x31, 0xFF}, {0x31, 0xED}};

// The same four losses, for callees built with Xbyak.
struct RegisterLoss {
    const char* name;
    void (*emit)(Xbyak::CodeGenerator&);
};
inline const RegisterLoss kRegisterLosses[] = {
    {"EBX lost", [](Xbyak::CodeGenerator& c) { c.xor_(c.ebx, c.ebx); }},
    {"ESI lost", [](Xbyak::CodeGenerator& c) { c.xor_(c.esi, c.esi); }},
    {"EDI lost", [](Xbyak::CodeGenerator& c) { c.xor_(c.edi, c.edi); }},
    {"EBP lost", [](Xbyak::CodeGenerator& c) { c.xor_(c.ebp, c.ebp); }},
};

} // namespace convention_test
