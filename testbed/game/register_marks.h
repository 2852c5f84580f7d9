// Machine code of a caller as strict as the game: it hands the callee EBX,
// ESI, EDI and EBP holding marks, and afterwards finds out whether the
// callee gave them back. Shared by the stand-in game's routines, the
// stand-in loader and the tests' own callers.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <xbyak/xbyak.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <vector>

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

struct StrictCallOutcome {
    std::uint32_t result = 0;      // EAX
    std::int32_t stackLeft = 0;    // bytes of the arguments the callee did not remove
    bool marksKept = false;        // EBX, ESI, EDI and EBP came back
};

// Calls `target` (or, when `indirect`, the address stored at `target`) as
// the game and Windows call code: the arguments pushed on a stack that is
// 4-byte but never 16-byte aligned at the call (ESP is `espAtCall` more than
// a multiple of 16 there), ECX = `thisValue`, the marks in EBX, ESI, EDI
// and EBP. Everything the call notes lives in this frame, so calls on
// several threads, or one inside another, never share state.
inline StrictCallOutcome CallLikeTheGame(std::uintptr_t target, bool indirect,
                                         const std::vector<std::uint32_t>& arguments,
                                         std::uint32_t thisValue = 0, std::uint32_t espAtCall = 12)
{
    using namespace Xbyak::util;
    struct Cells {
        std::uint32_t savedEsp = 0;
        std::uint32_t cleanedEsp = 0;   // where ESP ends for a callee that removes them all
        std::uint32_t result = 0;
        std::int32_t stackLeft = 0;
        std::uint32_t marksKept = 0;
    } cells;
    const auto cell = [](const auto& field) { return reinterpret_cast<std::uintptr_t>(&field); };
    const std::uint32_t pushed = static_cast<std::uint32_t>(arguments.size() * 4);

    Xbyak::CodeGenerator code(256 + 8 * arguments.size());
    Xbyak::Label changed;
    code.push(ebp);
    code.push(ebx);
    code.push(esi);
    code.push(edi);
    code.mov(code.ptr[cell(cells.savedEsp)], esp);
    // With the arguments pushed, ESP is `espAtCall` more than a multiple of 16.
    code.and_(esp, ~15u);
    code.sub(esp, (0u - espAtCall - pushed) & 15u);
    code.mov(code.ptr[cell(cells.cleanedEsp)], esp);
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it)
        code.push(code.dword, *it);
    LoadCallerMarks(code);
    code.mov(ecx, thisValue);
    if (indirect)
        code.call(code.ptr[target]);
    else
        code.call(reinterpret_cast<const void*>(target));
    code.mov(code.ptr[cell(cells.result)], eax);
    code.mov(eax, code.ptr[cell(cells.cleanedEsp)]);
    code.sub(eax, esp);
    code.mov(code.ptr[cell(cells.stackLeft)], eax);
    JumpUnlessMarksKept(code, changed);
    code.mov(code.dword[cell(cells.marksKept)], 1);
    code.L(changed);
    code.mov(esp, code.ptr[cell(cells.savedEsp)]);
    code.pop(edi);
    code.pop(esi);
    code.pop(ebx);
    code.pop(ebp);
    code.ret();
    code.ready();
    code.getCode<void (*)()>()();
    return {cells.result, cells.stackLeft, cells.marksKept != 0};
}

} // namespace standin_game
