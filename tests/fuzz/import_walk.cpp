// OpenPeImage and HookImport's import walk on a damaged image of the host.
//
// The image is laid at the start of a no-access reservation of 256 MiB +
// 64 KiB (as far as NT headers are believed to lie, and a little more):
// only the input's own pages are committed, so any read the walk did not
// check first faults. VirtualQuery and VirtualProtect over the reservation,
// and over everything above it, are answered here, as Windows would answer
// for an image with nothing else above it.
//
// Input: one byte each choosing the DLL name, the function name, options
// and a page made no-access (0: none); a zero-terminated name used where a
// choice asks for the input's own; then the image's bytes.
//
// Must hold: OpenPeImage accepts exactly the headers a careful reading of
// the same bytes accepts; HookImport succeeds exactly when that reading finds
// an entry of the requested name in a descriptor of the requested DLL (the
// DLL's case ignored), and then the slot holds the entry's old value and
// the entry the replacement, and no other byte changed; when it fails, no
// byte and no slot changed. Page protections are as they were afterwards.
#include "freshcoat/core/import_hooks.h"
#include "freshcoat/core/pe_image.h"
#include "testbed/win/standin_control.h"
#include "tests/fuzz/support/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using Address = std::uint64_t;

constexpr Address kReservationSize = 256 * 1024 * 1024 + 64 * 1024;
constexpr Address kAddressSpaceEnd = Address(1) << 32;
// Dwords of the image with these values are replaced before the walk: by
// the address the requested function is exported at (so an address table
// without a lookup list can hold it), and by the replacement itself.
constexpr std::uint32_t kExportMarker = 0xE7E7E7E7;
constexpr std::uint32_t kReplacementMarker = 0xE8E8E8E8;
constexpr std::uintptr_t kSlotUntouched = 0x5A5A5A5A;

// Options byte.
constexpr std::uint8_t kGiveSlot = 0x01;
constexpr std::uint8_t kPlantMarkers = 0x02;
constexpr std::uint8_t kReadOnlyImage = 0x04;

const char* const kDllNames[] = {"WINMM.dll", "KERNEL32.dll", "kernel32.dll", "USER32.dll", nullptr};
const char* const kFunctionNames[] = {"timeBeginPeriod", "Sleep", "GetTickCount", "timeGetTime", nullptr};

struct Reservation {
    Address base = 0;
    Address pageSize = 0;
    // Committed pages from the base, each with its protection.
    std::vector<DWORD> protect;
};

Reservation& Space()
{
    static Reservation& space = *new Reservation;
    return space;
}

Address CommittedEnd()
{
    const Reservation& space = Space();
    return space.base + space.protect.size() * space.pageSize;
}

int ToProt(DWORD protect)
{
    switch (protect) {
    case PAGE_READONLY:
        return PROT_READ;
    case PAGE_READWRITE:
        return PROT_READ | PROT_WRITE;
    default:
        return PROT_NONE;
    }
}

void Protect(Address begin, Address end, int prot)
{
    if (end > begin &&
        mprotect(reinterpret_cast<void*>(static_cast<std::uintptr_t>(begin)),
                 static_cast<std::size_t>(end - begin), prot) != 0)
        fuzz::Fail("mprotect", __FILE__, __LINE__, "cannot change the reservation's pages");
}

// VirtualQuery over [base, 2^32): committed pages in runs of one
// protection, then the rest of the reservation reserved, then free.
void Query(std::uintptr_t address, MEMORY_BASIC_INFORMATION& info)
{
    const Reservation& space = Space();
    const Address page = Address(address) & ~(space.pageSize - 1);
    info = MEMORY_BASIC_INFORMATION{};
    info.BaseAddress = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(page));
    const Address reservationEnd = space.base + kReservationSize;
    if (page < CommittedEnd()) {
        std::size_t index = static_cast<std::size_t>((page - space.base) / space.pageSize);
        const DWORD protect = space.protect[index];
        while (index < space.protect.size() && space.protect[index] == protect)
            ++index;
        info.AllocationBase = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(space.base));
        info.AllocationProtect = PAGE_NOACCESS;
        info.RegionSize = static_cast<SIZE_T>(space.base + index * space.pageSize - page);
        info.State = MEM_COMMIT;
        info.Protect = protect;
        info.Type = MEM_IMAGE;
    } else if (page < reservationEnd) {
        info.AllocationBase = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(space.base));
        info.AllocationProtect = PAGE_NOACCESS;
        info.RegionSize = static_cast<SIZE_T>(reservationEnd - page);
        info.State = MEM_RESERVE;
        info.Type = MEM_IMAGE;
    } else {
        info.RegionSize = static_cast<SIZE_T>(kAddressSpaceEnd - page);
        info.State = MEM_FREE;
        info.Protect = PAGE_NOACCESS;
    }
}

void Changed(std::uintptr_t begin, std::uintptr_t end, DWORD protect)
{
    Reservation& space = Space();
    for (Address page = begin; page < end; page += space.pageSize) {
        FUZZ_REQUIRE(page >= space.base && page < CommittedEnd());
        space.protect[static_cast<std::size_t>((page - space.base) / space.pageSize)] = protect;
    }
}

// ---- The careful reading, over a copy of the image's bytes ----------------

struct Image {
    Address base = 0;
    const std::vector<std::uint8_t>* bytes = nullptr; // the committed pages' bytes
    const std::vector<DWORD>* protect = nullptr;
    Address pageSize = 0;
    std::uint32_t size = 0; // SizeOfImage
    std::uint32_t ntHeaders = 0;
};

// Every byte of [rva, rva + length) lies on a committed readable page.
bool Readable(const Image& image, Address rva, Address length)
{
    if (rva + length > image.bytes->size())
        return false;
    for (Address page = rva / image.pageSize; page * image.pageSize < rva + length; ++page)
        if ((*image.protect)[static_cast<std::size_t>(page)] == PAGE_NOACCESS)
            return false;
    return true;
}

std::uint32_t Dword(const Image& image, Address rva)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | (*image.bytes)[static_cast<std::size_t>(rva) + i];
    return value;
}

// A dword inside SizeOfImage on readable pages.
std::optional<std::uint32_t> Field(const Image& image, Address rva)
{
    if (rva + 4 > image.size || !Readable(image, rva, 4))
        return std::nullopt;
    return Dword(image, rva);
}

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// The zero-terminated text at `rva`, wholly inside the image and on
// readable pages, equals `wanted`.
bool NameIs(const Image& image, Address rva, const std::string& wanted, bool ignoreCase)
{
    for (std::size_t i = 0; i <= wanted.size(); ++i) {
        if (rva + i >= image.size || !Readable(image, rva + i, 1))
            return false;
        const char stored = static_cast<char>((*image.bytes)[static_cast<std::size_t>(rva + i)]);
        const char expected = i < wanted.size() ? wanted[i] : '\0';
        if (ignoreCase ? Lower(stored) != Lower(expected) : stored != expected)
            return false;
    }
    return true;
}

std::optional<Image> OpenImage(Address base, const std::vector<std::uint8_t>& bytes,
                               const std::vector<DWORD>& protect, Address pageSize)
{
    Image image{base, &bytes, &protect, pageSize, 0, 0};
    if (!Readable(image, 0, 0x40) || bytes[0] != 'M' || bytes[1] != 'Z')
        return std::nullopt;
    const std::uint32_t nt = Dword(image, 0x3C);
    // The headers up to the import directory's entry must be there.
    if (nt > 0x10000000u || base + nt + 0x88 > kAddressSpaceEnd || !Readable(image, nt, 0x88) ||
        Dword(image, nt) != 0x00004550u)
        return std::nullopt;
    const std::uint32_t size = Dword(image, nt + 0x50);
    if (size < Address(nt) + 0x88 || base + size > kAddressSpaceEnd)
        return std::nullopt;
    image.size = size;
    image.ntHeaders = nt;
    return image;
}

// What the walk must come to: the RVA of the address-table entry to
// replace, or nothing.
std::optional<std::uint32_t> ExpectedEntry(const Image& image, const std::string& dll,
                                           const std::string& function, std::uint32_t exported)
{
    const auto directory = Field(image, Address(image.ntHeaders) + 0x80);
    if (!directory || *directory == 0)
        return std::nullopt;
    for (Address descriptor = *directory; descriptor + 20 <= image.size; descriptor += 20) {
        const auto name = Field(image, descriptor + 12);
        if (!name || *name == 0)
            return std::nullopt; // the end of the table, or a table that cannot be read on
        if (!NameIs(image, *name, dll, true))
            continue;
        const auto lookup = Field(image, descriptor);
        const auto table = Field(image, descriptor + 16);
        if (!lookup || !table || *table == 0)
            continue;
        if (*lookup == 0) {
            // Bound already: the entry that holds the exported address.
            if (exported == 0)
                continue;
            for (Address entry = *table; entry < kAddressSpaceEnd; entry += 4) {
                const auto value = Field(image, entry);
                if (!value || *value == 0)
                    break;
                if (*value == exported)
                    return static_cast<std::uint32_t>(entry);
            }
            continue;
        }
        for (Address index = 0;; ++index) {
            const Address lookupEntry = *lookup + 4 * index;
            const Address entry = *table + 4 * index;
            const auto value = lookupEntry < kAddressSpaceEnd ? Field(image, lookupEntry) : std::nullopt;
            // A list ends at 0, or where either list runs off the readable image.
            if (!value || *value == 0 || entry >= kAddressSpaceEnd || !Field(image, entry))
                break;
            if ((*value & 0x80000000u) == 0 && NameIs(image, Address(*value) + 2, function, false))
                return static_cast<std::uint32_t>(entry);
        }
    }
    return std::nullopt;
}

// ---- One run --------------------------------------------------------------

void Replacement() {}

void ClearCommitted()
{
    Reservation& space = Space();
    Protect(space.base, CommittedEnd(), PROT_READ | PROT_WRITE);
    std::memset(reinterpret_cast<void*>(static_cast<std::uintptr_t>(space.base)), 0,
                static_cast<std::size_t>(CommittedEnd() - space.base));
    Protect(space.base, CommittedEnd(), PROT_NONE);
    space.protect.clear();
}

void PlantMarkers(std::vector<std::uint8_t>& bytes, std::uint32_t exported, std::uint32_t replacement)
{
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        std::uint32_t value;
        std::memcpy(&value, &bytes[at], 4);
        if (value == kExportMarker && exported != 0)
            std::memcpy(&bytes[at], &exported, 4);
        else if (value == kReplacementMarker)
            std::memcpy(&bytes[at], &replacement, 4);
    }
}

void RunOne(const std::uint8_t* data, std::size_t size)
{
    fuzz::InputReader in(data, size);
    const std::uint8_t dllChoice = in.Byte();
    const std::uint8_t functionChoice = in.Byte();
    const std::uint8_t options = in.Byte();
    const std::uint8_t noAccessPage = in.Byte();
    const std::string ownName = in.Text(64);
    std::vector<std::uint8_t> bytes = in.Rest();
    if (bytes.size() > kReservationSize)
        bytes.resize(static_cast<std::size_t>(kReservationSize));

    const char* dllChosen = kDllNames[dllChoice % std::size(kDllNames)];
    const char* functionChosen = kFunctionNames[functionChoice % std::size(kFunctionNames)];
    const std::string dll = dllChosen != nullptr ? dllChosen : ownName;
    const std::string function = functionChosen != nullptr ? functionChosen : ownName;

    // The memory area's records are cleared before the hook below; the
    // stand-in's other areas are never touched here, and a whole
    // standin::Reset() would cost more than the walk.
    Reservation& space = Space();
    standin::SetMemoryRangeAnswer(static_cast<std::uintptr_t>(space.base),
                                  static_cast<SIZE_T>(kAddressSpaceEnd - space.base), Query, Changed);

    // The image as it lies: the input's pages, zeros after it on the last.
    const HMODULE module = GetModuleHandleA(dll.c_str());
    const auto exported =
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(module ? GetProcAddress(module, function.c_str()) : nullptr));
    const auto replacement = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&Replacement));
    if (options & kPlantMarkers)
        PlantMarkers(bytes, exported, replacement);
    const std::size_t pages = static_cast<std::size_t>((bytes.size() + space.pageSize - 1) / space.pageSize);
    bytes.resize(pages * space.pageSize, 0);
    space.protect.assign(pages, (options & kReadOnlyImage) ? PAGE_READONLY : PAGE_READWRITE);
    if (noAccessPage != 0 && noAccessPage <= pages)
        space.protect[noAccessPage - 1u] = PAGE_NOACCESS;
    auto* base = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(space.base));
    Protect(space.base, CommittedEnd(), PROT_READ | PROT_WRITE);
    if (!bytes.empty())
        std::memcpy(base, bytes.data(), bytes.size());
    for (std::size_t page = 0; page < pages; ++page)
        Protect(space.base + page * space.pageSize, space.base + (page + 1) * space.pageSize,
                ToProt(space.protect[page]));
    const std::vector<DWORD> protectBefore = space.protect;

    // The headers.
    const auto expected = OpenImage(space.base, bytes, protectBefore, space.pageSize);
    const auto opened = OpenPeImage(static_cast<std::uintptr_t>(space.base));
    FUZZ_REQUIRE_MSG(opened.has_value() == expected.has_value(),
                     opened ? "headers accepted that must be refused" : "headers refused that must be accepted");
    if (opened) {
        FUZZ_REQUIRE(opened->base == space.base);
        FUZZ_REQUIRE(opened->size == expected->size);
        FUZZ_REQUIRE(opened->ntHeaders == expected->ntHeaders);
    }

    // The walk.
    std::optional<std::uint32_t> entry;
    if (expected)
        entry = ExpectedEntry(*expected, dll, function, exported);
    bool mustSucceed = entry.has_value();
    bool mustWrite = false;
    std::uint32_t oldValue = 0;
    if (entry) {
        oldValue = Dword(*expected, *entry);
        // An entry that already holds the replacement is left as it is. One
        // that straddles an aligned 8-byte block cannot be switched in one
        // store and is refused.
        const Address address = space.base + *entry;
        mustWrite = oldValue != replacement;
        if (mustWrite && (address & 7) > 4)
            mustSucceed = mustWrite = false;
    }

    standin::ClearMemoryRecords();
    void* slot = reinterpret_cast<void*>(kSlotUntouched);
    void** slotGiven = (options & kGiveSlot) ? &slot : nullptr;
    const bool hooked = HookImport(reinterpret_cast<HMODULE>(base), dll.c_str(), function.c_str(),
                                   reinterpret_cast<const void*>(&Replacement), slotGiven);
    FUZZ_REQUIRE_MSG(hooked == mustSucceed,
                     std::string(hooked ? "hooked" : "did not hook") + " " + dll + "!" + function +
                         (entry ? " (entry at RVA " + std::to_string(*entry) + ")" : " (no entry expected)"));

    // Memory: the one entry changed, or nothing.
    FUZZ_REQUIRE(space.protect == protectBefore);
    Protect(space.base, CommittedEnd(), PROT_READ);
    std::vector<std::uint8_t> after(base, base + bytes.size());
    if (mustWrite) {
        std::memcpy(&bytes[*entry], &replacement, 4);
        FUZZ_REQUIRE_MSG(slot == (slotGiven ? reinterpret_cast<void*>(oldValue)
                                            : reinterpret_cast<void*>(kSlotUntouched)),
                         "the slot does not hold the entry's old value");
    } else {
        FUZZ_REQUIRE_MSG(slot == reinterpret_cast<void*>(kSlotUntouched), "the slot changed");
        for (const standin::VirtualProtectCall& call : standin::VirtualProtectCalls())
            FUZZ_REQUIRE_MSG(!call.result, "pages were opened for writing though nothing was to be written");
    }
    for (std::size_t at = 0; at < bytes.size(); ++at)
        FUZZ_REQUIRE_MSG(after[at] == bytes[at], "image byte at RVA " + std::to_string(at) + " changed");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Reservation& space = Space();
    space.pageSize = static_cast<Address>(sysconf(_SC_PAGESIZE));
    void* reserved = mmap(nullptr, static_cast<std::size_t>(kReservationSize), PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED)
        fuzz::Fail("mmap", __FILE__, __LINE__, "cannot reserve the image's address range");
    space.base = reinterpret_cast<std::uintptr_t>(reserved);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    RunOne(data, size);
    ClearCommitted();
    return 0;
}
