// Machine code of a caller as strict as the game: it hands the callee EBX,
// ESI, EDI and EBP holding marks, and afterwards finds out whether the
// callee gave them back. Shared by the stand-in game's routines and the
// tests' own callers.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <xbyak/xbyak.h>
#pragma GCC diagnostic pop

#include <cstdint>

namespace standin_game {

struct RegisterMarks {
    std::uint32_t ebx;
    std::uint32_t esi;
    std::uint32_t edi;
    std::uint32_t ebp;
};
inline constexpr RegisterMarks kCallerMarks = {0x0B0B0B0B, 0x05151515, 0x0D1D1D1D, 0x0E0B0E0B};

inline void LoadCallerMarks(Xbyak::CodeGenerator& code)
{
    using namespace Xbyak::util;
    code.mov(ebx, kCallerMarks.ebx);
    code.mov(esi, kCallerMarks.esi);
    code.mov(edi, kCallerMarks.edi);
    code.mov(ebp, kCallerMarks.ebp);
}

// Jumps to `changed` when a register no longer holds its mark; falls
// through otherwise. EAX, ECX and EDX are left alone.
inline void JumpUnlessMarksKept(Xbyak::CodeGenerator& code, const Xbyak::Label& changed)
{
    using namespace Xbyak::util;
    code.cmp(ebx, kCallerMarks.ebx);
    code.jne(changed);
    code.cmp(esi, kCallerMarks.esi);
    code.jne(changed);
    code.cmp(edi, kCallerMarks.edi);
    code.jne(changed);
    code.cmp(ebp, kCallerMarks.ebp);
    code.jne(changed);
}

} // namespace standin_game
