// The game file checked for each plug-in in turn, once the file could be
// read as a 32-bit Windows program at all.

#include "checker/game_check.h"
#include "checker/plugin_checks.h"

#include <utility>

namespace corvelle_check {
namespace {

CheckResult FromOutcome(const MapOutcome& outcome, const std::string& path)
{
    if (!outcome.image) {
        CheckResult result;
        result.path = path;
        result.error = outcome.error.empty() ? "not a 32-bit Windows program" : outcome.error;
        return result;
    }
    return CheckGameImage(*outcome.image, path);
}

} // namespace

CheckResult CheckGameImage(const MappedImage& image, const std::string& path)
{
    CheckResult result;
    result.path = path;
    result.plugins.push_back(CheckFreshcoat(image));
    result.plugins.push_back(CheckBindery(image));
    result.plugins.push_back(CheckFarsight(image));
    result.plugins.push_back(CheckStainward(image));
    result.plugins.push_back(CheckFaultbox(image));
    return result;
}

CheckResult CheckGameBytes(std::vector<std::uint8_t> file, const std::string& path)
{
    return FromOutcome(MapPeBytes(std::move(file)), path);
}

CheckResult CheckGameFile(const std::string& path)
{
    return FromOutcome(MapPeFile(path), path);
}

} // namespace corvelle_check
