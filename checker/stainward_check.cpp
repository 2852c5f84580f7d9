// Stainward's needs of the game file: the call it redirects, and the game's
// routines and settings cell it reaches, inside the image.

#include "checker/plugin_checks.h"
#include "checker/site_rows.h"

#include "host/game_image.h"
#include "host/stainward.h"

#include <algorithm>

namespace corvelle_check {
namespace {

namespace hs = host::stainward;

std::uint32_t Rva(std::uintptr_t address)
{
    return static_cast<std::uint32_t>(address - host::kImageBase);
}

} // namespace

PluginReport CheckStainward(const MappedImage& image)
{
    PluginReport report;
    report.plugin = "Stainward";
    report.file = "Stainward.dll";

    HeaderNeeds needs;
    needs.imageBase = true;
    needs.highestEnd = hs::kCallOperand.address + hs::kCallOperand.size;
    for (const hs::FixedRange& range : hs::kRoutines)
        needs.highestEnd = std::max<std::uint64_t>(needs.highestEnd, range.address + range.size);
    for (const hs::FixedRange& range : hs::kDataCells)
        needs.highestEnd = std::max<std::uint64_t>(needs.highestEnd, range.address + range.size);
    AddHeaderRows(image, needs, report);

    // The row names the operand, as Stainward does; the E8 is the byte before it.
    report.rows.push_back(CallRow(image, static_cast<std::uint32_t>(hs::kCallOperand.address),
                                  Rva(hs::kCallOperand.address - 1), std::string(hs::kCallOperand.what) + " operand",
                                  ""));
    for (const hs::FixedRange& routine : hs::kRoutines)
        report.rows.push_back(MappedRow(image, static_cast<std::uint32_t>(routine.address), Rva(routine.address),
                                        routine.size, routine.what, ""));
    for (const hs::FixedRange& cell : hs::kDataCells)
        report.rows.push_back(MappedRow(image, static_cast<std::uint32_t>(cell.address), Rva(cell.address), cell.size,
                                        cell.what, ""));
    Conclude(report);
    return report;
}

} // namespace corvelle_check
