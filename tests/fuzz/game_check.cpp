// The game-build checker on a damaged game executable: the input is the
// whole file, read by CheckGameBytes, then written out as the player's
// tables and as JSON.
//
// Must hold: a refusal with its one-line reason, or the five plug-ins'
// reports in their order, each row with its verdict and each report's
// verdict the sum of its rows; the exit status agreeing with both; the
// tables in printable ASCII, every row ending in its verdict; the JSON one
// strict value that gives back every text of the result byte for byte; and
// every heap block the checker takes given back.
#include "checker/game_check.h"
#include "tests/fuzz/support/fuzz_support.h"
#include "tests/support/json_reader.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using checker_test::JsonReader;
using checker_test::JsonValue;
using corvelle_check::CheckResult;
using corvelle_check::PluginReport;

// The order CheckReports requires: the report at index p must be named by entry p, and a checkable
// file must give exactly these five reports.
const char* const kPlugins[] = {"Freshcoat", "Bindery", "Farsight", "Stainward", "Faultbox"};
// Passed to CheckGameBytes as the file's path; both result.path and the JSON's "file" member must
// give it back unchanged.
const std::string kPath = "Corvelle.exe";

// The size test comes first so the start position of compare cannot wrap below zero on short text:
// "ok" against " | ok" gives false rather than comparing from a huge offset.
bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Each report's verdict and features-off list are rebuilt from its rows here and compared with
// what the checker stored.
void CheckReports(const CheckResult& result)
{
    FUZZ_REQUIRE_MSG(result.plugins.size() == std::size(kPlugins),
                     std::to_string(result.plugins.size()) + " reports");
    for (std::size_t p = 0; p < result.plugins.size(); ++p) {
        const PluginReport& report = result.plugins[p];
        FUZZ_REQUIRE_MSG(report.plugin == kPlugins[p], "report " + std::to_string(p) + " is " + report.plugin);
        FUZZ_REQUIRE_MSG(!report.rows.empty(), report.plugin + " has no rows");
        // The verdict is the AND of every row's ok, so a single failed row makes the report not
        // match.
        bool all = true;
        std::vector<std::string> off;
        for (const auto& row : report.rows) {
            FUZZ_REQUIRE_MSG(!row.site.empty(), report.plugin + " has a row without a site");
            all = all && row.ok;
            // Features of failed rows are collected once each, in first-seen order, and empty ones
            // are skipped: failed rows with features "a", "", "a", "b" give ["a", "b"].
            if (!row.ok && !row.feature.empty() &&
                std::find(off.begin(), off.end(), row.feature) == off.end())
                off.push_back(row.feature);
        }
        FUZZ_REQUIRE_MSG(report.matches == all, report.plugin + "'s verdict is not its rows'");
        FUZZ_REQUIRE_MSG(report.featuresOff == off, report.plugin + "'s features off are not its failed rows'");
    }
}

// The tables may hold only printable ASCII and newlines, and must end in a newline; a refusal is
// exactly one line.
void CheckText(const CheckResult& result, const std::string& text)
{
    for (unsigned char c : text)
        FUZZ_REQUIRE_MSG(c == '\n' || (c >= 0x20 && c < 0x7F), "unprintable byte " + std::to_string(c) + " in the tables");
    FUZZ_REQUIRE(!text.empty() && text.back() == '\n');
    if (!result.error.empty()) {
        FUZZ_REQUIRE(std::count(text.begin(), text.end(), '\n') == 1);
        return;
    }
    // Each row's last line ends in its verdict; nothing else does.
    std::size_t okRows = 0, failedRows = 0, okLines = 0, failedLines = 0;
    for (const PluginReport& report : result.plugins) {
        for (const auto& row : report.rows)
            ++(row.ok ? okRows : failedRows);
        // The verdict is searched after a newline, so it must start a line and cannot be the first
        // line of the tables.
        const std::string verdict =
            report.plugin + (report.matches ? ": matches this build" : ": does not match this build");
        FUZZ_REQUIRE_MSG(text.find("\n" + verdict) != std::string::npos, "no verdict line for " + report.plugin);
    }
    // Because the text is known to end in '\n', find never returns npos inside this loop, and
    // start lands exactly on size after the last line.
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        // The totals must equal the row counts, so no header or verdict line may end in " | ok" or
        // " | MISMATCH" by chance.
        okLines += EndsWith(line, " | ok");
        failedLines += EndsWith(line, " | MISMATCH");
        start = end + 1;
    }
    FUZZ_REQUIRE_MSG(okLines == okRows && failedLines == failedRows,
                     "rows " + std::to_string(okRows) + " ok, " + std::to_string(failedRows) + " failed; lines " +
                         std::to_string(okLines) + " ok, " + std::to_string(failedLines) + " failed");
}

// The JSON must parse as one object and repeat every text of the result exactly, so any escaping
// the formatter does has to read back byte for byte.
void CheckJson(const CheckResult& result, const std::string& json, int status)
{
    const auto parsed = JsonReader::Parse(json);
    FUZZ_REQUIRE_MSG(parsed.has_value(), "the JSON does not parse: " + json);
    const JsonValue& top = *parsed;
    FUZZ_REQUIRE(top.kind == JsonValue::Kind::Object);
    FUZZ_REQUIRE(top["file"].text == kPath);
    if (!result.error.empty()) {
        FUZZ_REQUIRE(top["error"].kind == JsonValue::Kind::String && top["error"].text == result.error);
        // A refusal carries its error and no "plugins" member at all; an empty array would fail
        // here.
        FUZZ_REQUIRE(top.Member("plugins") == nullptr);
        return;
    }
    FUZZ_REQUIRE(top["allMatch"].kind == JsonValue::Kind::Bool);
    // allMatch is tied to the exit status, not to the reports, so the two outputs cannot disagree.
    FUZZ_REQUIRE(top["allMatch"].boolean == (status == corvelle_check::kAllMatch));
    const JsonValue& plugins = top["plugins"];
    FUZZ_REQUIRE(plugins.kind == JsonValue::Kind::Array && plugins.items.size() == result.plugins.size());
    for (std::size_t p = 0; p < result.plugins.size(); ++p) {
        const PluginReport& report = result.plugins[p];
        const JsonValue& item = plugins.items[p];
        FUZZ_REQUIRE(item["name"].text == report.plugin);
        FUZZ_REQUIRE(item["matches"].kind == JsonValue::Kind::Bool && item["matches"].boolean == report.matches);
        const JsonValue& off = item["featuresOff"];
        FUZZ_REQUIRE(off.items.size() == report.featuresOff.size());
        for (std::size_t f = 0; f < off.items.size(); ++f)
            FUZZ_REQUIRE(off.items[f].text == report.featuresOff[f]);
        const JsonValue& checks = item["checks"];
        FUZZ_REQUIRE(checks.kind == JsonValue::Kind::Array && checks.items.size() == report.rows.size());
        for (std::size_t r = 0; r < report.rows.size(); ++r) {
            const auto& row = report.rows[r];
            const JsonValue& check = checks.items[r];
            FUZZ_REQUIRE_MSG(check["site"].text == row.site && check["expected"].text == row.expected &&
                                 check["found"].text == row.found,
                             report.plugin + " row " + std::to_string(r) + " does not read back from the JSON");
            FUZZ_REQUIRE(check["ok"].kind == JsonValue::Kind::Bool && check["ok"].boolean == row.ok);
            // An address of 0 is written as null; any other address is written as a string, never
            // as a number.
            FUZZ_REQUIRE(check["address"].kind ==
                         (row.address == 0 ? JsonValue::Kind::Null : JsonValue::Kind::String));
        }
    }
}

void CheckOneFile(const std::uint8_t* data, std::size_t size)
{
    // Exactly the file's bytes: a read past its end lands in a redzone.
    std::vector<std::uint8_t> file(data, data + size);
    // The vector is moved in, so the checker owns the only copy of the bytes for the whole check.
    const CheckResult result = corvelle_check::CheckGameBytes(std::move(file), kPath);
    const std::string text = corvelle_check::FormatText(result);
    const std::string json = corvelle_check::FormatJson(result);
    const int status = corvelle_check::ExitStatus(result);

    FUZZ_REQUIRE(result.path == kPath);
    // A refusal must come with no reports, a one-line reason and the kNotCheckable status.
    if (!result.error.empty()) {
        FUZZ_REQUIRE(result.plugins.empty());
        FUZZ_REQUIRE(result.error.find('\n') == std::string::npos);
        FUZZ_REQUIRE(status == corvelle_check::kNotCheckable);
    } else {
        CheckReports(result);
        // kAllMatch is required only when every report matches; one mismatch calls for
        // kSomeMismatch.
        const bool all = std::all_of(result.plugins.begin(), result.plugins.end(),
                                     [](const PluginReport& report) { return report.matches; });
        FUZZ_REQUIRE(status == (all ? corvelle_check::kAllMatch : corvelle_check::kSomeMismatch));
    }
    // The tables and JSON are checked for refusals and reports alike.
    CheckText(result, text);
    CheckJson(result, json, status);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Blocks are counted around the whole of CheckOneFile, so the result, tables and JSON it
    // builds must all be freed before it returns, and anything the checker keeps after that is
    // caught.
    const long long blocksBefore = fuzz::LiveHeapBlocks();
    CheckOneFile(data, size);
    FUZZ_REQUIRE(fuzz::LiveHeapBlocks() == blocksBefore);
    return 0;
}
