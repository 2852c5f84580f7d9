// Farsight's needs of the game file: the calls it redirects, and the game's
// routines and data cells it reaches, inside the image.

#include "checker/plugin_checks.h"
#include "checker/site_rows.h"

#include "host/farsight.h"
#include "host/game_image.h"

#include <algorithm>

namespace corvelle_check {
namespace {

namespace hf = host::farsight;

std::uint32_t Rva(std::uintptr_t address)
{
    return static_cast<std::uint32_t>(address - host::kImageBase);
}

} // namespace

PluginReport CheckFarsight(const MappedImage& image)
{
    PluginReport report;
    report.plugin = "Farsight";
    report.file = "Farsight.asi";

    HeaderNeeds needs;
    needs.imageBase = true;
    for (const hf::FixedRange& range : hf::kCallOperands)
        needs.highestEnd = std::max<std::uint64_t>(needs.highestEnd, range.address + range.size);
    for (const hf::FixedRange& range : hf::kRoutines)
        needs.highestEnd = std::max<std::uint64_t>(needs.highestEnd, range.address + range.size);
    for (const hf::FixedRange& range : hf::kDataCells)
        needs.highestEnd = std::max<std::uint64_t>(needs.highestEnd, range.address + range.size);
    AddHeaderRows(image, needs, report);

    // Each row names the operand, as Farsight does; the E8 is the byte before it.
    for (const hf::FixedRange& operand : hf::kCallOperands) {
        std::string what = std::string(operand.what) + " operand";
        // Farsight leaves the game's crosshair call alone unless its settings
        // draw or hide the crosshair themselves; the default settings do.
        if (operand.address == hf::kCrosshairOperand) what += " (redirected by the default settings)";
        report.rows.push_back(
            CallRow(image, static_cast<std::uint32_t>(operand.address), Rva(operand.address - 1), what, ""));
    }
    for (const hf::FixedRange& routine : hf::kRoutines)
        report.rows.push_back(MappedRow(image, static_cast<std::uint32_t>(routine.address), Rva(routine.address),
                                        routine.size, routine.what, ""));
    for (const hf::FixedRange& cell : hf::kDataCells)
        report.rows.push_back(MappedRow(image, static_cast<std::uint32_t>(cell.address), Rva(cell.address), cell.size,
                                        cell.what, ""));
    Conclude(report);
    return report;
}

} // namespace corvelle_check
