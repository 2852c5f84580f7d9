// The memory behind the stand-in game: one fixed mapping for the image, one
// for the system DLLs' routines, their protections, and test access that
// ignores those protections.

#include "testbed/game/image_internal.h"
#include "testbed/win/standin_control.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace standin_game {
namespace detail {
namespace {

bool mapped = false;

void MapFixed(std::uintptr_t begin, std::uintptr_t end)
{
    void* want = reinterpret_cast<void*>(begin);
    void* got = mmap(want, end - begin, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                     -1, 0);
    if (got != want) {
        // Without its fixed addresses the stand-in game cannot exist at all.
        std::fprintf(stderr, "stand-in game: cannot map 0x%lx..0x%lx (errno %d)\n",
                     static_cast<unsigned long>(begin), static_cast<unsigned long>(end), errno);
        if (got != MAP_FAILED) munmap(got, end - begin);
        std::abort();
    }
}

int PosixProtection(DWORD protect)
{
    switch (protect & 0xFF) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    default: return PROT_READ | PROT_WRITE | PROT_EXEC;
    }
}

struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
    DWORD protect;
};

const Range kLoadedRanges[] = {
    {kImageBase, kHeadersEnd, PAGE_READONLY},
    {kCodeBegin, kCodeEnd, PAGE_EXECUTE_READ},
    {kImportsBegin, kImportsEnd, PAGE_READONLY},
    {kDataBegin, kDataEnd, PAGE_READWRITE},
    {kSystemCodeBegin, kSystemCodeEnd, PAGE_EXECUTE_READ},
};

// The protection of the pages from `page` on, now: what the stand-in layer
// knows (a module may have changed it through VirtualProtect), else the
// layout's. `runEnd` receives the end of the pages that share it.
DWORD CurrentProtection(std::uintptr_t page, std::uintptr_t* runEnd)
{
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(reinterpret_cast<LPCVOID>(page), &info, sizeof info) == sizeof info &&
        info.State == MEM_COMMIT && info.Protect != 0 && info.RegionSize >= kPageSize) {
        *runEnd = page + info.RegionSize;
        return info.Protect;
    }
    *runEnd = page + kPageSize;
    return LaidProtection(page);
}

bool Accessible(std::uintptr_t address, std::size_t count)
{
    return mapped && address >= kImageBase && address <= kImageEnd && count <= kImageEnd - address;
}

// Runs `access` with the pages of [address, address + count) readable and
// writable, then puts each page's protection back.
template <typename Access>
void WithPagesOpen(std::uintptr_t address, std::size_t count, Access access)
{
    if (!Accessible(address, count))
        throw std::out_of_range("stand-in game: address outside the image");
    if (count == 0) return;
    const std::uintptr_t first = address & ~(kPageSize - 1);
    const std::uintptr_t end = ((address + count - 1) & ~(kPageSize - 1)) + kPageSize;
    std::vector<Range> saved;
    for (std::uintptr_t page = first; page < end;) {
        std::uintptr_t runEnd = 0;
        const DWORD protect = CurrentProtection(page, &runEnd);
        runEnd = std::min(runEnd, end);
        saved.push_back({page, runEnd, protect});
        page = runEnd;
    }
    // Executable as well as writable: another thread may be running this code.
    mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ | PROT_WRITE | PROT_EXEC);
    access();
    for (const Range& range : saved)
        mprotect(reinterpret_cast<void*>(range.begin), range.end - range.begin, PosixProtection(range.protect));
}

} // namespace

void MapOnce()
{
    if (mapped) return;
    MapFixed(kImageBase, kImageEnd);
    MapFixed(kSystemCodeBegin, kSystemCodeEnd);
    mapped = true;
}

void UnprotectForLaying()
{
    mprotect(reinterpret_cast<void*>(kImageBase), kSizeOfImage, PROT_READ | PROT_WRITE | PROT_EXEC);
    mprotect(reinterpret_cast<void*>(kSystemCodeBegin), kSystemCodeEnd - kSystemCodeBegin,
             PROT_READ | PROT_WRITE | PROT_EXEC);
}

void ApplyLoadedProtections()
{
    for (const Range& range : kLoadedRanges) {
        mprotect(reinterpret_cast<void*>(range.begin), range.end - range.begin, PosixProtection(range.protect));
        standin::NoteMappedRange(range.begin, range.end - range.begin, range.protect);
    }
    __builtin___clear_cache(reinterpret_cast<char*>(kImageBase), reinterpret_cast<char*>(kImageEnd));
}

DWORD LaidProtection(std::uintptr_t address)
{
    for (const Range& range : kLoadedRanges)
        if (address >= range.begin && address < range.end) return range.protect;
    return PAGE_NOACCESS;
}

} // namespace detail

void WriteBytes(std::uintptr_t address, const std::vector<std::uint8_t>& bytes)
{
    detail::WithPagesOpen(address, bytes.size(), [&] {
        if (!bytes.empty()) std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
    });
}

std::vector<std::uint8_t> ReadBytes(std::uintptr_t address, std::size_t count)
{
    std::vector<std::uint8_t> bytes(count);
    detail::WithPagesOpen(address, count, [&] {
        if (count != 0) std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), count);
    });
    return bytes;
}

void WriteDword(std::uintptr_t address, std::uint32_t value)
{
    WriteBytes(address, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)});
}

std::uint32_t ReadDword(std::uintptr_t address)
{
    std::vector<std::uint8_t> b = ReadBytes(address, 4);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

std::uintptr_t CallTarget(std::uintptr_t callAddress)
{
    return static_cast<std::uint32_t>(callAddress + 5 + ReadDword(callAddress + 1));
}

} // namespace standin_game
