// The corvelle-check program as a player or a script runs it: the test-bed
// build started as its own process (through the emulator), its status,
// standard output and standard error read back.
#include "checker/game_check.h"
#include "checker/mapped_image.h"
#include "host/freshcoat.h"
#include "host/game_image.h"
#include "host/stainward.h"
#include "testbed/game/image_file.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/support/json_reader.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// Declared here so that posix_spawnp below can hand the test's own environment to the checker.
extern char** environ;

namespace {

using checker_test::JsonReader;
using checker_test::JsonValue;

// The order matters: the JSON test pairs these names index by index with the report's "plugins"
// array and its own list of file names.
const char* const kPlugins[] = {"Freshcoat", "Bindery", "Farsight", "Stainward", "Faultbox"};

// What one run of the checker left behind: its exit status and the full text of its two output
// streams.
struct ProgramRun {
    int status = -1;   // the exit status, or -1 when the program did not exit normally
    // Read back from a file only after the process has ended, so it holds everything the program
    // wrote.
    std::string out;
    std::string err;
};

// Runs the checker with `arguments` in the folder `folder`.
ProgramRun RunChecker(const TempDir& scratch, const std::string& folder, const std::vector<std::string>& arguments)
{
    // When CORVELLE_CHECK_EMULATOR is empty the checker is started directly; otherwise the
    // emulator comes first and gets the program and its arguments as its own.
    std::vector<std::string> command;
    const std::string emulator = CORVELLE_CHECK_EMULATOR;
    if (!emulator.empty()) command.push_back(emulator);
    command.push_back(CORVELLE_CHECK_PROGRAM);
    command.insert(command.end(), arguments.begin(), arguments.end());
    // argv points into the strings held by `command`, so `command` must not change until the spawn
    // is done; posix_spawn needs the trailing null.
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);

    // Sending the streams to files rather than pipes lets waitpid come before any reading without
    // the child blocking on a full pipe.
    const std::string outPath = scratch.File("stdout.txt");
    const std::string errPath = scratch.File("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters because every run in a test writes to the same two file names; without it a
    // shorter output would keep the tail of an earlier one.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child starts in `folder`, which is how the runs without a path make the checker look for
    // Corvelle.exe there.
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    ProgramRun run;
    pid_t child = 0;
    // posix_spawnp searches PATH when argv[0] has no slash, so a bare emulator or program name
    // also works.
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << "cannot start " << argv[0];
    // On a failed start the run keeps status -1 and empty texts, and the EXPECT above has already
    // recorded the failure.
    if (spawned != 0) return run;
    int wait = 0;
    // The status stays -1 when waitpid fails or the child ends by a signal, so no test that
    // expects 0, 1, 2 or 3 can pass by accident.
    if (::waitpid(child, &wait, 0) == child && WIFEXITED(wait)) run.status = WEXITSTATUS(wait);
    run.out = FileBytes(outPath);
    run.err = FileBytes(errPath);
    return run;
}

class CheckerProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Resetting before Build keeps state from an earlier test out of the image; TearDown
        // resets again for the tests that follow.
        standin::Reset();
        standin_game::Build();
        game_ = scratch_.File("Corvelle.exe");
        ASSERT_TRUE(standin_game::WriteImageFile(game_));
    }
    void TearDown() override { standin::Reset(); }

    // Runs in the scratch folder itself, the same folder that holds Corvelle.exe.
    ProgramRun Check(const std::vector<std::string>& arguments) { return RunChecker(scratch_, scratch_.Path(), arguments); }

    // The VERSION file's first line with any trailing CR and LF bytes dropped, so a file ending in
    // "\r\n" still compares equal to the version the checker prints.
    static std::string Version()
    {
        std::string line = FileBytes(std::string(CORVELLE_SOURCE_DIR) + "/VERSION");
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }

    TempDir scratch_;
    std::string game_;
};

// Counts overlapping matches too, since the search resumes one byte after each hit: "aaa" holds
// "aa" twice.
std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(CheckerProgram, TheStandinGameMatchesAllFivePlugins)
{
    // With the game's path given explicitly; the second run below finds the same file without one.
    const ProgramRun run = Check({game_});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    // The leading newline keeps one plug-in's line from being matched as the tail of some other
    // text, and the trailing one shows nothing follows the verdict.
    for (const char* plugin : kPlugins)
        EXPECT_EQ(Count(run.out, std::string("\n") + plugin + ": matches this build\n"), 1u) << plugin << "\n" << run.out;
    EXPECT_EQ(Count(run.out, "does not match"), 0u);
    EXPECT_EQ(Count(run.out, "MISMATCH"), 0u);
    // Each plug-in's table header ends in " | verdict", so five of them mean five tables.
    EXPECT_EQ(Count(run.out, " | verdict\n"), 5u) << "one table per plug-in";

    // Run where the game is, the checker finds Corvelle.exe by itself.
    const ProgramRun here = RunChecker(scratch_, scratch_.Path(), {});
    EXPECT_EQ(here.status, 0) << here.err;
    // Everything after the first line must be identical; only the first line differs, since it
    // names the file as it was given.
    EXPECT_EQ(here.out.substr(here.out.find('\n')), run.out.substr(run.out.find('\n')));
    // rfind with position 0 is a starts-with test.
    EXPECT_EQ(here.out.rfind("corvelle-check " + Version() + ": Corvelle.exe\n", 0), 0u) << here.out;
}

TEST_F(CheckerProgram, AnAlteredCallFailsItsPluginWithStatusOne)
{
    // The E8 of one redirected call per case, altered in the file: status 1,
    // the owner's verdict turns and the others' stay.
    const struct {
        const char* plugin;
        std::uint32_t rva;
    } cases[] = {
        {"Freshcoat", host::freshcoat::kFrameTimeCall},
        {"Stainward", static_cast<std::uint32_t>(host::stainward::kTimedDecalsCallOperand - 1 - host::kImageBase)},
    };
    const auto mapped = corvelle_check::MapPeFile(game_);
    ASSERT_TRUE(mapped.image.has_value()) << mapped.error;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plugin);
        std::int64_t offset = -1;
        // Turns the RVA into a file offset through the section whose raw data covers it: with
        // virtualAddress 0x1000, rawOffset 0x400 and rva 0x1234 the offset is 0x634.
        for (const auto& section : mapped.image->sections)
            if (c.rva >= section.virtualAddress && c.rva - section.virtualAddress < section.rawSize)
                offset = section.rawOffset + (c.rva - section.virtualAddress);
        // Stays -1 when no section's raw data covers the RVA.
        ASSERT_GE(offset, 0);
        std::string bytes = FileBytes(game_);
        ASSERT_EQ(static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(offset)]), 0xE8);
        // E9 keeps the instruction's length, so only the opcode byte of the file changes.
        bytes[static_cast<std::size_t>(offset)] = static_cast<char>(0xE9);
        const std::string altered = scratch_.Write("Altered.exe", bytes);
        const ProgramRun run = Check({altered});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "");
        for (const char* plugin : kPlugins) {
            const bool owner = std::string(plugin) == c.plugin;
            // The owner's line is matched without a trailing newline because a mismatch line can
            // go on with the features that stay off.
            EXPECT_EQ(Count(run.out, std::string("\n") + plugin + (owner ? ": does not match this build" : ": matches this build\n")), 1u)
                << plugin << "\n" << run.out;
        }
        // At least one row of the owner's table must carry the MISMATCH verdict.
        EXPECT_GE(Count(run.out, " | MISMATCH\n"), 1u);
    }
}

TEST_F(CheckerProgram, FilesThatCannotBeCheckedGiveOneLineOnStandardErrorAndStatusTwo)
{
    // Write returns the full path of the file it made, which is then used as the argument.
    const std::string text = scratch_.Write("notes.txt", "Plain notes beside the game, only text.\n");
    const std::string empty = scratch_.Write("empty.exe", "");
    const struct {
        const char* what;
        std::string argument;
        std::string line;
    } cases[] = {
        {"text file", text, "corvelle-check: " + text + ": the file is not a Windows program (no MZ header)\n"},
        {"empty file", empty, "corvelle-check: " + empty + ": the file is empty\n"},
        {"missing file", scratch_.File("Missing.exe"), "corvelle-check: " + scratch_.File("Missing.exe") + ": no such file\n"},
        {"folder", scratch_.Path(), "corvelle-check: " + scratch_.Path() + ": a folder, not a file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun run = Check({c.argument});
        // Status 2 means the file could not be checked; in these cases nothing at all goes to
        // standard output.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, c.line);
        EXPECT_EQ(run.out, "");
    }
    // No argument and no Corvelle.exe in the current folder.
    TempDir elsewhere;
    // Run with no arguments from a folder that holds no Corvelle.exe.
    const ProgramRun run = RunChecker(scratch_, elsewhere.Path(), {});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "corvelle-check: Corvelle.exe: no such file\n");
}

TEST_F(CheckerProgram, WrongUsageGivesStatusThreeAndChecksNothing)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"-j", game_}, {game_, game_}, {"--json", game_, "extra"}, {""},
    };
    for (const auto& arguments : cases) {
        // Each case has at least one argument; the empty check only guards the index.
        SCOPED_TRACE(arguments.empty() ? std::string() : arguments[0]);
        const ProgramRun run = Check(arguments);
        EXPECT_EQ(run.status, 3);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("usage: corvelle-check"), std::string::npos) << run.err;
    }
    // A file whose name starts with '-' is reached after "--".
    scratch_.Write("-odd.exe", FileBytes(game_));
    // After "--" an argument starting with '-' is taken as a path, not an option.
    EXPECT_EQ(Check({"--", "-odd.exe"}).status, 0);
}

TEST_F(CheckerProgram, VersionAndHelp)
{
    const ProgramRun version = Check({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "corvelle-check " + Version() + "\n");
    const ProgramRun help = Check({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: corvelle-check [--json] [PATH]\n", 0), 0u) << help.out;
}

// Records a failure when the member is missing or has the wrong kind; a missing member gives a
// static empty value so callers can read its fields without a null check.
const JsonValue& Field(const JsonValue& object, const std::string& name, JsonValue::Kind kind)
{
    static const JsonValue missing;
    const JsonValue* value = object.Member(name);
    EXPECT_NE(value, nullptr) << "no member " << name;
    if (value == nullptr) return missing;
    EXPECT_EQ(value->kind, kind) << name;
    return *value;
}

TEST_F(CheckerProgram, JsonReportOfTheStandinGame)
{
    const ProgramRun run = Check({"--json", game_});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto json = JsonReader::Parse(run.out);
    ASSERT_TRUE(json.has_value()) << run.out;
    using Kind = JsonValue::Kind;
    EXPECT_EQ(Field(*json, "file", Kind::String).text, game_);
    EXPECT_EQ(Field(*json, "version", Kind::String).text, Version());
    EXPECT_TRUE(Field(*json, "allMatch", Kind::Bool).boolean);
    // A successful report has no "error" member at all.
    EXPECT_EQ(json->Member("error"), nullptr);
    const JsonValue& plugins = Field(*json, "plugins", Kind::Array);
    ASSERT_EQ(plugins.items.size(), 5u);
    // Paired by index with kPlugins; one plug-in ships as a .dll, the others as .asi.
    const char* const files[] = {"Freshcoat.asi", "Bindery.asi", "Farsight.asi", "Stainward.dll", "Faultbox.asi"};
    for (std::size_t p = 0; p < 5; ++p) {
        const JsonValue& plugin = plugins.items[p];
        SCOPED_TRACE(kPlugins[p]);
        EXPECT_EQ(Field(plugin, "name", Kind::String).text, kPlugins[p]);
        EXPECT_EQ(Field(plugin, "file", Kind::String).text, files[p]);
        EXPECT_TRUE(Field(plugin, "matches", Kind::Bool).boolean);
        EXPECT_TRUE(Field(plugin, "featuresOff", Kind::Array).items.empty());
        const JsonValue& checks = Field(plugin, "checks", Kind::Array);
        EXPECT_FALSE(checks.items.empty());
        for (const JsonValue& check : checks.items) {
            const JsonValue* address = check.Member("address");
            ASSERT_NE(address, nullptr);
            // The address may be null; otherwise it must be "0x" followed only by uppercase hex
            // digits.
            if (address->kind != Kind::Null) {
                ASSERT_EQ(address->kind, Kind::String);
                EXPECT_EQ(address->text.rfind("0x", 0), 0u) << address->text;
                EXPECT_EQ(address->text.find_first_not_of("0123456789ABCDEF", 2), std::string::npos) << address->text;
            }
            EXPECT_FALSE(Field(check, "site", Kind::String).text.empty());
            // Only presence and kind are checked here, because what was expected and found differs
            // from site to site.
            Field(check, "expected", Kind::String);
            Field(check, "found", Kind::String);
            EXPECT_TRUE(Field(check, "ok", Kind::Bool).boolean);
        }
    }
}

TEST_F(CheckerProgram, JsonReportOfAFileThatCannotBeChecked)
{
    // A name with a control byte, a quote, a backslash and a byte above
    // 0x7F: the JSON stays valid and gives the name back byte for byte.
    const std::string odd = scratch_.File("Cor\x01v\"e\\lle\xE9.exe");
    const ProgramRun run = Check({"--json", odd});
    EXPECT_EQ(run.status, 2);
    // On the terminal the control byte is shown escaped; the typed name's
    // other bytes pass as they are.
    EXPECT_EQ(run.err, "corvelle-check: " + scratch_.File("Cor\\x01v\"e\\lle\xE9.exe") + ": no such file\n");
    const auto json = JsonReader::Parse(run.out);
    ASSERT_TRUE(json.has_value()) << run.out;
    using Kind = JsonValue::Kind;
    // JSON gives the name back byte for byte, escapes undone by the reader.
    EXPECT_EQ(Field(*json, "file", Kind::String).text, odd);
    EXPECT_EQ(Field(*json, "version", Kind::String).text, Version());
    EXPECT_EQ(Field(*json, "error", Kind::String).text, "no such file");
    // A report with an error carries no plug-in list.
    EXPECT_EQ(json->Member("plugins"), nullptr);
}

// The formatters on reports made for the purpose: every byte value in every
// text field survives JSON, and the tables stay aligned and printable.
TEST(CheckerReports, JsonCarriesEveryByteAndTablesShowThemEscaped)
{
    // Every byte value from 1 to 255; zero is left out.
    std::string allBytes;
    for (int b = 1; b < 256; ++b) allBytes.push_back(static_cast<char>(b));
    corvelle_check::CheckResult result;
    result.path = "C:\\Games\\Corvelle\\Corvelle.exe";
    for (const char* name : kPlugins) {
        corvelle_check::PluginReport report;
        report.plugin = name;
        report.file = std::string(name) + ".asi";
        corvelle_check::CheckRow row;
        // Two rows per plug-in: one with an address, and one whose address of 0 comes out as JSON
        // null.
        row.address = 0x40D29A;
        row.site = "call at 0x40D29A";
        row.expected = "E8";
        row.found = allBytes;
        // Only Freshcoat fails, which makes the overall status kSomeMismatch.
        row.ok = std::string(name) != "Freshcoat";
        report.rows.push_back(row);
        row.address = 0;
        row.site = "an import";
        row.expected = allBytes;
        row.found = "";
        row.ok = true;
        report.rows.push_back(row);
        report.matches = std::string(name) != "Freshcoat";
        if (!report.matches) report.featuresOff = {"frame pacing", "raw mouse input"};
        result.plugins.push_back(report);
    }
    EXPECT_EQ(corvelle_check::ExitStatus(result), corvelle_check::kSomeMismatch);

    const auto json = JsonReader::Parse(corvelle_check::FormatJson(result));
    ASSERT_TRUE(json.has_value()) << corvelle_check::FormatJson(result);
    EXPECT_FALSE(json->Member("allMatch")->boolean);
    const JsonValue& plugins = *json->Member("plugins");
    ASSERT_EQ(plugins.items.size(), 5u);
    const JsonValue& checks = *plugins.items[0].Member("checks");
    ASSERT_EQ(checks.items.size(), 2u);
    EXPECT_EQ(checks.items[0].Member("address")->text, "0x40D29A");
    EXPECT_EQ(checks.items[0].Member("found")->text, allBytes);
    EXPECT_EQ(checks.items[1].Member("address")->kind, JsonValue::Kind::Null);
    EXPECT_EQ(checks.items[1].Member("expected")->text, allBytes);
    EXPECT_EQ(json->Member("file")->text, result.path);
    ASSERT_EQ(plugins.items[0].Member("featuresOff")->items.size(), 2u);
    EXPECT_EQ(plugins.items[0].Member("featuresOff")->items[1].text, "raw mouse input");

    const std::string text = corvelle_check::FormatText(result);
    // Every byte of allBytes outside printable ASCII must have been escaped, so the text holds
    // only newlines and bytes 0x20 to 0x7E.
    for (unsigned char c : text) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << "raw byte " << int(c);
    EXPECT_NE(text.find("\nFreshcoat: does not match this build; these features stay off: frame pacing, raw mouse input\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("\nBindery: matches this build\n"), std::string::npos);
}

TEST(CheckerReports, TableColumnsLineUpWhateverTheTextLengths)
{
    corvelle_check::CheckResult result;
    result.path = "Corvelle.exe";
    corvelle_check::PluginReport report;
    report.plugin = "Farsight";
    report.file = "Farsight.asi";
    const std::string longSite = "fmodex.dll!?setSoftwareFormat@System@FMOD@@QAG?AW4FMOD_RESULT@@HW4FMOD_SOUND_FORMAT@@HHW4FMOD_DSP_RESAMPLER@@@Z";
    const std::string longFound = std::string(70, 'f');
    const std::string texts[][3] = {{"a", "bb", "ccc"},
                                    {"a much longer site name", "x", ""},
                                    {"", "a long expected text", "y"},
                                    {longSite, "imported by name", "missing"},
                                    {"s", "", longFound}};
    for (const auto& t : texts) report.rows.push_back({0x5AD858, t[0], t[1], t[2], true, ""});
    // The last row, the one with the overlong found text, fails so that its verdict reads
    // MISMATCH.
    report.rows.back().ok = false;
    result.plugins.push_back(report);
    const std::string text = corvelle_check::FormatText(result);

    std::vector<std::string> tableLines;
    // The table runs from the line after the heading up to the summary line that starts with
    // "Farsight: ".
    const std::size_t start = text.find("Farsight (Farsight.asi)\n");
    ASSERT_NE(start, std::string::npos) << text;
    std::size_t at = text.find('\n', start) + 1;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line.rfind("Farsight: ", 0) == 0) break;
        tableLines.push_back(line);
        at = end + 1;
    }
    // Header, rule, five rows, and one line more for each of the two
    // overlong cells: each is written whole and its row goes on below it.
    ASSERT_EQ(tableLines.size(), 2u + 5u + 2u) << text;
    // '+' is included because the rule under the header crosses the columns with it.
    auto separators = [](const std::string& line) {
        std::vector<std::size_t> where;
        for (std::size_t i = 0; i < line.size(); ++i)
            if (line[i] == '|' || line[i] == '+') where.push_back(i);
        return where;
    };
    const std::vector<std::size_t> columns = separators(tableLines[0]);
    ASSERT_EQ(columns.size(), 3u) << tableLines[0];
    // The first separator sits before the long site's length ends, so that column was not widened
    // to fit it.
    EXPECT_LT(columns[0], longSite.size()) << "an overlong cell does not widen its column";
    EXPECT_LT(columns[2] - columns[1], longFound.size()) << "an overlong cell does not widen its column";
    int full = 0;
    for (const std::string& line : tableLines) {
        const auto here = separators(line);
        for (std::size_t position : here)
            EXPECT_NE(std::find(columns.begin(), columns.end(), position), columns.end()) << line << "\n" << text;
        // Lines with all three separators at the header's positions; the others may carry fewer,
        // but never one out of place.
        if (here == columns) ++full;
    }
    // Header, rule, the three rows of short cells, and the line that goes on
    // after the overlong site carry all three separators.
    EXPECT_EQ(full, 6) << text;
    // The overlong site sits alone on its own line, indented by two spaces.
    EXPECT_NE(text.find("\n  " + longSite + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" | " + longFound + "\n"), std::string::npos) << text;
    // The table's last line ends with the verdict of the failing row.
    EXPECT_EQ(tableLines.back().substr(tableLines.back().size() - 8), "MISMATCH");
    EXPECT_NE(text.find("\nFarsight: does not match this build\n"), std::string::npos) << text;
}

} // namespace
