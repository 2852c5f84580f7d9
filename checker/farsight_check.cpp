// Farsight's needs of the game file: the calls it redirects, and the game's
// routines and data cells it reaches, inside the image.

#include "checker/plugin_checks.h"
#include "checker/site_rows.h"

#include "host/farsight.h"

namespace corvelle_check {

namespace hf = host::farsight;

PluginReport CheckFarsight(const MappedImage& image)
{
    PluginReport report;
    report.plugin = "Farsight";
    report.file = "Farsight.asi";

    HeaderNeeds needs;
    needs.imageBase = true;
    needs.highestEnd = RangesEnd(hf::kDataCells, RangesEnd(hf::kRoutines, RangesEnd(hf::kCallOperands)));
    AddHeaderRows(image, needs, report);

    // Each row names the operand, as Farsight does; the E8 is the byte before it.
    for (const hf::FixedRange& operand : hf::kCallOperands) {
        std::string what = std::string(operand.what) + " operand";
        // Farsight leaves the game's crosshair call alone unless its settings
        // draw or hide the crosshair themselves; the default settings do.
        if (operand.address == hf::kCrosshairOperand) what += " (redirected by the default settings)";
        report.rows.push_back(
            CallRow(image, static_cast<std::uint32_t>(operand.address), GameRva(operand.address - 1), what, ""));
    }
    AddMappedRows(image, hf::kRoutines, report);
    AddMappedRows(image, hf::kDataCells, report);
    Conclude(report);
    return report;
}

} // namespace corvelle_check
