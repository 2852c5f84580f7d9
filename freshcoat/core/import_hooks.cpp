#include "freshcoat/core/import_hooks.h"

#include "freshcoat/core/messages.h"
#include "freshcoat/core/pe_image.h"
#include "host/instruction_write.h"

#include <cstdint>
#include <optional>

namespace {

// Import descriptor fields and thunk layout of PE32.
constexpr std::uint32_t kDescriptorSize = 20;
constexpr std::uint32_t kDescriptorLookupList = 0;
constexpr std::uint32_t kDescriptorDllName = 12;
constexpr std::uint32_t kDescriptorAddressTable = 16;
constexpr std::uint32_t kThunkSize = 4;
constexpr std::uint32_t kImportByOrdinal = 0x80000000u;
constexpr std::uint32_t kHintSize = 2;

// RVA of the address-table entry for `functionName` in a descriptor with a
// lookup list, or nothing. A list that leaves the image or its readable
// pages ends there: the address table too, since its entry is read before
// it is replaced.
std::optional<std::uint32_t> FindEntryByName(const PeImage& image, std::uint32_t lookupList,
                                             std::uint32_t addressTable, const char* functionName)
{
    for (std::uint64_t index = 0;; ++index) {
        const std::uint64_t lookupRva = lookupList + index * kThunkSize;
        const std::uint64_t entryRva = addressTable + index * kThunkSize;
        if (lookupRva > UINT32_MAX || entryRva > UINT32_MAX)
            return std::nullopt;
        const auto lookup = PeReadDword(image, static_cast<std::uint32_t>(lookupRva));
        if (!lookup || *lookup == 0 || !PeReadDword(image, static_cast<std::uint32_t>(entryRva)))
            return std::nullopt;
        if (*lookup & kImportByOrdinal)
            continue;
        if (*lookup <= UINT32_MAX - kHintSize &&
            PeTextEquals(image, *lookup + kHintSize, functionName, false))
            return static_cast<std::uint32_t>(entryRva);
    }
}

// Without a lookup list the address table was the name list only until the
// loader resolved it: now it holds the functions' addresses, so the entry is
// the one holding the address the DLL exports under that name.
std::optional<std::uint32_t> FindEntryByAddress(const PeImage& image, std::uint32_t addressTable,
                                                const char* dllName, const char* functionName)
{
    const HMODULE dll = GetModuleHandleA(dllName);
    if (!dll)
        return std::nullopt;
    const auto exported = reinterpret_cast<std::uintptr_t>(GetProcAddress(dll, functionName));
    if (exported == 0)
        return std::nullopt;
    for (std::uint64_t entryRva = addressTable; entryRva <= UINT32_MAX; entryRva += kThunkSize) {
        const auto entry = PeReadDword(image, static_cast<std::uint32_t>(entryRva));
        if (!entry || *entry == 0)
            return std::nullopt;
        if (*entry == exported)
            return static_cast<std::uint32_t>(entryRva);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> FindEntryInDescriptor(const PeImage& image, std::uint32_t descriptor,
                                                   const char* dllName, const char* functionName)
{
    const auto addressTable = PeReadDword(image, descriptor + kDescriptorAddressTable);
    const auto lookupList = PeReadDword(image, descriptor + kDescriptorLookupList);
    if (!addressTable || !lookupList || *addressTable == 0)
        return std::nullopt;
    if (*lookupList == 0)
        return FindEntryByAddress(image, *addressTable, dllName, functionName);
    return FindEntryByName(image, *lookupList, *addressTable, functionName);
}

struct EntrySwitch {
    std::uintptr_t entry;
    void** previousSlot;
};

void PublishPreviousEntry(void* context)
{
    const auto* change = static_cast<const EntrySwitch*>(context);
    const std::uintptr_t previous =
        __atomic_load_n(reinterpret_cast<std::uintptr_t*>(change->entry), __ATOMIC_ACQUIRE);
    __atomic_store_n(change->previousSlot, reinterpret_cast<void*>(previous), __ATOMIC_RELEASE);
}

// Publishes the previous value before the entry switches, so a call that
// takes the new entry at once already finds its way on.
// An entry that already holds the replacement stays as it is, and so does
// *previousSlot: taking the replacement as its own previous function would
// make it call itself.
bool ReplaceImportEntry(std::uintptr_t entry, const void* replacement, void** previousSlot)
{
    if (__atomic_load_n(reinterpret_cast<const void* const*>(entry), __ATOMIC_ACQUIRE) == replacement)
        return true;
    EntrySwitch change{entry, previousSlot};
    host::InstructionWriteOptions options;
    options.protection = PAGE_READWRITE;
    options.flushWholeProcess = true;
    if (previousSlot) {
        options.beforeStores = &PublishPreviousEntry;
        options.context = &change;
    }
    const auto value = reinterpret_cast<std::uintptr_t>(replacement);
    return host::WriteCodeValue(entry, &value, sizeof value, options);
}

} // namespace

bool HookImport(HMODULE image, const char* dllName, const char* functionName,
                const void* replacement, void** previousSlot)
{
    if (!image || !dllName || !functionName || !replacement)
        return false;
    const auto pe = OpenPeImage(reinterpret_cast<std::uintptr_t>(image));
    if (!pe)
        return false;
    const auto directory = PeReadDword(*pe, pe->ntHeaders + kNtImportDirectory);
    if (!directory || *directory == 0)
        return false;

    for (std::uint64_t descriptor = *directory;
         descriptor + kDescriptorSize <= pe->size; descriptor += kDescriptorSize) {
        const auto rva = static_cast<std::uint32_t>(descriptor);
        const auto nameRva = PeReadDword(*pe, rva + kDescriptorDllName);
        if (!nameRva || *nameRva == 0)
            return false;
        if (!PeTextEquals(*pe, *nameRva, dllName, true))
            continue;
        // A DLL may be listed in several descriptors: a miss here goes on.
        if (const auto entry = FindEntryInDescriptor(*pe, rva, dllName, functionName))
            return ReplaceImportEntry(pe->base + *entry, replacement, previousSlot);
    }
    return false;
}

void HookImportLogged(HMODULE image, const char* dllName, const char* functionName,
                      const void* replacement, void** previousSlot)
{
    if (previousSlot != nullptr)
        __atomic_store_n(previousSlot, nullptr, __ATOMIC_RELEASE);
    const bool hooked = HookImport(image, dllName, functionName, replacement, previousSlot);
    MessageLine line;
    line << (hooked ? "Patched " : "Failed to patch ") << dllName << "!" << functionName;
    line.Emit();
}
