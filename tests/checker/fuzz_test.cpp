// The checker on thousands of damaged copies of the stand-in game's file
// (fixed seed, so a failure repeats): byte flips anywhere, random dwords in
// the headers and in the import data, truncations and edited section-table
// fields. Each copy must give either a refusal with its reason or all five
// reports, and both outputs must come out whole (the JSON valid).
#include "checker/game_check.h"
#include "checker/mapped_image.h"
#include "testbed/game/image_file.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/support/json_reader.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Where the mutations aim, found from the intact file.
struct Layout {
    std::uint32_t sectionTable = 0;
    std::uint32_t sectionCount = 0;
    std::uint32_t headersEnd = 0;
    std::uint32_t importBegin = 0;   // file range of the section holding the import directory
    std::uint32_t importEnd = 0;
};

class CheckerFuzz : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Every run copies the whole file; keep the freed copies in the heap
        // so that each run does not map and fault in fresh pages.
        mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
        standin::Reset();
        standin_game::Build();
        file_ = new Bytes(standin_game::ImageFileBytes());
        standin::Reset();
    }
    static void TearDownTestSuite()
    {
        delete file_;
        file_ = nullptr;
    }

    static Layout Find()
    {
        Layout layout;
        const auto outcome = corvelle_check::MapPeBytes(*file_);
        EXPECT_TRUE(outcome.image.has_value()) << outcome.error;
        if (!outcome.image) return layout;
        const auto& image = *outcome.image;
        const auto& b = image.file;
        const std::uint32_t optionalSize = static_cast<std::uint32_t>(b[image.ntHeaders + 20] | (b[image.ntHeaders + 21] << 8));
        layout.sectionTable = image.ntHeaders + 24 + optionalSize;
        layout.sectionCount = static_cast<std::uint32_t>(image.sections.size());
        layout.headersEnd = image.sizeOfHeaders;
        for (const auto& section : image.sections)
            if (image.importDirectoryRva - section.virtualAddress < section.rawSize) {
                layout.importBegin = section.rawOffset;
                layout.importEnd = section.rawOffset + section.rawSize;
            }
        return layout;
    }

    static Bytes* file_;
};

Bytes* CheckerFuzz::file_ = nullptr;

void PutDword(Bytes& b, std::uint32_t at, std::uint32_t value)
{
    for (std::uint32_t i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Values that sit on the edges the reader must get right.
std::uint32_t EdgeValue(std::mt19937& random, std::uint32_t near)
{
    switch (random() % 8) {
    case 0: return 0;
    case 1: return 0xFFFFFFFF;
    case 2: return 0x80000000;
    case 3: return near + (random() % 64) - 32;
    case 4: return near * 2;
    case 5: return 0xFFFFFFFF - (random() % 0x2000);
    case 6: return 1u << (random() % 32);
    default: return static_cast<std::uint32_t>(random());
    }
}

void Mutate(std::mt19937& random, Bytes& b, const Layout& layout)
{
    const int kind = static_cast<int>(random() % 6);
    switch (kind) {
    case 0: {   // flips anywhere in the file
        const int count = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < count; ++i) b[random() % b.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
        break;
    }
    case 1: {   // a random dword in the headers
        const std::uint32_t at = static_cast<std::uint32_t>(random() % layout.headersEnd);
        PutDword(b, at & ~3u, EdgeValue(random, 0x1000));
        break;
    }
    case 2: {   // random dwords in the import data
        if (layout.importEnd <= layout.importBegin) break;
        const int count = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < count; ++i) {
            const std::uint32_t at = layout.importBegin + static_cast<std::uint32_t>(random() % (layout.importEnd - layout.importBegin));
            std::uint32_t old = 0;
            for (std::uint32_t k = 0; k < 4 && at + k < b.size(); ++k) old |= static_cast<std::uint32_t>(b[at + k]) << (8 * k);
            PutDword(b, random() % 2 ? at & ~3u : at, EdgeValue(random, old));
        }
        break;
    }
    case 3:     // cut short anywhere, most often in the headers
        b.resize(random() % 2 ? random() % (layout.headersEnd + 1) : random() % b.size());
        break;
    case 4: {   // a section-table field
        const std::uint32_t section = static_cast<std::uint32_t>(random() % std::max<std::uint32_t>(layout.sectionCount, 1));
        const std::uint32_t fields[] = {8, 12, 16, 20};   // VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData
        const std::uint32_t at = layout.sectionTable + 40 * section + fields[random() % 4];
        std::uint32_t old = 0;
        for (std::uint32_t k = 0; k < 4 && at + k < b.size(); ++k) old |= static_cast<std::uint32_t>(b[at + k]) << (8 * k);
        PutDword(b, at, EdgeValue(random, old));
        break;
    }
    default: {  // a word anywhere before the section table (machine, counts, sizes, magic)
        const std::uint32_t at = static_cast<std::uint32_t>(random() % std::min<std::uint32_t>(layout.sectionTable, static_cast<std::uint32_t>(b.size())));
        const std::uint16_t value = static_cast<std::uint16_t>(random() % 3 == 0 ? 0xFFFF : random());
        b[at] = static_cast<std::uint8_t>(value);
        if (at + 1 < b.size()) b[at + 1] = static_cast<std::uint8_t>(value >> 8);
        break;
    }
    }
}

TEST_F(CheckerFuzz, DamagedFilesGiveARefusalOrFiveReportsAndWholeOutputs)
{
    ASSERT_NE(file_, nullptr);
    const Layout layout = Find();
    ASSERT_GT(layout.sectionCount, 0u);
    ASSERT_GT(layout.importEnd, layout.importBegin) << "the import data must be found in the intact file";

    constexpr int kRuns = 3000;
    std::mt19937 random(20261215);
    int refused = 0;
    int mismatched = 0;
    int matched = 0;
    for (int run = 0; run < kRuns; ++run) {
        Bytes copy = *file_;
        const int mutations = 1 + static_cast<int>(random() % 3);
        for (int m = 0; m < mutations && !copy.empty(); ++m) Mutate(random, copy, layout);

        const auto result = corvelle_check::CheckGameBytes(std::move(copy), "fuzz.exe");
        const std::string text = corvelle_check::FormatText(result);
        const std::string json = corvelle_check::FormatJson(result);
        const int status = corvelle_check::ExitStatus(result);
        if (!result.error.empty()) {
            ASSERT_TRUE(result.plugins.empty()) << "run " << run;
            ASSERT_EQ(status, corvelle_check::kNotCheckable) << "run " << run;
            ASSERT_EQ(result.error.find('\n'), std::string::npos) << "run " << run;
            ++refused;
        } else {
            ASSERT_EQ(result.plugins.size(), 5u) << "run " << run;
            ASSERT_NE(status, corvelle_check::kNotCheckable) << "run " << run;
            const bool all = std::all_of(result.plugins.begin(), result.plugins.end(), [](const auto& p) { return p.matches; });
            ASSERT_EQ(status, all ? corvelle_check::kAllMatch : corvelle_check::kSomeMismatch) << "run " << run;
            ++(all ? matched : mismatched);
            ASSERT_NE(text.find("Faultbox: "), std::string::npos) << "run " << run;
        }
        const auto parsed = checker_test::JsonReader::Parse(json);
        ASSERT_TRUE(parsed.has_value()) << "run " << run << ": " << json;
        for (unsigned char c : text) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "run " << run;
    }
    // The mutations reach every outcome, so each path above was taken.
    EXPECT_GT(refused, kRuns / 20);
    EXPECT_GT(mismatched, kRuns / 20);
    EXPECT_GT(matched, 0);
}

} // namespace
