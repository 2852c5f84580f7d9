#include "freshcoat/core/code_patches.h"

#include "freshcoat/core/pe_image.h"
#include "freshcoat/core/protected_write.h"

#include <cstring>

namespace {

constexpr std::uint8_t kCallOpcode = 0xE8;
constexpr std::size_t kCallSize = 5;

// One store for a 32-bit value that may sit at any byte inside an
// instruction.
typedef std::uint32_t __attribute__((aligned(1), may_alias)) UnalignedDword;

void StoreDword(std::uintptr_t address, std::uint32_t value)
{
    *reinterpret_cast<volatile UnalignedDword*>(address) = value;
}

} // namespace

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
    return static_cast<std::uintptr_t>(static_cast<std::uint32_t>(callAddress) + 5u + displacement);
}

std::optional<std::uintptr_t> RedirectCall(std::uintptr_t callAddress, const void* replacement,
                                           void** previousSlot,
                                           std::optional<std::uintptr_t> expectedTarget)
{
    if (!replacement)
        return std::nullopt;
    const auto current = CallSiteTarget(callAddress);
    if (!current || (expectedTarget && *expectedTarget != *current))
        return std::nullopt;
    const std::uint32_t displacement =
        CallDisplacement(callAddress, reinterpret_cast<std::uintptr_t>(replacement));
    const bool written = ProtectedWrite(
        callAddress, kCallSize, PAGE_EXECUTE_READWRITE, FlushScope::WrittenBytes, [&] {
            if (previousSlot)
                __atomic_store_n(previousSlot, reinterpret_cast<void*>(*current),
                                 __ATOMIC_RELEASE);
            // The opcode byte already reads E8; writing the displacement
            // first keeps a thread running through the site on whole
            // instructions as far as one store allows.
            StoreDword(callAddress + 1, displacement);
            *reinterpret_cast<volatile std::uint8_t*>(callAddress) = kCallOpcode;
        });
    if (!written)
        return std::nullopt;
    return current;
}

bool PatchBytesChecked(std::uintptr_t address, const std::uint8_t* expected,
                       const std::uint8_t* replacement, std::size_t count)
{
    if (!expected || !replacement || count == 0 || !IsReadableRange(address, count))
        return false;
    if (std::memcmp(reinterpret_cast<const void*>(address), expected, count) != 0)
        return false;
    return ProtectedWrite(address, count, PAGE_EXECUTE_READWRITE, FlushScope::WrittenBytes, [&] {
        std::memcpy(reinterpret_cast<void*>(address), replacement, count);
    });
}

bool WriteCodeDword(std::uintptr_t address, std::uint32_t value)
{
    return ProtectedWrite(address, sizeof value, PAGE_EXECUTE_READWRITE, FlushScope::WrittenBytes,
                          [&] { StoreDword(address, value); });
}
