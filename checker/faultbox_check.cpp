// Faultbox relies on nothing of the game's build: it sets the process's
// top-level exception filter through its own import. Any 32-bit x86
// Windows program can load it.

#include "checker/plugin_checks.h"
#include "checker/site_rows.h"

namespace corvelle_check {

PluginReport CheckFaultbox(const MappedImage& image)
{
    PluginReport report;
    report.plugin = "Faultbox";
    report.file = "Faultbox.asi";
    AddHeaderRows(image, {}, report);
    Conclude(report);
    return report;
}

} // namespace corvelle_check
