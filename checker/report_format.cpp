// The checker's two outputs: tables a player reads, and JSON for tools.
// Texts in a report can come straight from the checked file (a name read
// from its import table), so neither output passes a byte through raw:
// the tables show unprintable bytes as \xNN, the JSON escapes them.
#include "checker/game_check.h"
#include "checker/hex_text.h"

#include <algorithm>
#include <array>
#include <cstdio>

#ifndef CORVELLE_VERSION
#error "CORVELLE_VERSION must be defined by the build (it comes from the VERSION file)"
#endif

namespace corvelle_check {
namespace {

// `keepHigh`: bytes from 0x80 up pass unchanged, for the path the player
// typed (a folder name in the system's code page shows as it was typed).
std::string Printable(const std::string& text, bool keepHigh = false) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 0x20 && c < 0x7F) || (keepHigh && c >= 0x80)) {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

std::string Verdict(const PluginReport& report) {
    std::string line = report.plugin + ": " + (report.matches ? "matches this build" : "does not match this build");
    if (!report.featuresOff.empty()) {
        line += "; these features stay off: ";
        for (std::size_t i = 0; i < report.featuresOff.size(); ++i) {
            if (i != 0) line += ", ";
            line += report.featuresOff[i];
        }
    }
    return Printable(line);
}

// Widest a column grows; a longer cell (a decorated import name) is written
// whole on a line of its own and its row goes on below it, in column.
constexpr std::size_t kColumnCap[3] = {56, 44, 44};

void AppendTable(std::string& out, const PluginReport& report) {
    const std::array<std::string, 4> heading = {"site", "expected", "found", "verdict"};
    std::vector<std::array<std::string, 4>> cells;
    cells.reserve(report.rows.size());
    for (const CheckRow& row : report.rows)
        cells.push_back({Printable(row.site), Printable(row.expected), Printable(row.found), row.ok ? "ok" : "MISMATCH"});
    std::size_t width[4];
    for (int c = 0; c < 4; ++c) {
        width[c] = heading[c].size();
        for (const auto& line : cells) width[c] = std::max(width[c], line[c].size());
        if (c < 3) width[c] = std::min(width[c], std::max(kColumnCap[c], heading[c].size()));
    }
    const std::string indent = "  ";
    auto appendLine = [&](const std::array<std::string, 4>& line) {
        out += indent;
        for (int c = 0; c < 3; ++c) {
            out += line[c];
            if (line[c].size() > width[c]) {
                // Overlong: the row goes on, in column, on the next line.
                std::size_t start = 0;
                for (int k = 0; k <= c; ++k) start += width[k] + (k < c ? 3 : 0);
                out += '\n';
                out += indent;
                out.append(start, ' ');
            } else {
                out.append(width[c] - line[c].size(), ' ');
            }
            out += " | ";
        }
        out += line[3];
        out += '\n';
    };
    out += Printable(report.plugin) + " (" + Printable(report.file) + ")\n";
    appendLine(heading);
    out += indent;
    for (int c = 0; c < 4; ++c) {
        out.append(width[c], '-');
        if (c != 3) out += "-+-";
    }
    out += '\n';
    for (const auto& line : cells) appendLine(line);
    out += Verdict(report) + '\n';
}

void AppendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Bytes of the file's texts are not promised to be UTF-8: each
            // byte from 0x80 up stands for the character of that value.
            if (c < 0x20 || c >= 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
                out += escaped;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += '"';
}

} // namespace

std::string FormatText(const CheckResult& result) {
    if (!result.error.empty()) return "corvelle-check: " + Printable(result.path, true) + ": " + Printable(result.error) + '\n';
    std::string out = "corvelle-check " CORVELLE_VERSION ": " + Printable(result.path, true) + '\n';
    for (const PluginReport& report : result.plugins) {
        out += '\n';
        AppendTable(out, report);
    }
    return out;
}

std::string FormatJson(const CheckResult& result) {
    std::string out = "{\"file\": ";
    AppendJsonString(out, result.path);
    out += ", \"version\": ";
    AppendJsonString(out, CORVELLE_VERSION);
    if (!result.error.empty()) {
        out += ", \"error\": ";
        AppendJsonString(out, result.error);
        out += "}\n";
        return out;
    }
    out += ", \"allMatch\": ";
    out += ExitStatus(result) == kAllMatch ? "true" : "false";
    out += ", \"plugins\": [";
    for (std::size_t p = 0; p < result.plugins.size(); ++p) {
        const PluginReport& report = result.plugins[p];
        out += p == 0 ? "\n  {" : ",\n  {";
        out += "\"name\": ";
        AppendJsonString(out, report.plugin);
        out += ", \"file\": ";
        AppendJsonString(out, report.file);
        out += ", \"matches\": ";
        out += report.matches ? "true" : "false";
        out += ", \"featuresOff\": [";
        for (std::size_t f = 0; f < report.featuresOff.size(); ++f) {
            if (f != 0) out += ", ";
            AppendJsonString(out, report.featuresOff[f]);
        }
        out += "], \"checks\": [";
        for (std::size_t r = 0; r < report.rows.size(); ++r) {
            const CheckRow& row = report.rows[r];
            out += r == 0 ? "\n    {" : ",\n    {";
            out += "\"address\": ";
            if (row.address == 0)
                out += "null";
            else
                AppendJsonString(out, HexAddress(row.address));
            out += ", \"site\": ";
            AppendJsonString(out, row.site);
            out += ", \"expected\": ";
            AppendJsonString(out, row.expected);
            out += ", \"found\": ";
            AppendJsonString(out, row.found);
            out += ", \"ok\": ";
            out += row.ok ? "true" : "false";
            out += '}';
        }
        out += report.rows.empty() ? "]}" : "\n  ]}";
    }
    out += result.plugins.empty() ? "]}\n" : "\n]}\n";
    return out;
}

int ExitStatus(const CheckResult& result) {
    if (!result.error.empty() || result.plugins.empty()) return kNotCheckable;
    const bool all = std::all_of(result.plugins.begin(), result.plugins.end(),
                                 [](const PluginReport& report) { return report.matches; });
    return all ? kAllMatch : kSomeMismatch;
}

} // namespace corvelle_check
