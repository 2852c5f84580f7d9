// Bounds-checked reading of a PE32 image loaded in this process.
//
// Headers of the host may be damaged or belong to an unexpected build; every
// read of an image goes through here, so a bad offset ends in a refusal
// instead of a read outside the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// True when every byte of [address, address + size) is committed memory
// whose protection allows reading (asked of VirtualQuery).
bool IsReadableRange(std::uintptr_t address, std::size_t size);

// An image whose MZ and PE signatures were found. Only what is read of it
// must be readable: a guard or no-access page elsewhere in the image (copy
// protection puts them there) is never touched.
struct PeImage {
    std::uintptr_t base = 0;
    std::uint32_t size = 0;      // SizeOfImage
    std::uint32_t ntHeaders = 0; // offset of the "PE\0\0" signature
    // The last readable region met, so that a walk through one section
    // asks VirtualQuery once.
    mutable std::uint64_t readableBegin = 0;
    mutable std::uint64_t readableEnd = 0;
};

// Offsets inside the NT headers of a PE32 image.
constexpr std::uint32_t kNtSizeOfImage = 0x50;
constexpr std::uint32_t kNtImportDirectory = 0x80;

// Checks the headers of the image at `base`; nothing when any check fails.
std::optional<PeImage> OpenPeImage(std::uintptr_t base);

// True when [rva, rva + length) lies inside the image.
bool PeContains(const PeImage& image, std::uint32_t rva, std::uint32_t length);

// The 32-bit value at `rva`; nothing when it lies outside the image or
// cannot be read.
std::optional<std::uint32_t> PeReadDword(const PeImage& image, std::uint32_t rva);

// Compares the zero-terminated text at `rva` with `text`, reading no byte
// outside the image or on an unreadable page (text that runs into either
// differs).
// `ignoreCase` folds ASCII letters only, as _stricmp does in the "C" locale.
bool PeTextEquals(const PeImage& image, std::uint32_t rva, const char* text, bool ignoreCase);
