// The game's image written as its executable file (see image_file.h).

#include "testbed/game/image_file.h"

#include <cstring>

namespace standin_game::image_file {
namespace {

std::uint32_t Rva(std::uintptr_t address)
{
    return static_cast<std::uint32_t>(address - layout::kImageBase);
}

std::uint32_t Get32(const std::uint8_t* at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::uint16_t Get16(const std::uint8_t* at)
{
    std::uint16_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void Put32(std::uint8_t* at, std::uint32_t value)
{
    std::memcpy(at, &value, sizeof value);
}

std::uint32_t AlignUp(std::uint32_t value)
{
    return (value + kFileAlignment - 1) & ~(kFileAlignment - 1);
}

// The bytes a section keeps in the file: up to its last non-zero byte.
std::uint32_t UsedSize(const std::uint8_t* bytes, std::uint32_t size)
{
    while (size != 0 && bytes[size - 1] == 0) --size;
    return size;
}

struct FileSection {
    std::uint32_t rva = 0;
    const std::uint8_t* bytes = nullptr;   // virtual size bytes
    std::uint32_t used = 0;                // bytes up to the last non-zero one
    std::uint32_t rawOffset = 0;
    std::uint32_t rawSize = 0;
};

// Offset of the section table in the headers, and its entry count; false
// when the headers do not place it inside kSizeOfHeaders.
bool LocateSectionTable(const std::uint8_t* headers, std::uint32_t* table, std::uint32_t* count)
{
    const std::uint32_t lfanew = Get32(headers + 0x3C);
    if (lfanew > kSizeOfHeaders || kSizeOfHeaders - lfanew < 0x18) return false;
    const std::uint32_t sections = Get16(headers + lfanew + 0x06);
    const std::uint32_t optionalSize = Get16(headers + lfanew + 0x14);
    const std::uint32_t first = lfanew + 0x18 + optionalSize;
    if (first > kSizeOfHeaders || (kSizeOfHeaders - first) / 40 < sections) return false;
    *table = first;
    *count = sections;
    return true;
}

} // namespace

std::vector<std::uint8_t> PeFileBytes(const std::uint8_t* image, const std::uint8_t* unboundImportSection)
{
    std::vector<FileSection> sections;
    std::uint32_t offset = kSizeOfHeaders;
    for (const layout::Section& section : layout::kSections) {
        FileSection file;
        file.rva = Rva(section.begin);
        file.bytes = section.begin == layout::kImportsBegin ? unboundImportSection : image + file.rva;
        const auto virtualSize = static_cast<std::uint32_t>(section.end - section.begin);
        file.used = UsedSize(file.bytes, virtualSize);
        file.rawSize = AlignUp(file.used);
        file.rawOffset = file.rawSize != 0 ? offset : 0;
        offset += file.rawSize;
        sections.push_back(file);
    }

    std::vector<std::uint8_t> out(offset, 0);
    std::memcpy(out.data(), image, kSizeOfHeaders);
    std::uint32_t table = 0;
    std::uint32_t count = 0;
    if (LocateSectionTable(out.data(), &table, &count)) {
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t* header = out.data() + table + i * 40;
            for (const FileSection& file : sections) {
                if (Get32(header + 12) != file.rva) continue;
                Put32(header + 16, file.rawSize);     // SizeOfRawData
                Put32(header + 20, file.rawOffset);   // PointerToRawData
            }
        }
    }
    for (const FileSection& file : sections) {
        // Past the used bytes the raw size holds zeros, as a linker pads.
        if (file.used != 0) std::memcpy(out.data() + file.rawOffset, file.bytes, file.used);
    }
    return out;
}

} // namespace standin_game::image_file
