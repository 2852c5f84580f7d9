// The PE reader on a small program of known layout (reads at every edge of
// what the loader maps), on the stand-in game's file (every section reads
// back as the game lies in memory), and on files that are not programs or
// whose headers point anywhere.
#include "checker/game_check.h"
#include "checker/mapped_image.h"
#include "testbed/game/image_file.h"
#include "testbed/game/image_layout_table.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using corvelle_check::CheckGameBytes;
using corvelle_check::ExitStatus;
using corvelle_check::IsMapped;
using corvelle_check::MapPeBytes;
using corvelle_check::MapPeFile;
using corvelle_check::MappedImage;
using corvelle_check::ReadDword;
using corvelle_check::ReadMapped;
using corvelle_check::ReadText;
using Bytes = std::vector<std::uint8_t>;

// Stores `v` little-endian, low byte first; `at + 1` must lie inside `b`, since nothing here
// checks the index.
void PutWord(Bytes& b, std::uint32_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Stores `v` as four little-endian bytes, the low byte at `at`; all four indices must lie inside
// `b`.
void PutDword(Bytes& b, std::uint32_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A small PE32 program, its layout fixed so that every edge is known:
//   headers  [0, 0x200)            from the file
//   .text    VA 0x1000, virtual 0x1800, raw 0x400 at 0x200
//            mapped [0x1000, 0x3000): raw bytes to 0x1400, zeros after
//   (gap)    [0x3000, 0x4000)      not mapped
//   .data    VA 0x4000, virtual 0 (so its raw size, 0x800, counts), raw at 0x600
//            mapped [0x4000, 0x4800): clipped by SizeOfImage 0x4800
namespace tiny {
// The NT headers start right after the 64-byte DOS header, at the offset that e_lfanew at 0x3C
// will hold.
constexpr std::uint32_t kNt = 0x40;
// The 20-byte file header follows the 4-byte "PE\0\0" signature.
constexpr std::uint32_t kFileHeader = kNt + 4;
constexpr std::uint32_t kOptional = kFileHeader + 20;
// The fixed PE32 fields take 96 bytes, and the 16 data directory entries take 8 bytes each: 224 in
// all (0xE0).
constexpr std::uint16_t kOptionalSize = 96 + 16 * 8;
// 0x40 + 4 + 20 + 224 puts the section table at 0x118.
constexpr std::uint32_t kSectionTable = kOptional + kOptionalSize;
constexpr std::uint32_t kTextRaw = 0x200;
constexpr std::uint32_t kDataRaw = 0x600;
// The file ends exactly where the raw data of .data ends: 0x600 + 0x800 = 0xE00.
constexpr std::uint32_t kFileSize = 0xE00;

// Each section header is 40 bytes long. `field` is the offset inside it: 8 VirtualSize, 12
// VirtualAddress, 16 SizeOfRawData, 20 PointerToRawData.
std::uint32_t SectionField(int index, std::uint32_t field) { return kSectionTable + 40 * index + field; }

// Byte of the file at `offset` in section data: a pattern without zeros,
// so a zero read back can only be the loader's fill.
std::uint8_t Pattern(std::uint32_t offset) { return static_cast<std::uint8_t>(1 + (offset * 7) % 251); }

// Builds the program described above. Every byte not set here stays zero, including the rest of
// the DOS header and the padding between the headers and the raw data.
Bytes Program()
{
    Bytes b(kFileSize, 0);
    b[0] = 'M';
    b[1] = 'Z';
    // e_lfanew, which the reader follows to find the "PE" signature.
    PutDword(b, 0x3C, kNt);
    std::memcpy(&b[kNt], "PE\0\0", 4);
    PutWord(b, kFileHeader, 0x14C);
    // NumberOfSections is 2, matching the two entries written below.
    PutWord(b, kFileHeader + 2, 2);
    PutWord(b, kFileHeader + 16, kOptionalSize);
    PutWord(b, kFileHeader + 18, 0x0102);
    // 0x10B is the PE32 magic; the 64-bit magic is refused among the bad cases.
    PutWord(b, kOptional, 0x10B);
    PutDword(b, kOptional + 28, 0x400000);   // ImageBase
    PutDword(b, kOptional + 32, 0x1000);     // SectionAlignment
    PutDword(b, kOptional + 36, 0x200);      // FileAlignment
    PutDword(b, kOptional + 56, 0x4800);     // SizeOfImage
    PutDword(b, kOptional + 60, 0x200);      // SizeOfHeaders
    PutDword(b, kOptional + 92, 16);         // NumberOfRvaAndSizes
    // Data directory entry 1 is the import directory. Its RVA 0x4100 lies inside .data.
    PutDword(b, kOptional + 96 + 8, 0x4100); // import directory
    PutDword(b, kOptional + 96 + 12, 0x28);
    const struct {
        const char* name;
        std::uint32_t va, virtualSize, raw, rawSize;
    } sections[] = {{".text", 0x1000, 0x1800, kTextRaw, 0x400}, {".data", 0x4000, 0, kDataRaw, 0x800}};
    for (int i = 0; i < 2; ++i) {
        // The name is copied without a terminator. The 8-byte name field was already zero, so
        // shorter names stay zero-padded.
        std::memcpy(&b[SectionField(i, 0)], sections[i].name, std::strlen(sections[i].name));
        PutDword(b, SectionField(i, 8), sections[i].virtualSize);
        PutDword(b, SectionField(i, 12), sections[i].va);
        PutDword(b, SectionField(i, 16), sections[i].rawSize);
        PutDword(b, SectionField(i, 20), sections[i].raw);
        // Section data is indexed by file offset. Pattern(o) is therefore what the read at the
        // matching RVA must return, for example 71 for file offset 0x200 ((512 * 7) % 251 = 70,
        // plus 1).
        for (std::uint32_t o = sections[i].raw; o < sections[i].raw + sections[i].rawSize; ++o) b[o] = Pattern(o);
    }
    return b;
}

// On a refused file, this records a test failure showing the reader's error. It then returns an
// empty image, so the calling test runs on and fails on its own checks instead of crashing.
MappedImage Mapped(Bytes bytes)
{
    auto outcome = MapPeBytes(std::move(bytes));
    EXPECT_TRUE(outcome.image.has_value()) << outcome.error;
    return outcome.image.value_or(MappedImage{});
}
} // namespace tiny

TEST(MappedImage, ReadsTheHeaderFieldsAndSectionsOfAGoodProgram)
{
    const MappedImage image = tiny::Mapped(tiny::Program());
    EXPECT_EQ(image.machine, 0x14C);
    EXPECT_EQ(image.magic, 0x10B);
    EXPECT_EQ(image.imageBase, 0x400000u);
    EXPECT_EQ(image.sizeOfImage, 0x4800u);
    EXPECT_EQ(image.sizeOfHeaders, 0x200u);
    EXPECT_EQ(image.ntHeaders, tiny::kNt);
    EXPECT_EQ(image.importDirectoryRva, 0x4100u);
    EXPECT_EQ(image.importDirectorySize, 0x28u);
    ASSERT_EQ(image.sections.size(), 2u);
    EXPECT_EQ(image.sections[0].name, ".text");
    EXPECT_EQ(image.sections[1].name, ".data");
    EXPECT_EQ(image.sections[1].rawOffset, tiny::kDataRaw);
}

// One probe of the mapping: a read of `size` bytes at `rva` that should or should not be answered.
struct MappedCase {
    const char* what;
    std::uint32_t rva;
    std::uint32_t size;
    bool mapped;
};

// A read counts as mapped only if every byte is in the headers or a section's aligned span below
// SizeOfImage. .text's virtual size 0x1800 rounds up to SectionAlignment 0x1000, giving [0x1000,
// 0x3000), while the headers end at SizeOfHeaders 0x200.
TEST(MappedImage, MapsHeadersAndSectionsAsTheLoaderDoes)
{
    const MappedImage image = tiny::Mapped(tiny::Program());
    const MappedCase cases[] = {
        {"first header byte", 0, 1, true},
        {"last header byte", 0x1FF, 1, true},
        {"past the headers", 0x200, 1, false},
        {"headers into their gap", 0x1FE, 4, false},
        {"first code byte", 0x1000, 1, true},
        {"last raw code byte", 0x13FF, 1, true},
        {"code past its raw size", 0x1400, 0x400, true},
        {"last byte of code's aligned size", 0x2FFF, 1, true},
        {"first byte of the gap", 0x3000, 1, false},
        {"code into the gap", 0x2FFE, 4, false},
        {"gap into data", 0x3FFE, 4, false},
        {"first data byte", 0x4000, 1, true},
        {"last mapped byte", 0x47FF, 1, true},
        {"last mapped dword", 0x47FC, 4, true},
        {"dword over the end of the image", 0x47FD, 4, false},
        {"first byte past SizeOfImage", 0x4800, 1, false},
        {"top of the address space", 0xFFFFFFFF, 1, false},
        {"wrap-around of rva + size", 0xFFFFFFFC, 8, false},
        {"whole code section", 0x1000, 0x2000, true},
    };
    for (const MappedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // IsMapped and ReadMapped must agree on every case.
        EXPECT_EQ(IsMapped(image, c.rva, c.size), c.mapped);
        // The buffer is pre-filled with 0xCC so that any byte written by a refused read shows up.
        std::vector<std::uint8_t> out(c.size, 0xCC);
        EXPECT_EQ(ReadMapped(image, c.rva, out.data(), c.size), c.mapped);
        if (!c.mapped) {
            for (std::uint8_t byte : out) ASSERT_EQ(byte, 0xCC) << "a refused read wrote into its buffer";
        }
    }
}

TEST(MappedImage, ReadsRawBytesThenTheLoadersZeros)
{
    const MappedImage image = tiny::Mapped(tiny::Program());
    // Across the end of .text's raw data: two file bytes, then zeros.
    std::uint8_t four[4];
    // Bytes 0x13FE and 0x13FF are the last raw bytes of .text (file offsets 0x5FE and 0x5FF);
    // 0x1400 and 0x1401 fall in the zero fill.
    ASSERT_TRUE(ReadMapped(image, 0x13FE, four, 4));
    EXPECT_EQ(four[0], tiny::Pattern(tiny::kTextRaw + 0x3FE));
    EXPECT_EQ(four[1], tiny::Pattern(tiny::kTextRaw + 0x3FF));
    EXPECT_EQ(four[2], 0);
    EXPECT_EQ(four[3], 0);
    // Every raw byte of both sections lands at its virtual address.
    for (std::uint32_t i = 0; i < 0x400; ++i) {
        std::uint8_t byte = 0;
        ASSERT_TRUE(ReadMapped(image, 0x1000 + i, &byte, 1));
        ASSERT_EQ(byte, tiny::Pattern(tiny::kTextRaw + i)) << "at rva 0x" << std::hex << 0x1000 + i;
    }
    std::uint32_t lastDword = 0;
    // Builds the expected little-endian dword from file offsets 0xDFC to 0xDFF, which are the last
    // four bytes of the file and of the image.
    for (std::uint32_t i = 0; i < 4; ++i) lastDword |= static_cast<std::uint32_t>(tiny::Pattern(tiny::kDataRaw + 0x7FC + i)) << (8 * i);
    EXPECT_EQ(ReadDword(image, 0x47FC), lastDword);
    // This dword lies in .text's zero tail, so it is zero even though no file byte backs it.
    EXPECT_EQ(ReadDword(image, 0x2FFC), 0u);
    // Bytes 0 to 3 of the image are 'M', 'Z', 0, 0, which read little-endian as 0x5A4D.
    EXPECT_EQ(ReadDword(image, 0), 0x5A4Du); // "MZ" then the zero bytes of the DOS header
    // 0x47FD + 4 reaches 0x4801, past SizeOfImage, so the read yields no value at all rather than
    // a partial one.
    EXPECT_FALSE(ReadDword(image, 0x47FD).has_value());
}

TEST(MappedImage, ALaterSectionOverlappingAnEarlierOneWins)
{
    // .data moved down onto the zero tail of .text: the loader copies it
    // after .text, so its bytes are what lies there.
    Bytes bytes = tiny::Program();
    // .data now covers [0x2000, 0x2800), inside .text's zero tail [0x1400, 0x3000).
    PutDword(bytes, tiny::SectionField(1, 12), 0x2000);
    PutDword(bytes, tiny::SectionField(1, 8), 0x800);
    const MappedImage image = tiny::Mapped(bytes);
    std::uint8_t two[2];
    // 0x1FFF still belongs to .text alone (a zero byte); 0x2000 is the first raw byte of .data, at
    // file offset 0x600.
    ASSERT_TRUE(ReadMapped(image, 0x1FFF, two, 2));
    EXPECT_EQ(two[0], 0);
    EXPECT_EQ(two[1], tiny::Pattern(tiny::kDataRaw));
}

TEST(MappedImage, ReadsTextOnlyWithItsTerminatorMapped)
{
    Bytes bytes = tiny::Program();
    const char name[] = "KERNEL32.dll";
    // `sizeof name` is 13, so the terminator is copied too. The string lands at file offset 0x700,
    // which is RVA 0x4100.
    std::memcpy(&bytes[tiny::kDataRaw + 0x100], name, sizeof name);   // with its zero
    // "ABC" fills 0x47FD to 0x47FF, and 0x4800 is already past SizeOfImage, so no terminator can
    // follow it.
    std::memcpy(&bytes[tiny::kDataRaw + 0x7FD], "ABC", 3);           // runs into the image's end
    // "tail" sits at RVA 0x13FC to 0x13FF. The first byte after it, 0x1400, is the loader's zero
    // fill.
    std::memcpy(&bytes[tiny::kTextRaw + 0x3FC], "tail", 4);           // ends where the loader's zeros start
    const MappedImage image = tiny::Mapped(bytes);
    EXPECT_EQ(ReadText(image, 0x4100, 64), std::optional<std::string>("KERNEL32.dll"));
    // The limit counts characters without the terminator: 12 accepts the 12-character name, while
    // 11 below refuses it.
    EXPECT_EQ(ReadText(image, 0x4100, 12), std::optional<std::string>("KERNEL32.dll"));
    EXPECT_FALSE(ReadText(image, 0x4100, 11).has_value()) << "longer than allowed";
    EXPECT_FALSE(ReadText(image, 0x47FD, 64).has_value()) << "no terminator before the image's end";
    EXPECT_FALSE(ReadText(image, 0x47FD, 3).has_value()) << "the terminator itself is not mapped";
    EXPECT_EQ(ReadText(image, 0x13FC, 8), std::optional<std::string>("tail")) << "a zero of the loader ends it";
    // 0x2000 is in the zero tail, so its first byte is a terminator and the text is empty.
    EXPECT_EQ(ReadText(image, 0x2000, 8), std::optional<std::string>(""));
    EXPECT_FALSE(ReadText(image, 0x3000, 8).has_value());
    EXPECT_FALSE(ReadText(image, 0xFFFFFFFF, 8).has_value());
}

TEST(MappedImage, AnImageNearlyAsLargeAsTheAddressSpaceIsReadFromTheFileAlone)
{
    // A 3.9 GiB image from a 3.5 KiB file: reads are answered from the
    // file's bytes and the loader's zeros, so nothing of the image's size is
    // ever allocated (a 32-bit process could not).
    Bytes bytes = tiny::Program();
    // Lowering the base makes base + SizeOfImage equal exactly 2^32 (0x10000 + 0xFFFF0000). Going
    // past that is refused among the bad cases.
    PutDword(bytes, tiny::kOptional + 28, 0x10000);
    PutDword(bytes, tiny::kOptional + 56, 0xFFFF0000);
    // .data's virtual size is set so that it ends exactly at SizeOfImage.
    PutDword(bytes, tiny::SectionField(1, 8), 0xFFFF0000 - 0x4000);
    const MappedImage image = tiny::Mapped(bytes);
    EXPECT_TRUE(IsMapped(image, 0x4000, 0xFFFF0000 - 0x4000));
    EXPECT_FALSE(IsMapped(image, 0x4000, 0xFFFF0000 - 0x4000 + 1));
    std::uint8_t tail[16];
    // The last 16 bytes of the image lie far beyond any file byte, so they read as zeros.
    ASSERT_TRUE(ReadMapped(image, 0xFFFF0000 - 16, tail, 16));
    for (std::uint8_t byte : tail) EXPECT_EQ(byte, 0);
    EXPECT_EQ(ReadDword(image, 0x4000), static_cast<std::uint32_t>(tiny::Pattern(tiny::kDataRaw)) |
                                            (static_cast<std::uint32_t>(tiny::Pattern(tiny::kDataRaw + 1)) << 8) |
                                            (static_cast<std::uint32_t>(tiny::Pattern(tiny::kDataRaw + 2)) << 16) |
                                            (static_cast<std::uint32_t>(tiny::Pattern(tiny::kDataRaw + 3)) << 24));
}

TEST(MappedImage, ReadsTheImportDirectoryOnlyWhenTheHeaderHasItsEntry)
{
    Bytes bytes = tiny::Program();
    // With NumberOfRvaAndSizes at 1, only entry 0 is present. The import entry bytes that remain
    // in the file must then be ignored and read as zero.
    PutDword(bytes, tiny::kOptional + 92, 1);
    const MappedImage image = tiny::Mapped(bytes);
    EXPECT_EQ(image.importDirectoryRva, 0u);
    EXPECT_EQ(image.importDirectorySize, 0u);
}

TEST(MappedImage, AProgramForAnotherMachineIsReadForThePluginsToJudge)
{
    Bytes bytes = tiny::Program();
    // The reader does not refuse a file because of its machine field; it reports the value as
    // found.
    PutWord(bytes, tiny::kFileHeader, 0x8664);
    EXPECT_EQ(tiny::Mapped(bytes).machine, 0x8664);
}

// ---- Files that cannot be read as a 32-bit program ------------------------

struct BadCase {
    // A label for SCOPED_TRACE.
    const char* what;
    // A generator rather than stored bytes: each call builds a fresh file.
    std::function<Bytes()> bytes;
    const char* sentencePart;  // the error names what is wrong
};

// Returns a fresh copy of the tiny program with one edit applied.
Bytes Edited(const std::function<void(Bytes&)>& edit)
{
    Bytes b = tiny::Program();
    edit(b);
    return b;
}

std::vector<BadCase> BadCases()
{
    using namespace tiny;
    // Each case breaks one rule. 64 bytes of optional header stop before SizeOfImage and
    // NumberOfRvaAndSizes; 100 stops before the import entry at 104 to 112. With 90 sections the
    // table runs to 0xF28, past 0xE00. Cutting the file at SectionField(1, 20), which is 0x154,
    // ends it inside the second section header. 0xFFFFFE00 + 0x400 and 0xFFFFF000 + 0x2000 both
    // wrap past 2^32.
    return {
        {"empty file", [] { return Bytes{}; }, "empty"},
        {"truncated DOS header", [] { Bytes b = Program(); b.resize(40); return b; }, "too short"},
        {"text file", [] { const std::string t = "[Freshcoat]\r\nFrameRateLimit=60\r\n; not a program at all, only text\r\n";
                           // Text that does not start with "MZ".
                           return Bytes(t.begin(), t.end()); }, "no MZ header"},
        {"e_lfanew past the end", [] { return Edited([](Bytes& b) { PutDword(b, 0x3C, 0xFFFFFFF0); }); }, "PE header lies outside"},
        {"truncated NT headers", [] { Bytes b = Program(); b.resize(kFileHeader + 10); return b; }, "PE header lies outside"},
        {"no PE signature", [] { return Edited([](Bytes& b) { b[kNt + 1] = 'X'; }); }, "no PE signature"},
        {"PE32+", [] { return Edited([](Bytes& b) { PutWord(b, kOptional, 0x20B); }); }, "64-bit"},
        {"unknown magic", [] { return Edited([](Bytes& b) { PutWord(b, kOptional, 0x107); }); }, "magic"},
        {"no optional header", [] { return Edited([](Bytes& b) { PutWord(b, kFileHeader + 16, 0); }); }, "optional header"},
        {"optional header too short for its fields",
         [] { return Edited([](Bytes& b) { PutWord(b, kFileHeader + 16, 64); }); }, "too short"},
        {"optional header too short for the import entry",
         [] { return Edited([](Bytes& b) { PutWord(b, kFileHeader + 16, 100); }); }, "import directory"},
        {"optional header past the end",
         [] { return Edited([](Bytes& b) { PutWord(b, kFileHeader + 16, 0xFFFF); }); }, "past the end"},
        {"SizeOfImage 0", [] { return Edited([](Bytes& b) { PutDword(b, kOptional + 56, 0); }); }, "SizeOfImage"},
        {"image base + SizeOfImage past 4 GiB",
         [] { return Edited([](Bytes& b) { PutDword(b, kOptional + 28, 0xFFFF0000); PutDword(b, kOptional + 56, 0x20000); }); },
         "32-bit address space"},
        {"0xFFFF sections", [] { return Edited([](Bytes& b) { PutWord(b, kFileHeader + 2, 0xFFFF); }); }, "sections"},
        {"section table past the end",
         [] { return Edited([](Bytes& b) { PutWord(b, kFileHeader + 2, 90); }); }, "section table lies outside"},
        {"section table cut by the file's end", [] { Bytes b = Program(); b.resize(SectionField(1, 20)); return b; },
         "section table lies outside"},
        {"raw data past the end",
         [] { return Edited([](Bytes& b) { PutDword(b, SectionField(1, 16), 0x10000); }); }, "section 2 (.data) has raw data outside"},
        {"raw offset + raw size wraps",
         [] { return Edited([](Bytes& b) { PutDword(b, SectionField(0, 20), 0xFFFFFE00); }); }, "section 1 (.text) has raw data outside"},
        {"virtual address + size wraps",
         [] { return Edited([](Bytes& b) { PutDword(b, SectionField(1, 12), 0xFFFFF000); PutDword(b, SectionField(1, 8), 0x2000); }); },
         "32-bit address space"},
    };
}

TEST(MappedImage, RefusesFilesThatAreNotA32BitProgramWithASentence)
{
    for (const BadCase& c : BadCases()) {
        SCOPED_TRACE(c.what);
        // `c.bytes()` is called once here and again below, so each reader gets its own freshly
        // built file.
        const auto outcome = MapPeBytes(c.bytes());
        EXPECT_FALSE(outcome.image.has_value());
        EXPECT_NE(outcome.error.find(c.sentencePart), std::string::npos) << outcome.error;
        // The error must be a single line.
        EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << "one line";

        const auto result = CheckGameBytes(c.bytes(), "Corvelle.exe");
        // The game check reports exactly the reader's sentence, with no plug-in reports.
        EXPECT_EQ(result.error, outcome.error);
        EXPECT_TRUE(result.plugins.empty());
        EXPECT_EQ(ExitStatus(result), corvelle_check::kNotCheckable);
    }
}

TEST(MappedImage, RefusesPathsThatAreNotReadableFiles)
{
    TempDir dir;
    const std::string big = dir.File("huge.exe");
    {
        // Opening and closing the stream creates an empty file, which is then grown below.
        std::ofstream make(big, std::ios::binary);
    }
    // The size is 257 MiB, one MiB past the 256 MiB limit the error names.
    std::filesystem::resize_file(big, 257ull * 1024 * 1024);   // sparse: no space taken
    const std::string unreadable = dir.Write("locked.exe", std::string(reinterpret_cast<const char*>(tiny::Program().data()), tiny::kFileSize));
    ::chmod(unreadable.c_str(), 0);
    const struct {
        const char* what;
        std::string path;
        const char* sentencePart;
    } cases[] = {
        {"missing file", dir.File("Corvelle.exe"), "no such file"},
        {"directory", dir.Path(), "folder"},
        {"file over 256 MiB", big, "256 MiB"},
        {"unreadable file", unreadable, "cannot be opened"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Root can open a file despite mode 0, so this case is skipped when running as root.
        if (std::string(c.what) == "unreadable file" && ::geteuid() == 0) continue;   // root reads it anyway
        const auto outcome = MapPeFile(c.path);
        EXPECT_FALSE(outcome.image.has_value());
        EXPECT_NE(outcome.error.find(c.sentencePart), std::string::npos) << outcome.error;
        // The file-level check must refuse each path as well, with some error and no plug-in
        // reports.
        const auto result = corvelle_check::CheckGameFile(c.path);
        EXPECT_FALSE(result.error.empty());
        EXPECT_TRUE(result.plugins.empty());
        EXPECT_EQ(ExitStatus(result), corvelle_check::kNotCheckable);
    }
    // A readable program in the same directory maps, which shows that the failures above come from
    // the paths themselves.
    const std::string good = dir.Write("good.exe", std::string(reinterpret_cast<const char*>(tiny::Program().data()), tiny::kFileSize));
    EXPECT_TRUE(MapPeFile(good).image.has_value()) << MapPeFile(good).error;
}

// ---- The stand-in game's file ---------------------------------------------

class StandinImageFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
    // The state is cleared again so that later tests start from nothing.
    void TearDown() override { standin::Reset(); }
};

TEST_F(StandinImageFile, EverySectionReadsBackAsTheGameLiesInMemory)
{
    const auto outcome = MapPeBytes(standin_game::ImageFileBytes());
    ASSERT_TRUE(outcome.image.has_value()) << outcome.error;
    const MappedImage& image = *outcome.image;
    EXPECT_EQ(image.imageBase, 0x400000u);
    EXPECT_EQ(image.sizeOfImage, standin_game::layout::kSizeOfImage);
    const auto* memory = reinterpret_cast<const std::uint8_t*>(standin_game::layout::kImageBase);
    for (const auto& section : standin_game::layout::kSections) {
        // The imports section differs between file and memory because it is bound at run time, so
        // it is not compared.
        if (section.begin == standin_game::layout::kImportsBegin) continue;   // bound in memory, not in the file
        SCOPED_TRACE(section.name);
        // Section bounds in the layout are absolute addresses; subtracting the base gives the RVA
        // that ReadMapped takes.
        const std::uint32_t rva = static_cast<std::uint32_t>(section.begin - standin_game::layout::kImageBase);
        const std::uint32_t size = static_cast<std::uint32_t>(section.end - section.begin);
        std::vector<std::uint8_t> read(size);
        ASSERT_TRUE(ReadMapped(image, rva, read.data(), size));
        EXPECT_EQ(std::memcmp(read.data(), memory + rva, size), 0);
    }
    // Only the first two header bytes are compared against memory.
    std::uint8_t headers[2];
    ASSERT_TRUE(ReadMapped(image, 0, headers, 2));
    EXPECT_EQ(std::memcmp(headers, memory, 2), 0);
}

} // namespace
