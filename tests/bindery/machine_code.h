// Small pieces of machine code for Bindery's tests: a caller that checks
// which registers a call leaves intact, and routines that fault.
#pragma once

#include "testbed/game/register_marks.h"

#include <cstdint>
#include <memory>

namespace bindery_test {

// What a call made through MarkedCaller left behind.
struct MarkedCall {
    std::uint32_t result = 0;   // EAX
    bool marksKept = false;     // EBX, ESI, EDI and EBP came back as they went in
    bool stackKept = false;     // ESP came back where it was before the arguments
};

// Calls the cdecl routine `routine(first, second)` the way the game's code
// would: with distinctive values in EBX, ESI, EDI and EBP, on a stack that
// is only 4-byte aligned (ESP is 4 more than a multiple of 16 at the
// call), and checks afterwards that those registers and ESP are as they
// were.
class MarkedCaller {
public:
    MarkedCaller() : code_(std::make_unique<Xbyak::CodeGenerator>(256))
    {
        using namespace Xbyak::util;
        Xbyak::CodeGenerator& c = *code_;
        Xbyak::Label changed, stackWrong;
        c.push(ebp);
        c.push(ebx);
        c.push(esi);
        c.push(edi);
        // Arguments above the four saved registers and the return address:
        // routine +20, first +24, second +28, out +32.
        c.mov(eax, esp);
        c.mov(ptr[entryEsp_.get()], eax);
        c.and_(esp, -16);
        c.sub(esp, 4);
        c.push(dword[eax + 28]);      // second
        c.push(dword[eax + 24]);      // first; ESP % 16 == 4 at the call
        c.mov(ecx, dword[eax + 20]);
        standin_game::LoadCallerMarks(c);
        c.call(ecx);
        c.add(esp, 8);                // cdecl: the caller removes them
        c.mov(ecx, ptr[entryEsp_.get()]);
        c.mov(edx, dword[ecx + 32]);  // out
        c.mov(dword[edx], eax);
        c.mov(byte[edx + 4], 0);
        c.mov(byte[edx + 5], 0);
        c.mov(eax, ecx);
        c.and_(eax, -16);
        c.sub(eax, 4);
        c.cmp(esp, eax);
        c.jne(stackWrong);
        c.mov(byte[edx + 5], 1);
        c.L(stackWrong);
        standin_game::JumpUnlessMarksKept(c, changed);
        c.mov(byte[edx + 4], 1);
        c.L(changed);
        c.mov(esp, ecx);
        c.pop(edi);
        c.pop(esi);
        c.pop(ebx);
        c.pop(ebp);
        c.ret();
    }

    MarkedCall Call(const void* routine, std::uint32_t first, std::uint32_t second) const
    {
        struct Out {
            std::uint32_t result;
            bool kept;
            bool stackKept;
        } out{0, false, false};
        using Entry = void(__attribute__((cdecl)) *)(const void*, std::uint32_t, std::uint32_t, Out*);
        code_->getCode<Entry>()(routine, first, second, &out);
        return {out.result, out.kept, out.stackKept};
    }

private:
    // Where the code keeps ESP across the call (one call at a time).
    std::unique_ptr<std::uint32_t> entryEsp_ = std::make_unique<std::uint32_t>(0);
    std::unique_ptr<Xbyak::CodeGenerator> code_;
};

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
