// Machine code of the game's routines around their calls: the prologue that
// saves the caller's registers, loads the marks and sets ESP a chosen
// distance under a 16-byte boundary; the check after each call; the
// epilogue. Shared by the stand-in game's source files; not for tests.
#pragma once

#include "testbed/game/register_marks.h"

#include <xbyak/xbyak.h>

#include <cstdint>

namespace standin_game::detail {

// A routine's cells: ESP on entry, ESP as each check expects it, and the
// calls that did not keep ESP or a mark.
struct CallerCells {
    std::uint32_t savedEsp = 0;
    std::uint32_t expectedEsp = 0;
    std::uint32_t faults = 0;
};

inline std::uintptr_t CellAddress(const void* cell)
{
    return reinterpret_cast<std::uintptr_t>(cell);
}

// Saves the caller's registers, loads the marks and leaves ESP
// `below` bytes under a 16-byte boundary, where each check expects it.
inline void CallerPrologue(Xbyak::CodeGenerator& code, CallerCells& cells, std::uint32_t below)
{
    using namespace Xbyak::util;
    code.push(ebp);
    code.push(ebx);
    code.push(esi);
    code.push(edi);
    code.mov(code.ptr[CellAddress(&cells.savedEsp)], esp);
    LoadCallerMarks(code);
    code.and_(esp, -16);
    if (below != 0) code.sub(esp, below);
    code.mov(code.ptr[CellAddress(&cells.expectedEsp)], esp);
}

// After a call: counts a fault when a mark or ESP did not come back, and
// puts them back so the routine can go on. EAX is left as the call left it.
inline void CallerCheck(Xbyak::CodeGenerator& code, CallerCells& cells)
{
    using namespace Xbyak::util;
    Xbyak::Label fault;
    Xbyak::Label kept;
    JumpUnlessMarksKept(code, fault);
    code.cmp(esp, code.ptr[CellAddress(&cells.expectedEsp)]);
    code.je(kept);
    code.L(fault);
    code.inc(code.dword[CellAddress(&cells.faults)]);
    code.mov(esp, code.ptr[CellAddress(&cells.expectedEsp)]);
    LoadCallerMarks(code);
    code.L(kept);
}

// Gives the caller its registers back and returns; EAX is kept.
inline void CallerEpilogue(Xbyak::CodeGenerator& code, CallerCells& cells)
{
    using namespace Xbyak::util;
    code.mov(esp, code.ptr[CellAddress(&cells.savedEsp)]);
    code.pop(edi);
    code.pop(esi);
    code.pop(ebx);
    code.pop(ebp);
    code.ret();
}

// A routine's own frame, kept as the game's code keeps it: EBP links the
// caller's frame (so stack walks pass through), then the registers the
// callee must keep. The epilogue finds them from EBP whatever ESP became.
inline void FramedPrologue(Xbyak::CodeGenerator& code)
{
    using namespace Xbyak::util;
    code.push(ebp);
    code.mov(ebp, esp);
    code.push(ebx);
    code.push(esi);
    code.push(edi);
}

inline void FramedEpilogue(Xbyak::CodeGenerator& code)
{
    using namespace Xbyak::util;
    code.lea(esp, code.ptr[ebp - 12]);
    code.pop(edi);
    code.pop(esi);
    code.pop(ebx);
    code.pop(ebp);
    code.ret();
}

} // namespace standin_game::detail
