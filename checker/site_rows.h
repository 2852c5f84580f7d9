// The kinds of row every plug-in's check is made of: the file's headers, a
// call site, exact bytes, and an address the loader must map. Each reads
// the file through the mapped image only, so any file gives an answer.
#pragma once

#include "checker/game_check.h"
#include "checker/hex_text.h"
#include "host/game_image.h"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace corvelle_check {

// What a plug-in needs of the file's headers.
struct HeaderNeeds {
    // The plug-in writes absolute addresses, so the game must sit at 0x400000.
    bool imageBase = false;
    // One past the highest address the plug-in uses (absolute, at 0x400000);
    // 0 when it uses none.
    std::uint64_t highestEnd = 0;
    // Freshcoat's features: the one that stays off without a 32-bit x86
    // program, and the one that goes with the image base and size rows.
    std::string formatFeature;
    std::string layoutFeature;
};
// Machine i386, PE32, then the image base and SizeOfImage rows as `needs` asks.
void AddHeaderRows(const MappedImage& image, const HeaderNeeds& needs, PluginReport& report);

// Where an RVA lies: "mapped (.text)", "mapped (headers)", "outside the
// image (SizeOfImage 0x3A0000)", "in no section".
std::string Placement(const MappedImage& image, std::uint32_t rva, std::uint32_t size);

// The 5-byte E8 call at `rva`; when `expectedTarget` (absolute) is given,
// the call must lead there. `address` is what the row shows.
CheckRow CallRow(const MappedImage& image, std::uint32_t address, std::uint32_t rva, const std::string& what,
                 const std::string& feature, std::optional<std::uint32_t> expectedTarget = std::nullopt);
// `size` bytes at `rva` that the loader maps.
CheckRow MappedRow(const MappedImage& image, std::uint32_t address, std::uint32_t rva, std::uint32_t size,
                   const std::string& what, const std::string& feature);
// Exactly `expected` at `rva`.
CheckRow BytesRow(const MappedImage& image, std::uint32_t address, std::uint32_t rva, const std::uint8_t* expected,
                  std::size_t count, const std::string& what, const std::string& feature);

// The RVA of an absolute game address (the image at 0x400000).
inline std::uint32_t GameRva(std::uintptr_t address)
{
    return static_cast<std::uint32_t>(address - host::kImageBase);
}

// One past the highest byte of `ranges` (each with an `address` and a
// `size`), or `end` when that is higher.
template <class Range, std::size_t N>
std::uint64_t RangesEnd(const Range (&ranges)[N], std::uint64_t end = 0)
{
    for (const Range& range : ranges)
        end = std::max<std::uint64_t>(end, range.address + static_cast<std::uint64_t>(range.size));
    return end;
}

// A MappedRow for each of `ranges` (each with an `address`, a `size` and
// what it is, `what`), with no feature.
template <class Range, std::size_t N>
void AddMappedRows(const MappedImage& image, const Range (&ranges)[N], PluginReport& report)
{
    for (const Range& range : ranges)
        report.rows.push_back(MappedRow(image, static_cast<std::uint32_t>(range.address), GameRva(range.address),
                                        range.size, range.what, ""));
}

// `matches` from the rows, and `featuresOff`: the failed rows' features,
// each once, in row order (rows without one add nothing).
void Conclude(PluginReport& report);

} // namespace corvelle_check
