// Stainward's needs of the game file: the call it redirects, and the game's
// routines and settings cell it reaches, inside the image.

#include "checker/plugin_checks.h"
#include "checker/site_rows.h"

#include "host/stainward.h"

namespace corvelle_check {

namespace hs = host::stainward;

PluginReport CheckStainward(const MappedImage& image)
{
    PluginReport report;
    report.plugin = "Stainward";
    report.file = "Stainward.dll";

    HeaderNeeds needs;
    needs.imageBase = true;
    needs.highestEnd =
        RangesEnd(hs::kDataCells, RangesEnd(hs::kRoutines, hs::kCallOperand.address + hs::kCallOperand.size));
    AddHeaderRows(image, needs, report);

    // The row names the operand, as Stainward does; the E8 is the byte before it.
    report.rows.push_back(CallRow(image, static_cast<std::uint32_t>(hs::kCallOperand.address),
                                  GameRva(hs::kCallOperand.address - 1), std::string(hs::kCallOperand.what) + " operand",
                                  ""));
    AddMappedRows(image, hs::kRoutines, report);
    AddMappedRows(image, hs::kDataCells, report);
    Conclude(report);
    return report;
}

} // namespace corvelle_check
