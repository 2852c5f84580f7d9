// Checks and writes at the game's fixed code addresses, shared by the
// plug-ins that patch the game at absolute addresses (each links its own
// copy; no plug-in links another).
//
// The game is a 32-bit executable at its preferred base 0x400000. A plug-in
// loaded into a different build must leave it alone, so every writer first
// asks HostImageRecognised() and, for each site, IsCallOperand() or
// IsCallInstruction(), and writes nothing at all when one answer is no.
#pragma once

#include "host/game_image.h"
#include "host/instruction_write.h"
#include "winapi/winapi.h"

#include <cstdint>
#include <cstring>

namespace host {

// True when [address, address + size) is committed and readable memory, so
// a check never faults on an image that is not there.
inline bool IsReadable(std::uintptr_t address, std::size_t size)
{
    const std::uintptr_t end = address + size;
    if (size == 0 || end < address)
        return false;
    while (address < end) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof info) != sizeof info)
            return false;
        const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        if (info.State != MEM_COMMIT || (info.Protect & readable) == 0 || (info.Protect & PAGE_GUARD) != 0)
            return false;
        const std::uintptr_t regionEnd =
            reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (regionEnd <= address)
            return false;
        address = regionEnd;
    }
    return true;
}

// The image at 0x400000 starts with "MZ" and its e_lfanew leads, inside the
// first page, to the "PE\0\0" signature.
inline bool HostImageRecognised()
{
    if (!IsReadable(kImageBase, 0x40))
        return false;
    const auto* image = reinterpret_cast<const std::uint8_t*>(kImageBase);
    if (image[0] != 'M' || image[1] != 'Z')
        return false;
    std::uint32_t lfanew = 0;
    std::memcpy(&lfanew, image + 0x3C, sizeof lfanew);
    if (lfanew < 0x40 || lfanew > 0x1000 - 4 || !IsReadable(kImageBase + lfanew, 4))
        return false;
    return std::memcmp(image + lfanew, "PE\0\0", 4) == 0;
}

// The image's SizeOfImage, read from its optional header; false when that
// field cannot be read. Asked only after HostImageRecognised().
inline bool HostImageSize(std::uint32_t& size)
{
    std::uint32_t lfanew = 0;
    std::memcpy(&lfanew, reinterpret_cast<const void*>(kImageBase + 0x3C), sizeof lfanew);
    const std::uintptr_t field = kImageBase + lfanew + 0x50;   // SizeOfImage, from the signature
    if (!IsReadable(field, sizeof size))
        return false;
    std::memcpy(&size, reinterpret_cast<const void*>(field), sizeof size);
    return true;
}

// A 5-byte relative call starts at `callAddress`.
inline bool IsCallInstruction(std::uintptr_t callAddress)
{
    return IsReadable(callAddress, 5) && *reinterpret_cast<const std::uint8_t*>(callAddress) == 0xE8;
}

// `operandAddress` is the 4-byte operand of a relative call (the byte before
// it is the E8 opcode).
inline bool IsCallOperand(std::uintptr_t operandAddress)
{
    return IsCallInstruction(operandAddress - 1);
}

// The operand that makes the call whose operand is at `operandAddress` reach
// `routine`, in 32-bit wrap-around arithmetic.
inline std::uint32_t CallOperandFor(std::uintptr_t operandAddress, const void* routine)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(routine) - (operandAddress + 4));
}

// Points the call whose operand is at `operandAddress` at `routine`. The
// opcode before it already reads E8; only the operand changes.
inline bool WriteCallOperand(std::uintptr_t operandAddress, const void* routine)
{
    std::uint8_t call[5] = {0xE8};
    const std::uint32_t operand = CallOperandFor(operandAddress, routine);
    std::memcpy(call + 1, &operand, sizeof operand);
    return WriteInstruction(operandAddress - 1, call, sizeof call);
}

} // namespace host
