/*
 * Keeps, for each plug-in, what the script saw it do and what it failed to do, and turns both into
 * the demo's text report, with small formatters for finding texts. Script steps call Outcome::Did
 * or Missed, which append to one of two lists. FormatReport and CountAtWork only read those lists.
 * The report's last line uses CountAtWork, so it agrees with the exit status main derives from the
 * same count.
 */
#include "testbed/demo/demo_report.h"

#include <cstdint>
#include <cstdio>

namespace demo {

void Outcome::Did(bool happened, const std::string& done, const std::string& notDone)
{
    // Each call adds to exactly one of the two lists.
    if (happened)
        findings.push_back(done);
    else
        missing.push_back(notDone);
}

namespace {

std::string Joined(const std::vector<std::string>& parts)
{
    // Parts are joined with "; ", and nothing goes before the first; an empty vector gives "".
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : "; ") + part;
    return text;
}

} // namespace

int CountAtWork(const std::vector<Outcome>& outcomes)
{
    int count = 0;
    for (const Outcome& outcome : outcomes)
        count += outcome.AtWork() ? 1 : 0;
    return count;
}

std::string FormatReport(const std::vector<Outcome>& outcomes)
{
    std::string report;
    for (const Outcome& outcome : outcomes) {
        // A plug-in with no findings shows "nothing seen", even when it has misses.
        std::string line = outcome.plugin + ": " + (outcome.findings.empty() ? "nothing seen" : Joined(outcome.findings));
        if (!outcome.missing.empty())
            line += " -- missing: " + Joined(outcome.missing);
        report += line + "\n";
    }
    report += "Demo finished: " + std::to_string(CountAtWork(outcomes)) + " of " + std::to_string(outcomes.size()) +
              " plug-ins at work.\n";
    return report;
}

std::string Hex(std::uint32_t value)
{
    char text[16];
    // 0xC0000005 gives "c0000005"; 16 bytes hold any 8 hex digits and the terminator.
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

std::string Address(std::uint32_t value)
{
    char text[16];
    // Uppercase with a prefix: 0x4E0D00 gives "0x4E0D00".
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string Milliseconds(double microseconds)
{
    char text[32];
    // 16667 µs gives "16.7".
    std::snprintf(text, sizeof text, "%.1f", microseconds / 1000.0);
    return text;
}

std::string OneLine(const std::string& text)
{
    std::string line;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The CR of a CR LF pair is dropped, so "a\r\nb" becomes "a / b" rather than "a /  / b". A
        // lone CR or LF still becomes " / ".
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        if (c == '\n' || c == '\r')
            line += " / ";
        else if (c < 0x20 || c == 0x7F)
            line += ' ';
        else
            line += static_cast<char>(c);
    }
    return line;
}

} // namespace demo
