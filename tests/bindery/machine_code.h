// Small pieces of machine code for Bindery's tests: a caller that checks
// which registers a call leaves intact, and routines that fault.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <xbyak/xbyak.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <memory>

namespace bindery_test {

// What a call made through CallWithMarks left behind.
struct MarkedCall {
    std::uint32_t result = 0;   // EAX
    bool marksKept = false;     // EBX, ESI, EDI and EBP came back as they went in
};

// Calls the cdecl routine `routine(first, second)` with distinctive values
// in EBX, ESI, EDI and EBP, as compiled code holding its own values there
// would, and checks them afterwards. The stack is 16-byte aligned at the
// call.
class MarkedCaller {
public:
    MarkedCaller() : code_(std::make_unique<Xbyak::CodeGenerator>(256))
    {
        using namespace Xbyak::util;
        Xbyak::CodeGenerator& c = *code_;
        Xbyak::Label changed;
        c.push(ebp);
        c.push(ebx);
        c.push(esi);
        c.push(edi);
        c.mov(ebx, kMarkB);
        c.mov(esi, kMarkS);
        c.mov(edi, kMarkD);
        c.mov(ebp, kMarkP);
        // Arguments above the four saved registers and the return address:
        // routine +20, first +24, second +28, out +32. After the padding
        // word each push moves the next argument to the same offset, +32.
        c.sub(esp, 4);
        c.push(dword[esp + 32]);   // second
        c.push(dword[esp + 32]);   // first
        c.call(dword[esp + 32]);   // routine
        c.add(esp, 12);
        c.mov(ecx, dword[esp + 32]);   // out
        c.mov(dword[ecx], eax);
        c.mov(byte[ecx + 4], 0);
        c.cmp(ebx, kMarkB);
        c.jne(changed);
        c.cmp(esi, kMarkS);
        c.jne(changed);
        c.cmp(edi, kMarkD);
        c.jne(changed);
        c.cmp(ebp, kMarkP);
        c.jne(changed);
        c.mov(byte[ecx + 4], 1);
        c.L(changed);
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
        } out{0, false};
        using Entry = void(__attribute__((cdecl)) *)(const void*, std::uint32_t, std::uint32_t, Out*);
        code_->getCode<Entry>()(routine, first, second, &out);
        return {out.result, out.kept};
    }

private:
    static constexpr std::uint32_t kMarkB = 0x0B0B0B0B;
    static constexpr std::uint32_t kMarkS = 0x05151515;
    static constexpr std::uint32_t kMarkD = 0x0D1D1D1D;
    static constexpr std::uint32_t kMarkP = 0x0E0B0E0B;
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
