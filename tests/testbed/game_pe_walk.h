// An independent reader of a loaded PE32 image, for checking the stand-in
// game from the outside: it finds import entries the way hooking code must
// (descriptors in table order, DLL names ignoring case, ordinals skipped;
// without a lookup list, the entry holding the address the loaded DLL
// exports) and refuses anything that does not lie inside the image.
#pragma once

#include "testbed/win/standin_control.h"

#include <strings.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace game_pe_walk {

struct Descriptor {
    std::string name;
    std::uint32_t lookupRva = 0;
    std::uint32_t addressTableRva = 0;
};

struct Headers {
    std::uint32_t ntOffset = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t importRva = 0;
};

inline std::uint32_t Dword(std::uintptr_t address)
{
    std::uint32_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), 4);
    return value;
}

inline std::uint16_t Word(std::uintptr_t address)
{
    std::uint16_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), 2);
    return value;
}

// The headers, when the image carries valid ones (e_lfanew is trusted only
// within the first page, which the stand-in maps read-only).
inline std::optional<Headers> ReadHeaders(std::uintptr_t base)
{
    if (Word(base) != 0x5A4D) return std::nullopt;
    Headers headers;
    headers.ntOffset = Dword(base + 0x3C);
    if (headers.ntOffset > 0x1000 - 0xF8) return std::nullopt;
    const std::uintptr_t nt = base + headers.ntOffset;
    if (Dword(nt) != 0x00004550 || Word(nt + 0x18) != 0x010B) return std::nullopt;
    headers.sizeOfImage = Dword(nt + 0x50);
    headers.importRva = Dword(nt + 0x80);
    return headers;
}

inline bool Inside(const Headers& headers, std::uint32_t rva, std::uint32_t size)
{
    return rva < headers.sizeOfImage && size <= headers.sizeOfImage - rva;
}

inline std::vector<Descriptor> ReadDescriptors(std::uintptr_t base)
{
    std::vector<Descriptor> descriptors;
    const std::optional<Headers> headers = ReadHeaders(base);
    if (!headers || headers->importRva == 0) return descriptors;
    for (std::uint32_t rva = headers->importRva; Inside(*headers, rva, 20); rva += 20) {
        const std::uintptr_t d = base + rva;
        const std::uint32_t nameRva = Dword(d + 12);
        if (nameRva == 0 || !Inside(*headers, nameRva, 1)) break;
        descriptors.push_back({reinterpret_cast<const char*>(base + nameRva), Dword(d), Dword(d + 16)});
    }
    return descriptors;
}

struct Found {
    std::uintptr_t entry = 0;
    std::uint16_t hint = 0;
};

inline Found FindImport(std::uintptr_t base, const std::string& dll, const std::string& function)
{
    const std::optional<Headers> headers = ReadHeaders(base);
    if (!headers) return {};
    for (const Descriptor& descriptor : ReadDescriptors(base)) {
        if (strcasecmp(descriptor.name.c_str(), dll.c_str()) != 0) continue;
        if (descriptor.lookupRva == 0) {
            const auto exported = reinterpret_cast<std::uintptr_t>(
                GetProcAddress(GetModuleHandleA(dll.c_str()), function.c_str()));
            for (std::uint32_t i = 0; exported != 0 && Inside(*headers, descriptor.addressTableRva + i * 4, 4); ++i) {
                const std::uint32_t value = Dword(base + descriptor.addressTableRva + i * 4);
                if (value == 0) break;
                if (value == exported) return {base + descriptor.addressTableRva + i * 4, 0};
            }
            continue;
        }
        const std::uint32_t lookup = descriptor.lookupRva;
        for (std::uint32_t i = 0; Inside(*headers, lookup + i * 4, 4); ++i) {
            const std::uint32_t value = Dword(base + lookup + i * 4);
            if (value == 0) break;
            if (value & 0x80000000u) continue;
            if (!Inside(*headers, value, 3)) break;
            if (function == reinterpret_cast<const char*>(base + value + 2))
                return {base + descriptor.addressTableRva + i * 4, Word(base + value)};
        }
    }
    return {};
}

} // namespace game_pe_walk
