// Small pieces of machine code for Bindery's tests: a call that checks
// which registers it leaves intact, and routines that fault.
#pragma once

#include "testbed/game/register_marks.h"

#include <cstdint>
#include <memory>

namespace bindery_test {

// What a call made through CallMarked left behind.
struct MarkedCall {
    std::uint32_t result = 0;   // EAX
    bool marksKept = false;     // EBX, ESI, EDI and EBP came back as they went in
    bool stackKept = false;     // ESP came back where it was before the arguments
};

// Calls the cdecl routine `routine(first, second)` the way the game's code
// would (the stand-in game's strict caller): on a stack that is only
// 4-byte aligned, with marks in EBX, ESI, EDI and EBP, checked afterwards
// with ESP.
inline MarkedCall CallMarked(const void* routine, std::uint32_t first, std::uint32_t second)
{
    const standin_game::StrictCallOutcome outcome =
        standin_game::CallLikeTheGame(reinterpret_cast<std::uintptr_t>(routine), false, {first, second});
    // A cdecl callee leaves both arguments for the caller to remove.
    return {outcome.result, outcome.marksKept, outcome.stackLeft == 8};
}

// A cdecl body `void (void* context)` that overwrites EBX, ESI, EDI and EBP
// and then reads the 32-bit value at `faultAddress`.
class ClobberThenRead {
public:
    explicit ClobberThenRead(std::uintptr_t faultAddress) : code_(std::make_unique<Xbyak::CodeGenerator>(128))
    {
        using namespace Xbyak::util;
        Xbyak::CodeGenerator& c = *code_;
        c.push(ebp);
        c.push(ebx);
        c.push(esi);
        c.push(edi);
        c.mov(ebx, 0xDEAD0001);
        c.mov(esi, 0xDEAD0002);
        c.mov(edi, 0xDEAD0003);
        c.mov(ebp, 0xDEAD0004);
        c.mov(eax, static_cast<std::uint32_t>(faultAddress));
        c.mov(eax, dword[eax]);
        c.pop(edi);
        c.pop(esi);
        c.pop(ebx);
        c.pop(ebp);
        c.ret();
    }
    const void* Code() const { return code_->getCode(); }
    void (*Body() const)(void*) { return code_->getCode<void (*)(void*)>(); }

private:
    std::unique_ptr<Xbyak::CodeGenerator> code_;
};

} // namespace bindery_test
