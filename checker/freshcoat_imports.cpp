// Freshcoat's import rows: each entry it replaces in the game's import
// table, looked up in the file as its import hook looks it up in the game,
// with what stays off when the hook finds nothing there.

#include "checker/import_walk.h"
#include "checker/plugin_checks.h"

#include "host/freshcoat_imports.h"

#include <string>
#include <string_view>

namespace corvelle_check {
namespace {

namespace hf = host::freshcoat;

const char kExpected[] = "imported by name";

// "?getVersion@System@FMOD@@..." reads "System::getVersion"; a name of
// another form is shown whole.
std::string MethodName(std::string_view decorated)
{
    if (decorated.empty() || decorated.front() != '?')
        return std::string(decorated);
    const std::size_t methodEnd = decorated.find('@', 1);
    if (methodEnd == std::string_view::npos)
        return std::string(decorated);
    const std::size_t classEnd = decorated.find('@', methodEnd + 1);
    if (classEnd == std::string_view::npos)
        return std::string(decorated);
    return std::string(decorated.substr(methodEnd + 1, classEnd - methodEnd - 1)) + "::" +
           std::string(decorated.substr(1, methodEnd - 1));
}

CheckRow ImportRow(const ImportWalk& walk, const hf::ImportName& import, std::string feature)
{
    CheckRow row;
    row.site = std::string(import.dll) + "!" + import.name;
    row.expected = kExpected;
    row.feature = std::move(feature);
    const ImportLookup lookup = FindImport(walk, import.dll, import.name);
    row.ok = lookup.found;
    row.found = lookup.found ? ShapeText(lookup.shape) : lookup.why;
    return row;
}

void AddRow(const ImportWalk& walk, const hf::ImportName& import, const std::string& feature,
            PluginReport& report)
{
    report.rows.push_back(ImportRow(walk, import, feature));
}

} // namespace

// In the order Freshcoat hooks them: the library entry's hooks, then the
// installer's steps.
void AddFreshcoatImportRows(const MappedImage& image, PluginReport& report)
{
    const ImportWalk walk = WalkImports(image);

    // The profiler has no switch: without an entry it never sees those calls.
    for (const hf::ImportName& import : hf::kStartupImports)
        AddRow(walk, import, std::string("start-up profiler's ") + import.name + " timing (always on)", report);

    AddRow(walk, hf::kGetVersionExAImport, "true Windows version for GetVersionExA (always on)", report);
    AddRow(walk, hf::kGetVersionExWImport, "true Windows version for GetVersionExW (always on)", report);

    // One method missing costs only its own hook: the installer hooks the
    // rest and still installs while any one of them is there.
    for (const hf::ImportName& import : hf::kFmodImports)
        AddRow(walk, import, "audio hook of " + MethodName(import.name) + " (EnableAudioModernization)", report);

    // The probe follows the game's own GetProcAddress to Direct3DCreate9;
    // the render policies all sit on the device hooks it places.
    AddRow(walk, hf::kGetProcAddressImport, "Direct3D 9 probe and render policies (EnableD3D9Probe)", report);

    AddRow(walk, hf::kDirectInput8CreateImport, "raw mouse input (EnableRawMouseInput)", report);
    AddRow(walk, hf::kClipCursorImport, "cursor clip modernization (EnableCursorClipModernization)", report);
    for (const hf::ImportName& import : hf::kSystemParametersInfoImports)
        AddRow(walk, import, std::string("mouse accessibility guard for ") + import.name + " (EnableMouseSpiGuard)",
               report);

    // Freshcoat's own resolution request does not go through the game's
    // table; only keeping it against the game's calls needs the entries.
    AddRow(walk, hf::kTimerPeriodImports[0], "log of the game's timeBeginPeriod calls (EnableTimerResolution)",
           report);
    AddRow(walk, hf::kTimerPeriodImports[1],
           "timer resolution kept against the game's timeEndPeriod (EnableTimerResolution)", report);

    AddRow(walk, hf::kGetTickCountImport, "GetTickCount from the performance counter (EnableGetTickCountHook)",
           report);
    // Dumps are still written through Freshcoat's own filter; the game's
    // later filter registrations would replace it instead of chaining.
    AddRow(walk, hf::kSetUnhandledExceptionFilterImport,
           "crash filter kept against the game's SetUnhandledExceptionFilter (EnableCrashDumps)", report);
    AddRow(walk, hf::kSleepImport, "Sleep spin fix (EnableSleepSpinFix)", report);
}

} // namespace corvelle_check
