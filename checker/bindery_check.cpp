// Bindery's needs of the game file: every fixed address it uses inside the
// image (Bindery itself asks only that they lie within SizeOfImage; the
// file also shows whether the loader maps them), and the key-name call it
// redirects.

#include "checker/plugin_checks.h"
#include "checker/site_rows.h"

#include "host/bindery.h"

namespace corvelle_check {
namespace {

namespace hb = host::bindery;

std::string What(const hb::FixedRange& range)
{
    if (range.address == hb::kBindingTable) return "binding table";
    if (range.address == hb::kPlayerCell) return "player pointer";
    return range.size == 1 ? "game routine" : "data";
}

} // namespace

PluginReport CheckBindery(const MappedImage& image)
{
    PluginReport report;
    report.plugin = "Bindery";
    report.file = "Bindery.asi";

    HeaderNeeds needs;
    needs.imageBase = true;
    needs.highestEnd = RangesEnd(hb::kFixedRanges);
    AddHeaderRows(image, needs, report);

    for (const hb::FixedRange& range : hb::kFixedRanges) {
        const std::uint32_t rva = GameRva(range.address);
        const auto address = static_cast<std::uint32_t>(range.address);
        if (range.address == hb::kKeyNameCall)
            report.rows.push_back(CallRow(image, address, rva, "key-name call", ""));
        else
            report.rows.push_back(MappedRow(image, address, rva, range.size, What(range), ""));
    }
    Conclude(report);
    return report;
}

} // namespace corvelle_check
