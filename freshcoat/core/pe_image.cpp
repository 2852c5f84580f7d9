/*
 * Checks a loaded PE32 image's headers, then reads from it only after checking both the image
 * bounds and the page protection that VirtualQuery reports. OpenPeImage checks the MZ signature,
 * the PE signature and SizeOfImage, and yields a PeImage. PeReadDword and PeTextEquals use
 * PeContains for bounds and PeReadable for protection. PeReadable caches the last readable region
 * in the image's mutable fields, so consecutive reads in one region skip VirtualQuery. Addresses
 * are summed in 64 bits and capped at the 4 GiB end of the 32-bit address space.
 */
#include "freshcoat/core/pe_image.h"

#include "winapi/winapi.h"

#include <cstring>

namespace {

constexpr std::uint64_t kAddressSpaceEnd = 0x100000000ull;
constexpr std::uint32_t kDosHeaderSize = 0x40;
constexpr std::uint32_t kDosNtOffset = 0x3C;
// Signature up to the end of data-directory entry 1 (the import directory).
constexpr std::uint32_t kNtHeadersNeeded = kNtImportDirectory + 8;
// No real image places its NT headers this far in; larger values are damage.
constexpr std::uint32_t kMaxNtOffset = 0x10000000;

constexpr std::uint16_t kMzSignature = 0x5A4D;
constexpr std::uint32_t kPeSignature = 0x00004550;

// Protection bits, spelled here so that only the readable ones are listed.
constexpr DWORD kPageNoAccess = 0x01;
constexpr DWORD kPageReadOnly = 0x02;
constexpr DWORD kPageReadWrite = 0x04;
constexpr DWORD kPageWriteCopy = 0x08;
constexpr DWORD kPageExecuteRead = 0x20;
constexpr DWORD kPageExecuteReadWrite = 0x40;
constexpr DWORD kPageExecuteWriteCopy = 0x80;
constexpr DWORD kPageGuard = 0x100;
constexpr DWORD kPageModifiers = 0x700;
constexpr DWORD kMemCommit = 0x1000;

bool ProtectionAllowsRead(DWORD protect)
{
    // A guard page is refused before the modifier bits are masked off: reading it raises a
    // guard-page exception even when its base protection allows reading.
    if (protect & kPageGuard)
        return false;
    switch (protect & ~kPageModifiers) {
    case kPageReadOnly:
    case kPageReadWrite:
    case kPageWriteCopy:
    case kPageExecuteRead:
    case kPageExecuteReadWrite:
    case kPageExecuteWriteCopy:
        return true;
    case kPageNoAccess:
    default:
        return false;
    }
}

std::uint32_t LoadDword(std::uintptr_t address)
{
    std::uint32_t value;
    // memcpy avoids an unaligned typed load; the caller must already have checked that the four
    // bytes are readable.
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

char FoldAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool IsReadableRange(std::uintptr_t address, std::size_t size)
{
    if (size == 0)
        return true;
    // Summed in 64 bits so the end cannot wrap; for example, 0xFFFFFFF0 + 0x20 gives 0x100000010,
    // which is past the end and refused.
    const std::uint64_t end = static_cast<std::uint64_t>(address) + size;
    if (address == 0 || end > kAddressSpaceEnd)
        return false;
    // Each VirtualQuery answer covers a run of pages with one state and one protection, so the
    // next query starts where that run ends.
    std::uint64_t cursor = address;
    while (cursor < end) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(cursor)), &info,
                         sizeof info) == 0)
            return false;
        if (info.State != kMemCommit || !ProtectionAllowsRead(info.Protect))
            return false;
        const std::uint64_t regionEnd =
            static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(info.BaseAddress)) +
            info.RegionSize;
        // A region that does not reach past the cursor would never end the walk.
        if (regionEnd <= cursor)
            return false;
        cursor = regionEnd;
    }
    return true;
}

std::optional<PeImage> OpenPeImage(std::uintptr_t base)
{
    if (base == 0 || !IsReadableRange(base, kDosHeaderSize))
        return std::nullopt;
    std::uint16_t mz;
    std::memcpy(&mz, reinterpret_cast<const void*>(base), sizeof mz);
    if (mz != kMzSignature)
        return std::nullopt;

    // The NT header offset sits at 0x3C, inside the 0x40 DOS bytes already checked as readable.
    const std::uint32_t ntOffset = LoadDword(base + kDosNtOffset);
    if (ntOffset > kMaxNtOffset)
        return std::nullopt;
    // For example, an offset of 0xE8 needs the headers up to 0xE8 + 0x88 = 0x170.
    const std::uint64_t ntEnd = static_cast<std::uint64_t>(ntOffset) + kNtHeadersNeeded;
    if (base + ntEnd > kAddressSpaceEnd || !IsReadableRange(base + ntOffset, kNtHeadersNeeded))
        return std::nullopt;
    if (LoadDword(base + ntOffset) != kPeSignature)
        return std::nullopt;

    const std::uint32_t size = LoadDword(base + ntOffset + kNtSizeOfImage);
    // SizeOfImage must cover the headers just checked, so later rva checks against size also keep
    // reads inside the headers.
    if (size == 0 || ntEnd > size || base + static_cast<std::uint64_t>(size) > kAddressSpaceEnd)
        return std::nullopt;
    return PeImage{base, size, ntOffset};
}

bool PeContains(const PeImage& image, std::uint32_t rva, std::uint32_t length)
{
    // For example, rva 0xFFFFFFFE with length 4 sums to 0x100000002 and is refused rather than
    // wrapping to 2.
    return static_cast<std::uint64_t>(rva) + length <= image.size;
}

namespace {

// True when the `length` bytes at `rva` (inside the image) can be read.
bool PeReadable(const PeImage& image, std::uint32_t rva, std::uint32_t length)
{
    const std::uint64_t begin = image.base + static_cast<std::uint64_t>(rva);
    const std::uint64_t end = begin + length;
    if (begin >= image.readableBegin && end <= image.readableEnd)
        return true;
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(begin)), &info,
                     sizeof info) == 0 ||
        info.State != kMemCommit || !ProtectionAllowsRead(info.Protect))
        return false;
    const std::uint64_t regionBegin = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
    const std::uint64_t regionEnd = regionBegin + info.RegionSize;
    // The answer must contain begin; otherwise caching it would vouch for bytes it does not
    // describe.
    if (regionBegin > begin || regionEnd <= begin)
        return false;
    // mutable lets a const image carry the cache; it is updated even when the read spills into the
    // next region.
    image.readableBegin = regionBegin;
    image.readableEnd = regionEnd;
    // A read across the region's end needs the next region too.
    return end <= regionEnd ||
           IsReadableRange(static_cast<std::uintptr_t>(begin), static_cast<std::size_t>(length));
}

} // namespace

std::optional<std::uint32_t> PeReadDword(const PeImage& image, std::uint32_t rva)
{
    if (!PeContains(image, rva, 4) || !PeReadable(image, rva, 4))
        return std::nullopt;
    return LoadDword(image.base + rva);
}

bool PeTextEquals(const PeImage& image, std::uint32_t rva, const char* text, bool ignoreCase)
{
    if (rva >= image.size)
        return false;
    const char* stored = reinterpret_cast<const char*>(image.base + rva);
    const std::uint32_t available = image.size - rva;
    // Each byte is checked before it is read, so text that runs onto an unreadable page or past
    // SizeOfImage gives false instead of a fault; most checks hit the cached region. A match
    // returns only at a terminator found in both strings.
    for (std::uint32_t i = 0; i < available; ++i) {
        if (!PeReadable(image, rva + i, 1))
            return false;
        const char a = stored[i];
        const char b = text[i];
        if (ignoreCase ? FoldAscii(a) != FoldAscii(b) : a != b)
            return false;
        if (a == '\0')
            return true;
    }
    return false;
}
