// The stand-in game's image written as an executable file: mapped back the
// way a loader maps a file (headers, then each section's raw bytes at its
// virtual address, zeros past them), it gives the image in memory, except
// the import address tables, which hold the lookup values a linker leaves.

#include "testbed/game/image_file.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

namespace layout = standin_game::layout;
using standin_game::kImageBase;
using standin_game::kSizeOfImage;

std::uint32_t Dword(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

std::uint16_t Word(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    std::uint16_t value = 0;
    std::memcpy(&value, bytes.data() + at, 2);
    return value;
}

struct RawSection {
    std::uint32_t rva, virtualSize, rawOffset, rawSize;
};

std::vector<RawSection> SectionTable(const std::vector<std::uint8_t>& file)
{
    const std::uint32_t nt = Dword(file, 0x3C);
    const std::uint32_t first = nt + 0x18 + Word(file, nt + 0x14);
    std::vector<RawSection> sections;
    for (std::uint32_t i = 0; i < Word(file, nt + 6); ++i) {
        const std::uint32_t at = first + i * 40;
        sections.push_back({Dword(file, at + 12), Dword(file, at + 8), Dword(file, at + 20), Dword(file, at + 16)});
    }
    return sections;
}

// A loader's view of the file: a fault in the raw fields shows as a throw
// (reading past the file) or as bytes that differ from memory.
std::vector<std::uint8_t> MapFile(const std::vector<std::uint8_t>& file)
{
    std::vector<std::uint8_t> image(kSizeOfImage, 0);
    const std::uint32_t headers = Dword(file, Dword(file, 0x3C) + 0x18 + 0x3C);
    std::memcpy(image.data(), file.data(), headers);
    for (const RawSection& section : SectionTable(file)) {
        const std::uint32_t take = std::min(section.rawSize, section.virtualSize);
        if (take == 0) continue;
        if (section.rawOffset + take > file.size()) throw std::out_of_range("raw data past the end of the file");
        std::memcpy(image.data() + section.rva, file.data() + section.rawOffset, take);
    }
    return image;
}

class GameImageFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
};

TEST_F(GameImageFile, SectionsLieAtAlignedRawOffsetsAfterTheHeaders)
{
    const std::vector<std::uint8_t> file = standin_game::ImageFileBytes();
    const std::vector<RawSection> sections = SectionTable(file);
    ASSERT_EQ(sections.size(), std::size(layout::kSections));
    std::uint32_t next = standin_game::image_file::kSizeOfHeaders;
    for (const RawSection& section : sections) {
        SCOPED_TRACE(section.rva);
        EXPECT_EQ(section.rawSize % standin_game::image_file::kFileAlignment, 0u);
        EXPECT_LE(section.rawSize, section.virtualSize);
        if (section.rawSize == 0) continue;
        EXPECT_EQ(section.rawOffset, next);
        next = section.rawOffset + section.rawSize;
    }
    EXPECT_EQ(file.size(), next);
    // Trailing zeros of the data take no file space.
    EXPECT_LT(file.size(), kSizeOfImage);
}

TEST_F(GameImageFile, MappedBackItIsTheImageWithUnboundAddressTables)
{
    // A hook written into an entry stays in memory, never in the file.
    const std::uintptr_t affinity = standin_game::ImportEntryAddress("KERNEL32.dll", "SetProcessAffinityMask");
    standin_game::WriteDword(affinity, 0x12345678);
    const std::vector<std::uint8_t> memory = standin_game::ReadBytes(kImageBase, kSizeOfImage);
    const std::vector<std::uint8_t> mapped = MapFile(standin_game::ImageFileBytes());

    const std::size_t tablesBegin = layout::kAddressTablesBegin - kImageBase;
    const std::size_t tablesEnd = layout::kAddressTablesEnd - kImageBase;
    // The raw fields are the file's own: compare the headers without the section table's.
    const std::uint32_t table = 0x80 + 0x18 + 0xE0;
    for (std::size_t at = 0; at < kSizeOfImage; ++at) {
        if (at >= tablesBegin && at < tablesEnd) continue;
        if (at >= table && at < table + 40 * std::size(layout::kSections) && (at - table) % 40 >= 16 &&
            (at - table) % 40 < 24)
            continue;
        ASSERT_EQ(mapped[at], memory[at]) << "at rva 0x" << std::hex << at;
    }

    // Each entry holds what its lookup list holds (the name's hint/name
    // record or the ordinal); without a lookup list, the record of its name.
    for (const layout::DescriptorSpec& spec : layout::Descriptors()) {
        SCOPED_TRACE(spec.dll);
        for (std::size_t i = 0; i < spec.imports.size(); ++i) {
            const std::uint32_t value = Dword(mapped, spec.addressTable - kImageBase + i * 4);
            const layout::ImportSpec& import = spec.imports[i];
            if (import.name == nullptr) {
                EXPECT_EQ(value, 0x80000000u | import.ordinal);
                continue;
            }
            ASSERT_LT(value + 2, kSizeOfImage);
            EXPECT_STREQ(reinterpret_cast<const char*>(mapped.data() + value + 2), import.name);
        }
        EXPECT_EQ(Dword(mapped, spec.addressTable - kImageBase + spec.imports.size() * 4), 0u);
    }
}

TEST_F(GameImageFile, AVariantImageKeepsItsOwnImportData)
{
    const char* version = "?getVersion@System@FMOD@@QAG?AW4FMOD_RESULT@@PAI@Z";
    const char* event = "?start@Event@FMOD@@QAG?AW4FMOD_RESULT@@XZ";
    standin_game::Build({standin_game::HeaderFault::None, {"fmod_event.dll"}, {{"fmodex.dll", "FMODEX.DLL"}}});
    const std::vector<std::uint8_t> mapped = MapFile(standin_game::ImageFileBytes());

    // The left-out table is not there at all; the renamed descriptor keeps
    // its entries, each naming its method's record as this build laid it.
    EXPECT_EQ(Dword(mapped, layout::EntryAddress("fmod_event.dll", event) - kImageBase), 0u);
    const std::uint32_t versionRecord = Dword(mapped, layout::EntryAddress("fmodex.dll", version) - kImageBase);
    EXPECT_STREQ(reinterpret_cast<const char*>(mapped.data() + versionRecord + 2), version);
    bool renamed = false;
    for (std::uint32_t d = layout::kDescriptorTable - kImageBase; Dword(mapped, d + 12) != 0; d += 20)
        renamed = renamed || std::strcmp(reinterpret_cast<const char*>(mapped.data() + Dword(mapped, d + 12)),
                                         "FMODEX.DLL") == 0;
    EXPECT_TRUE(renamed);
}

TEST_F(GameImageFile, WrittenToAPathItHoldsTheSameBytes)
{
    const std::string path = ::testing::TempDir() + "image_file_test_Corvelle.exe";
    ASSERT_TRUE(standin_game::WriteImageFile(path));
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(read, standin_game::ImageFileBytes());
    std::remove(path.c_str());
    EXPECT_FALSE(standin_game::WriteImageFile(::testing::TempDir() + "no-such-folder/Corvelle.exe"));
}

TEST(GameImageFileCore, DamagedHeadersAreWrittenAsTheyAreWithoutRawFields)
{
    // e_lfanew past the headers: no section table to fill, the bytes kept.
    std::vector<std::uint8_t> image(kSizeOfImage, 0);
    const std::uint32_t lfanew = kSizeOfImage;
    std::memcpy(image.data() + 0x3C, &lfanew, 4);
    image[layout::kDataBegin - kImageBase] = 0x5A;
    std::vector<std::uint8_t> imports(standin_game::image_file::kImportSectionSize, 0);
    const std::vector<std::uint8_t> file = standin_game::image_file::PeFileBytes(image.data(), imports.data());
    ASSERT_EQ(file.size(), standin_game::image_file::kSizeOfHeaders + standin_game::image_file::kFileAlignment);
    EXPECT_EQ(Dword(file, 0x3C), lfanew);
    EXPECT_EQ(file[standin_game::image_file::kSizeOfHeaders], 0x5A);
}

} // namespace
