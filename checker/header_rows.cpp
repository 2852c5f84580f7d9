// The rows about the file as a whole that a plug-in relies on: a 32-bit x86
// program, at the base its absolute addresses assume, large enough to hold
// the highest of them.

#include "checker/site_rows.h"

#include "host/game_image.h"


namespace corvelle_check {
namespace {

constexpr std::uint16_t kMachineI386 = 0x14C;
constexpr std::uint16_t kMagicPe32 = 0x10B;

CheckRow HeaderRow(const std::string& site, const std::string& expected, const std::string& found, bool ok,
                   const std::string& feature)
{
    CheckRow row;
    row.site = site;
    row.expected = expected;
    row.found = found;
    row.ok = ok;
    row.feature = feature;
    return row;
}

std::string Named(std::uint32_t value, std::uint32_t known, const char* name)
{
    return value == known ? std::string(name) + " (" + HexAddress(value) + ")" : HexAddress(value);
}

} // namespace

void AddHeaderRows(const MappedImage& image, const HeaderNeeds& needs, PluginReport& report)
{
    report.rows.push_back(HeaderRow("machine", Named(kMachineI386, kMachineI386, "i386"),
                                    Named(image.machine, kMachineI386, "i386"), image.machine == kMachineI386,
                                    needs.formatFeature));
    report.rows.push_back(HeaderRow("optional header", Named(kMagicPe32, kMagicPe32, "PE32"),
                                    Named(image.magic, kMagicPe32, "PE32"), image.magic == kMagicPe32,
                                    needs.formatFeature));
    if (needs.imageBase)
        report.rows.push_back(HeaderRow("image base", HexAddress(host::kImageBase), HexAddress(image.imageBase),
                                        image.imageBase == host::kImageBase, needs.layoutFeature));
    if (needs.highestEnd != 0) {
        // SizeOfImage counts from the base the addresses assume.
        const std::uint64_t needed = needs.highestEnd - host::kImageBase;
        report.rows.push_back(HeaderRow("SizeOfImage", "at least " + HexAddress(needed),
                                        HexAddress(image.sizeOfImage), image.sizeOfImage >= needed, needs.layoutFeature));
    }
}

} // namespace corvelle_check
