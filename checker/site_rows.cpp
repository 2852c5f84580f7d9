// Rows about one place in the game's image, read from the file as the
// loader would map it.

#include "checker/site_rows.h"

#include <algorithm>

namespace corvelle_check {
namespace {

// Starts each row kind below with the shown address, a site text of that address in hex followed
// by `what`, and the feature; expected, found and ok are left for the caller to set.
CheckRow SiteRow(std::uint32_t address, const std::string& what, const std::string& feature)
{
    CheckRow row;
    row.address = address;
    row.site = HexAddress(address) + " " + what;
    row.feature = feature;
    return row;
}

// Takes the first section whose span contains the RVA, using the raw size when the virtual size is
// 0. The lower bound is tested before subtracting, so the subtraction cannot wrap. Answers null
// when no section covers the RVA, and Placement then reports the bytes as headers.
const MappedSection* SectionAt(const MappedImage& image, std::uint32_t rva)
{
    for (const MappedSection& section : image.sections) {
        const std::uint32_t span = section.virtualSize != 0 ? section.virtualSize : section.rawSize;
        if (rva >= section.virtualAddress && rva - section.virtualAddress < span) return &section;
    }
    return nullptr;
}

} // namespace

std::string Placement(const MappedImage& image, std::uint32_t rva, std::uint32_t size)
{
    // Summed in 64 bits so that a high RVA plus a size cannot wrap past the SizeOfImage test; e.g.
    // rva 0xFFFFFFF0 with size 0x20 gives 0x100000010, which is reported as outside.
    const std::uint64_t end = static_cast<std::uint64_t>(rva) + size;
    if (end > image.sizeOfImage) return "outside the image (SizeOfImage " + HexAddress(image.sizeOfImage) + ")";
    if (!IsMapped(image, rva, size)) return "in no section";
    // Only the start RVA picks the section name, even when the range runs on past that section.
    if (const MappedSection* section = SectionAt(image, rva)) return "mapped (" + section->name + ")";
    return "mapped (headers)";
}

CheckRow CallRow(const MappedImage& image, std::uint32_t address, std::uint32_t rva, const std::string& what,
                 const std::string& feature, std::optional<std::uint32_t> expectedTarget)
{
    CheckRow row = SiteRow(address, what, feature);
    row.expected = "E8 call";
    if (expectedTarget) row.expected += " to " + HexAddress(*expectedTarget);
    std::uint8_t bytes[5] = {};
    // When the five bytes cannot be read, found says where the RVA lies and the row returns
    // without setting ok.
    if (!ReadMapped(image, rva, bytes, sizeof bytes)) {
        row.found = Placement(image, rva, sizeof bytes);
        return row;
    }
    // A first byte other than E8 shows the five bytes read, and ok is not set.
    if (bytes[0] != 0xE8) {
        row.found = HexBytes(bytes, sizeof bytes);
        return row;
    }
    // The rel32 operand is little-endian in bytes 1 to 4; e.g. imageBase 0x400000, rva 0x1000 and
    // displacement 0xFFFFFFFB (-5) give 0x401000 + 5 - 5 = 0x401000.
    const std::uint32_t displacement = static_cast<std::uint32_t>(bytes[1]) | (static_cast<std::uint32_t>(bytes[2]) << 8) |
                                       (static_cast<std::uint32_t>(bytes[3]) << 16) |
                                       (static_cast<std::uint32_t>(bytes[4]) << 24);
    // Where the call leads in the loaded game, in 32-bit wrap-around arithmetic.
    const std::uint32_t target = image.imageBase + rva + 5 + displacement;
    row.found = "E8 call to " + HexAddress(target);
    // With no expected target, any E8 call passes.
    row.ok = !expectedTarget || target == *expectedTarget;
    return row;
}

CheckRow MappedRow(const MappedImage& image, std::uint32_t address, std::uint32_t rva, std::uint32_t size,
                   const std::string& what, const std::string& feature)
{
    CheckRow row = SiteRow(address, what, feature);
    row.expected = "mapped";
    row.found = Placement(image, rva, size);
    // ok rests on IsMapped alone; the found text only explains it.
    row.ok = IsMapped(image, rva, size);
    return row;
}

CheckRow BytesRow(const MappedImage& image, std::uint32_t address, std::uint32_t rva, const std::uint8_t* expected,
                  std::size_t count, const std::string& what, const std::string& feature)
{
    CheckRow row = SiteRow(address, what, feature);
    row.expected = HexBytes(expected, count);
    std::vector<std::uint8_t> found(count);
    if (!ReadMapped(image, rva, found.data(), static_cast<std::uint32_t>(count))) {
        row.found = Placement(image, rva, static_cast<std::uint32_t>(count));
        return row;
    }
    row.found = HexBytes(found.data(), count);
    // Compares `count` bytes, so `expected` must hold at least that many.
    row.ok = std::equal(found.begin(), found.end(), expected);
    return row;
}

void Conclude(PluginReport& report)
{
    // A report with no rows matches, since all_of holds on an empty range.
    report.matches = std::all_of(report.rows.begin(), report.rows.end(), [](const CheckRow& row) { return row.ok; });
    // Cleared first, so calling Conclude again rebuilds the list instead of appending to it.
    report.featuresOff.clear();
    for (const CheckRow& row : report.rows) {
        if (row.ok || row.feature.empty()) continue;
        // Keeps each feature once, in the order of its first failing row; e.g. failing rows with
        // features A, B, A give {A, B}.
        if (std::find(report.featuresOff.begin(), report.featuresOff.end(), row.feature) == report.featuresOff.end())
            report.featuresOff.push_back(row.feature);
    }
}

} // namespace corvelle_check
