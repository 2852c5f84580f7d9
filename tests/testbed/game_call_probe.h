// Calls game code the way the game does (arguments pushed, ECX set for a
// thiscall, a call through an import entry or to an address) and measures
// what the callee left on the stack, so a wrong `ret N` shows as a number
// instead of a crash later.
#pragma once

#include <xbyak/xbyak.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace game_call_probe {

struct Outcome {
    std::uint32_t result = 0;
    std::int32_t stackLeft = 0;   // bytes the callee did not remove
};

// `indirect`: call through the pointer at `target` (FF 15), else call `target`.
// `thisValue`: what ECX holds at the call (the object of a thiscall routine).
inline Outcome Call(std::uintptr_t target, bool indirect, const std::vector<std::uint32_t>& arguments,
                    std::uint32_t thisValue = 0)
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(256);
    code.push(ebx);
    code.push(esi);
    code.push(edi);
    code.mov(ebx, esp);
    // Keep the stack 16-byte aligned at the call, as compiled callers do.
    code.and_(esp, ~15u);
    const std::size_t pushed = arguments.size() * 4;
    code.sub(esp, static_cast<std::uint32_t>((16 - pushed % 16) % 16));
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) code.push(dword, *it);
    code.mov(edi, esp);
    code.add(edi, static_cast<std::uint32_t>(pushed));   // where ESP ends for a callee that cleans up
    code.mov(ecx, thisValue);
    if (indirect)
        code.call(ptr[target]);
    else
        code.call(reinterpret_cast<const void*>(target));
    code.mov(esi, edi);
    code.sub(esi, esp);                                  // bytes still on the stack
    code.mov(esp, ebx);
    code.mov(ecx, ptr[esp + 16]);
    code.mov(ptr[ecx], eax);
    code.mov(eax, esi);
    code.pop(edi);
    code.pop(esi);
    code.pop(ebx);
    code.ret();
    Outcome outcome;
    auto probe = code.getCode<std::int32_t(__attribute__((cdecl)) *)(std::uint32_t*)>();
    outcome.stackLeft = probe(&outcome.result);
    return outcome;
}

} // namespace game_call_probe
