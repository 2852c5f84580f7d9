// The PE32 reader: checks every header field that a later read depends on,
// then answers reads from the file bytes alone, placing each section's raw
// data at its virtual address. Nothing of SizeOfImage size is allocated, so
// a file that claims a huge image costs no more than its own bytes.
#include "checker/mapped_image.h"

#include "checker/hex_text.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <new>
#include <system_error>
#include <filesystem>

namespace corvelle_check {
namespace {

// Layout of the headers, by offset (PE/COFF format documentation).
constexpr std::uint32_t kDosHeaderSize = 64;
constexpr std::uint32_t kDosNewHeaderOffset = 0x3C;     // e_lfanew
constexpr std::uint32_t kFileHeaderSize = 20;
constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint16_t kMagicPe32Plus = 0x20B;
constexpr std::uint32_t kMaxSections = 96;               // the loader's own limit
// Optional header of a PE32 file: fields read and the end of what we need.
constexpr std::uint32_t kOptImageBase = 28;
constexpr std::uint32_t kOptSectionAlignment = 32;
constexpr std::uint32_t kOptSizeOfImage = 56;
constexpr std::uint32_t kOptSizeOfHeaders = 60;
constexpr std::uint32_t kOptNumberOfRvaAndSizes = 92;
constexpr std::uint32_t kOptDataDirectories = 96;
constexpr std::uint32_t kImportDirectoryIndex = 1;
// The largest file taken in: far beyond any build of the game, small enough
// to hold in memory on the player's machine.
constexpr std::uint64_t kMaxFileSize = 256ull * 1024 * 1024;

std::uint16_t Word(const std::vector<std::uint8_t>& b, std::uint32_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t Dword(const std::vector<std::uint8_t>& b, std::uint32_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::string SectionLabel(std::size_t index, const std::string& name) {
    std::string label = "section " + std::to_string(index + 1);
    if (!name.empty()) {
        label += " (";
        for (unsigned char c : name) label += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
        label += ")";
    }
    return label;
}

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t alignment) {
    if (alignment <= 1) return value;
    return (value + alignment - 1) / alignment * alignment;
}

// How far past its virtual address the loader maps a section: its virtual
// size (or raw size when that is 0) rounded up to the section alignment,
// clipped to SizeOfImage. 64-bit, so no sum wraps.
std::uint64_t SectionMappedEnd(const MappedImage& image, const MappedSection& section, std::uint32_t alignment) {
    const std::uint64_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
    const std::uint64_t end = section.virtualAddress + RoundUp(span, alignment);
    return std::min<std::uint64_t>(end, image.sizeOfImage);
}

MapOutcome Refuse(std::string error) {
    MapOutcome outcome;
    outcome.error = std::move(error);
    return outcome;
}

// The section alignment is read back from the checked headers on each
// read, so the public record stays what the checks report.
std::uint32_t SectionAlignment(const MappedImage& image) {
    const std::uint32_t at = image.ntHeaders + 4 + kFileHeaderSize + kOptSectionAlignment;
    if (static_cast<std::uint64_t>(at) + 4 > image.file.size()) return 0;
    return Dword(image.file, at);
}

} // namespace

MapOutcome MapPeBytes(std::vector<std::uint8_t> file) {
    try {
        const std::uint64_t size = file.size();
        if (size == 0) return Refuse("the file is empty");
        if (size < 2 || file[0] != 'M' || file[1] != 'Z') return Refuse("the file is not a Windows program (no MZ header)");
        if (size < kDosHeaderSize) return Refuse("the file is too short to be a Windows program (" + std::to_string(size) + " bytes)");
        const std::uint32_t nt = Dword(file, kDosNewHeaderOffset);
        if (static_cast<std::uint64_t>(nt) + 4 + kFileHeaderSize > size)
            return Refuse("the PE header lies outside the file (at " + HexAddress(nt) + ", file of " + std::to_string(size) + " bytes)");
        if (std::memcmp(file.data() + nt, "PE\0\0", 4) != 0)
            return Refuse("the file is not a Windows program (no PE signature at " + HexAddress(nt) + ")");
        const std::uint32_t fileHeader = nt + 4;
        const std::uint16_t machine = Word(file, fileHeader);
        const std::uint16_t sectionCount = Word(file, fileHeader + 2);
        const std::uint16_t optionalSize = Word(file, fileHeader + 16);
        const std::uint16_t characteristics = Word(file, fileHeader + 18);
        const std::uint32_t optional = fileHeader + kFileHeaderSize;
        if (optionalSize < 2) return Refuse("the file has no optional header (a Windows object file, not a program)");
        if (static_cast<std::uint64_t>(optional) + 2 > size) return Refuse("the optional header lies outside the file");
        const std::uint16_t magic = Word(file, optional);
        if (magic == kMagicPe32Plus) return Refuse("a 64-bit program (PE32+): the plug-ins are 32-bit");
        if (magic != kMagicPe32) return Refuse("the optional header's magic " + HexAddress(magic) + " is not PE32 (0x10B)");
        if (optionalSize < kOptDataDirectories)
            return Refuse("the optional header is too short (" + std::to_string(optionalSize) + " bytes, at least " +
                          std::to_string(kOptDataDirectories) + " needed)");
        if (static_cast<std::uint64_t>(optional) + optionalSize > size) return Refuse("the optional header runs past the end of the file");

        MappedImage image;
        image.ntHeaders = nt;
        image.machine = machine;
        image.magic = magic;
        image.characteristics = characteristics;
        image.imageBase = Dword(file, optional + kOptImageBase);
        image.sizeOfImage = Dword(file, optional + kOptSizeOfImage);
        image.sizeOfHeaders = Dword(file, optional + kOptSizeOfHeaders);
        if (image.sizeOfImage == 0) return Refuse("SizeOfImage is 0");
        if (static_cast<std::uint64_t>(image.imageBase) + image.sizeOfImage > (1ull << 32))
            return Refuse("SizeOfImage " + HexAddress(image.sizeOfImage) + " with image base " + HexAddress(image.imageBase) +
                          " passes the end of the 32-bit address space");
        const std::uint32_t directoryCount = Dword(file, optional + kOptNumberOfRvaAndSizes);
        if (directoryCount > kImportDirectoryIndex) {
            const std::uint64_t entry = static_cast<std::uint64_t>(kOptDataDirectories) + 8 * kImportDirectoryIndex;
            if (entry + 8 > optionalSize)
                return Refuse("the optional header is too short for the import directory it announces");
            image.importDirectoryRva = Dword(file, optional + static_cast<std::uint32_t>(entry));
            image.importDirectorySize = Dword(file, optional + static_cast<std::uint32_t>(entry) + 4);
        }

        if (sectionCount > kMaxSections)
            return Refuse("the file claims " + std::to_string(sectionCount) + " sections (at most " + std::to_string(kMaxSections) + ")");
        const std::uint64_t table = static_cast<std::uint64_t>(optional) + optionalSize;
        if (table + static_cast<std::uint64_t>(sectionCount) * kSectionHeaderSize > size)
            return Refuse("the section table lies outside the file");
        for (std::uint32_t i = 0; i < sectionCount; ++i) {
            const std::uint32_t at = static_cast<std::uint32_t>(table) + i * kSectionHeaderSize;
            MappedSection section;
            const char* nameBytes = reinterpret_cast<const char*>(file.data() + at);
            section.name.assign(nameBytes, strnlen(nameBytes, 8));
            section.virtualSize = Dword(file, at + 8);
            section.virtualAddress = Dword(file, at + 12);
            section.rawSize = Dword(file, at + 16);
            section.rawOffset = Dword(file, at + 20);
            section.characteristics = Dword(file, at + 36);
            if (section.rawSize != 0 && static_cast<std::uint64_t>(section.rawOffset) + section.rawSize > size)
                return Refuse(SectionLabel(i, section.name) + " has raw data outside the file");
            const std::uint64_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
            if (static_cast<std::uint64_t>(section.virtualAddress) + span > (1ull << 32))
                return Refuse(SectionLabel(i, section.name) + " at " + HexAddress(section.virtualAddress) + " of " + HexAddress(span) +
                              " bytes passes the end of the 32-bit address space");
            image.sections.push_back(std::move(section));
        }
        image.file = std::move(file);
        MapOutcome outcome;
        outcome.image = std::move(image);
        return outcome;
    } catch (const std::bad_alloc&) {
        return Refuse("not enough memory to read the file");
    }
}

MapOutcome MapPeFile(const std::string& path) {
    try {
        std::error_code error;
        const std::filesystem::path where(path);
        const auto status = std::filesystem::status(where, error);
        if (error || !std::filesystem::exists(status)) return Refuse("no such file");
        if (std::filesystem::is_directory(status)) return Refuse("a folder, not a file");
        if (!std::filesystem::is_regular_file(status)) return Refuse("not a regular file");
        const std::uintmax_t length = std::filesystem::file_size(where, error);
        if (error) return Refuse("the size of the file cannot be read");
        if (length > kMaxFileSize) return Refuse("the file is larger than 256 MiB, far more than any build of the game");
        std::ifstream in(where, std::ios::binary);
        if (!in) return Refuse("the file cannot be opened for reading");
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
        if (length > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length)))
            return Refuse("the file cannot be read");
        return MapPeBytes(std::move(bytes));
    } catch (const std::bad_alloc&) {
        return Refuse("not enough memory to read the file");
    } catch (const std::exception&) {
        return Refuse("the file cannot be read");
    }
}

namespace {

// Where the byte at `rva` comes from: the file offset, or -1 for a mapped
// byte that the loader fills with zero, or -2 for a byte that is not mapped.
// A later section wins over an earlier one where they overlap, as later
// copies overwrite earlier ones in the loader.
constexpr std::int64_t kZeroByte = -1;
constexpr std::int64_t kNotMapped = -2;

struct Run {
    std::int64_t source;   // file offset of the first byte, kZeroByte or kNotMapped
    std::uint64_t length;  // bytes from `rva` with the same kind of source
};

Run Locate(const MappedImage& image, std::uint32_t alignment, std::uint64_t rva) {
    if (rva >= image.sizeOfImage) return {kNotMapped, 1};
    const std::uint64_t limit = image.sizeOfImage - rva;
    for (std::size_t n = image.sections.size(); n-- > 0;) {
        const MappedSection& s = image.sections[n];
        const std::uint64_t end = SectionMappedEnd(image, s, alignment);
        if (rva < s.virtualAddress || rva >= end) continue;
        const std::uint64_t into = rva - s.virtualAddress;
        // Bytes of a later section that start inside this one end the run,
        // so the next lookup picks them up.
        std::uint64_t runEnd = end;
        for (std::size_t m = n + 1; m < image.sections.size(); ++m) {
            const MappedSection& later = image.sections[m];
            if (later.virtualAddress > rva && later.virtualAddress < runEnd) runEnd = later.virtualAddress;
        }
        const std::uint64_t span = std::min(runEnd - rva, limit);
        if (into < s.rawSize) return {static_cast<std::int64_t>(s.rawOffset + into), std::min<std::uint64_t>(span, s.rawSize - into)};
        return {kZeroByte, span};
    }
    if (rva < image.sizeOfHeaders) {
        std::uint64_t runEnd = std::min<std::uint64_t>(image.sizeOfHeaders, image.sizeOfImage);
        for (const MappedSection& s : image.sections)
            if (s.virtualAddress > rva && s.virtualAddress < runEnd) runEnd = s.virtualAddress;
        const std::uint64_t span = runEnd - rva;
        // The headers are copied from the start of the file; past its end
        // the loader's page is zero.
        if (rva < image.file.size()) return {static_cast<std::int64_t>(rva), std::min<std::uint64_t>(span, image.file.size() - rva)};
        return {kZeroByte, span};
    }
    return {kNotMapped, 1};
}

} // namespace

bool IsMapped(const MappedImage& image, std::uint32_t rva, std::uint32_t size) {
    const std::uint32_t alignment = SectionAlignment(image);
    std::uint64_t at = rva;
    const std::uint64_t end = static_cast<std::uint64_t>(rva) + size;
    while (at < end) {
        const Run run = Locate(image, alignment, at);
        if (run.source == kNotMapped) return false;
        at += run.length;
    }
    return true;
}

bool ReadMapped(const MappedImage& image, std::uint32_t rva, void* out, std::uint32_t size) {
    if (!IsMapped(image, rva, size)) return false;
    const std::uint32_t alignment = SectionAlignment(image);
    auto* target = static_cast<std::uint8_t*>(out);
    std::uint64_t at = rva;
    const std::uint64_t end = static_cast<std::uint64_t>(rva) + size;
    while (at < end) {
        const Run run = Locate(image, alignment, at);
        const std::uint64_t count = std::min(run.length, end - at);
        if (run.source >= 0)
            std::memcpy(target, image.file.data() + run.source, static_cast<std::size_t>(count));
        else
            std::memset(target, 0, static_cast<std::size_t>(count));
        target += count;
        at += count;
    }
    return true;
}

std::optional<std::uint32_t> ReadDword(const MappedImage& image, std::uint32_t rva) {
    std::uint8_t bytes[4];
    if (!ReadMapped(image, rva, bytes, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::optional<std::string> ReadText(const MappedImage& image, std::uint32_t rva, std::uint32_t maxLength) {
    std::string text;
    for (std::uint64_t i = 0; i <= maxLength; ++i) {
        const std::uint64_t at = static_cast<std::uint64_t>(rva) + i;
        if (at > 0xFFFFFFFFull) return std::nullopt;
        std::uint8_t byte = 0;
        if (!ReadMapped(image, static_cast<std::uint32_t>(at), &byte, 1)) return std::nullopt;
        if (byte == 0) return text;
        if (i == maxLength) break;
        text.push_back(static_cast<char>(byte));
    }
    return std::nullopt;
}

} // namespace corvelle_check
