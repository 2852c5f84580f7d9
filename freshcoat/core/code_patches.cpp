/*
 * Redirects 5-byte relative calls, patches bytes only after checking them, and writes 32-bit code
 * values, each through the host's write primitives. RedirectCall reads the current target with
 * CallSiteTarget and builds the new instruction with CallDisplacement. When a slot is given, the
 * old target is published from inside host::WriteInstruction through its beforeStores callback.
 */
#include "freshcoat/core/code_patches.h"

#include "freshcoat/core/pe_image.h"
#include "host/instruction_write.h"

#include <cstring>

namespace {

// E8 is the x86 near call: the opcode plus a 32-bit displacement counted from the end of the
// 5-byte instruction.
constexpr std::uint8_t kCallOpcode = 0xE8;
constexpr std::size_t kCallSize = 5;

struct PreviousTarget {
    void** slot;
    std::uintptr_t target;
};

// The release store makes the target visible to any thread that later reads the slot with acquire
// order.
void PublishPreviousTarget(void* context)
{
    const auto* previous = static_cast<const PreviousTarget*>(context);
    __atomic_store_n(previous->slot, reinterpret_cast<void*>(previous->target), __ATOMIC_RELEASE);
}

} // namespace

// Example: a call at 0x401000 that must reach 0x402000 gets 0x402000 - 0x401005 = 0xFFB; a lower
// target wraps around to a large unsigned value.
std::uint32_t CallDisplacement(std::uintptr_t callAddress, std::uintptr_t target)
{
    return static_cast<std::uint32_t>(target) - (static_cast<std::uint32_t>(callAddress) + 5u);
}

std::optional<std::uintptr_t> CallSiteTarget(std::uintptr_t callAddress)
{
    if (!IsReadableRange(callAddress, kCallSize))
        return std::nullopt;
    const auto* code = reinterpret_cast<const std::uint8_t*>(callAddress);
    if (code[0] != kCallOpcode)
        return std::nullopt;
    std::uint32_t displacement;
    std::memcpy(&displacement, code + 1, sizeof displacement);
    // The sum wraps at 32 bits, so a call at 0x401000 with displacement 0xFFFFF000 resolves to
    // 0x400005.
    return static_cast<std::uintptr_t>(static_cast<std::uint32_t>(callAddress) + 5u + displacement);
}

std::optional<std::uintptr_t> RedirectCall(std::uintptr_t callAddress, const void* replacement,
                                           void** previousSlot,
                                           std::optional<std::uintptr_t> expectedTarget)
{
    // A null replacement is refused before any code is read.
    if (!replacement)
        return std::nullopt;
    const auto current = CallSiteTarget(callAddress);
    // Both refusals return before the write, so neither the code nor the slot changes.
    if (!current || (expectedTarget && *expectedTarget != *current))
        return std::nullopt;
    const std::uint32_t displacement =
        CallDisplacement(callAddress, reinterpret_cast<std::uintptr_t>(replacement));
    // The opcode fills byte 0 and the remaining bytes start at zero; memcpy then places the
    // displacement without an unaligned store.
    std::uint8_t call[kCallSize] = {kCallOpcode};
    std::memcpy(call + 1, &displacement, sizeof displacement);
    // The slot is filled once the protection is open, so a refused write
    // leaves it as it was.
    PreviousTarget previous{previousSlot, *current};
    host::InstructionWriteOptions options;
    if (previousSlot) {
        options.beforeStores = &PublishPreviousTarget;
        options.context = &previous;
    }
    if (!host::WriteInstruction(callAddress, call, kCallSize, options))
        return std::nullopt;
    // The answer is the target read before the write, not the replacement.
    return current;
}

bool PatchBytesChecked(std::uintptr_t address, const std::uint8_t* expected,
                       const std::uint8_t* replacement, std::size_t count)
{
    // Every one of the count bytes must match `expected`; a single difference leaves the code
    // untouched.
    if (!expected || !replacement || count == 0 || !IsReadableRange(address, count))
        return false;
    if (std::memcmp(reinterpret_cast<const void*>(address), expected, count) != 0)
        return false;
    return host::WriteInstruction(address, replacement, count);
}

bool WriteCodeDword(std::uintptr_t address, std::uint32_t value)
{
    return host::WriteCodeValue(address, &value, sizeof value);
}
