// Whether a Corvelle.exe file is the build each plug-in of the pack
// expects: every check a plug-in makes before it writes, made on the file,
// from the addresses the plug-ins themselves use (host/).
#pragma once

#include "checker/mapped_image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace corvelle_check {

// One check of one plug-in: a site, an import, a header field.
struct CheckRow {
    // The game address the row is about (the image at 0x400000), or 0 for
    // a row about the file as a whole (machine, base, size) or an import.
    std::uint32_t address = 0;
    std::string site;       // what is checked, for instance "frame-time call at 0x40D29A"
    std::string expected;
    std::string found;
    bool ok = false;
    // Freshcoat only: the feature that stays off when this row fails.
    std::string feature;
};

struct PluginReport {
    std::string plugin;     // "Freshcoat", "Bindery", "Farsight", "Stainward", "Faultbox"
    std::string file;       // "Freshcoat.asi", ...
    std::vector<CheckRow> rows;
    bool matches = false;   // every row ok
    // Freshcoat: the features of the failed rows, each once, in row order.
    std::vector<std::string> featuresOff;
};

struct CheckResult {
    std::string path;
    // Set when the file cannot be checked at all (then no plug-in reports).
    std::string error;
    std::vector<PluginReport> plugins;   // the five, in the order above
};

CheckResult CheckGameImage(const MappedImage& image, const std::string& path);
CheckResult CheckGameBytes(std::vector<std::uint8_t> file, const std::string& path);
CheckResult CheckGameFile(const std::string& path);

// One table per plug-in (site, expected, found, verdict), then its verdict
// line; or the error.
std::string FormatText(const CheckResult& result);
std::string FormatJson(const CheckResult& result);

// 0 when all five match; 1 when the file was checked and a plug-in does
// not match; 2 when the file cannot be checked.
constexpr int kAllMatch = 0;
constexpr int kSomeMismatch = 1;
constexpr int kNotCheckable = 2;
constexpr int kUsageError = 3;
int ExitStatus(const CheckResult& result);

} // namespace corvelle_check
