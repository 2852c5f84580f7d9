// What each plug-in was seen to do during the demo, and the report made of
// it. Every finding is written from a record the stand-in or the game kept
// while the script ran; what a plug-in should have done and did not is kept
// apart, so the report says both and the final count can be trusted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

struct Outcome {
    std::string plugin;                   // "Freshcoat"
    std::vector<std::string> findings;    // what it did, in the script's order
    std::vector<std::string> missing;     // what it should have done and did not

    // Notes `done` when it happened, `notDone` otherwise.
    void Did(bool happened, const std::string& done, const std::string& notDone);
    void Missed(const std::string& notDone) { missing.push_back(notDone); }
    // At work: something was seen and nothing was missed.
    bool AtWork() const { return !findings.empty() && missing.empty(); }
};

// One line per plug-in, "<Plugin>: finding; finding", with what did not
// happen after " -- missing: ", then "Demo finished: k of n plug-ins at
// work."
std::string FormatReport(const std::vector<Outcome>& outcomes);
int CountAtWork(const std::vector<Outcome>& outcomes);

// Texts for findings.
std::string Hex(std::uint32_t value);          // "c0000005"
std::string Address(std::uint32_t value);      // "0x4E0D00"
std::string Milliseconds(double microseconds); // "16.7"
// A text the game or a plug-in made, on one line: line breaks become " / ",
// tabs and other control characters a space.
std::string OneLine(const std::string& text);

} // namespace demo
