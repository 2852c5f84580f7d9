// A game executable read from its file, without running it: the headers
// checked, and every read answered from the file as the loader would lay
// it in memory (each section's raw data at its virtual address, zeros past
// its raw size). The file is outside input: whatever it holds, a read
// outside what the loader maps is answered "not mapped", never made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvelle_check {

struct MappedSection {
    std::string name;                 // up to 8 characters, as the header spells it
    std::uint32_t virtualAddress = 0; // RVA
    std::uint32_t virtualSize = 0;
    std::uint32_t rawOffset = 0;      // in the file
    std::uint32_t rawSize = 0;
    std::uint32_t characteristics = 0;
};

struct MappedImage {
    std::vector<std::uint8_t> file;   // the file's bytes
    std::uint32_t ntHeaders = 0;      // file offset of "PE\0\0"
    std::uint16_t machine = 0;        // 0x14C: i386
    std::uint16_t magic = 0;          // 0x10B: PE32 (PE32+ files are refused)
    std::uint16_t characteristics = 0;
    std::uint32_t imageBase = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::uint32_t importDirectoryRva = 0;
    std::uint32_t importDirectorySize = 0;
    std::vector<MappedSection> sections;
};

// The image, or the reason it cannot be read as a 32-bit Windows program
// (one sentence a player can act on, naming what is wrong).
struct MapOutcome {
    std::optional<MappedImage> image;
    std::string error;
};

MapOutcome MapPeBytes(std::vector<std::uint8_t> file);
// Reads the file first; a directory, a missing or unreadable file, or one
// larger than any executable the game could be, is refused.
MapOutcome MapPeFile(const std::string& path);

// True when the loader maps every byte of [rva, rva + size): inside
// SizeOfImage, and inside the headers or a section's virtual range.
bool IsMapped(const MappedImage& image, std::uint32_t rva, std::uint32_t size);
// Copies [rva, rva + size) as it lies in memory; false (nothing copied)
// when any byte is not mapped.
bool ReadMapped(const MappedImage& image, std::uint32_t rva, void* out, std::uint32_t size);
std::optional<std::uint32_t> ReadDword(const MappedImage& image, std::uint32_t rva);
// The zero-terminated text at `rva` of at most `maxLength` characters, every
// byte of it and its terminator mapped; nothing otherwise.
std::optional<std::string> ReadText(const MappedImage& image, std::uint32_t rva, std::uint32_t maxLength);

} // namespace corvelle_check
