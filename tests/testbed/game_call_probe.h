// Calls game code the way the game does (arguments pushed, a call through an
// import entry or to an address) and measures what the callee left on the
// stack, so a wrong `ret N` shows as a number instead of a crash later.
#pragma once

#include <xbyak/xbyak.h>

#include <cstdint>
#include <vector>

namespace game_call_probe {

struct Outcome {
    std::uint32_t result = 0;
    std::int32_t stackLeft = 0;   // bytes the callee did not remove
};

// `indirect`: call through the pointer at `target` (FF 15), else call `target`.
inline Outcome Call(std::uintptr_t target, bool indirect, const std::vector<std::uint32_t>& arguments)
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(256);
    code.push(ebx);
    code.push(esi);
    code.mov(ebx, esp);
    for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) code.push(dword, *it);
    if (indirect)
        code.call(ptr[target]);
    else
        code.call(reinterpret_cast<const void*>(target));
    code.mov(esi, ebx);
    code.sub(esi, esp);
    code.mov(esp, ebx);
    code.mov(ecx, ptr[esp + 12]);
    code.mov(ptr[ecx], eax);
    code.mov(eax, esi);
    code.pop(esi);
    code.pop(ebx);
    code.ret();
    Outcome outcome;
    auto probe = code.getCode<std::int32_t(__attribute__((cdecl)) *)(std::uint32_t*)>();
    outcome.stackLeft = probe(&outcome.result);
    return outcome;
}

} // namespace game_call_probe
