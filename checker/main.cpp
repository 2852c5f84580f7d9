// corvelle-check: reads a Corvelle.exe file and tells, per plug-in, whether
// it is the build that plug-in expects.
#include "checker/game_check.h"

#include <cstdio>
#include <cstring>
#include <string>

#ifndef CORVELLE_VERSION
#error "CORVELLE_VERSION must be defined by the build (it comes from the VERSION file)"
#endif

namespace {

// Parses the command line, checks one game file and prints the report as text or JSON, returning
// an exit status a script can test. Options are recognised until "--", after which every argument
// is taken as a path. Only one path is accepted, and Corvelle.exe in the current folder is the
// default. --version and --help print and return at once, so the file is never read.
constexpr const char* kUsage =
    "usage: corvelle-check [--json] [PATH]\n"
    "       corvelle-check --version | --help\n"
    "\n"
    "Reads the game's executable (PATH, by default Corvelle.exe in the current\n"
    "folder) without running it and tells, for each plug-in of the pack, whether\n"
    "this build of the game is the one the plug-in expects.\n"
    "\n"
    "  --json     print the report as JSON\n"
    "  --version  print the checker's version\n"
    "  --help     print this text\n"
    "\n"
    "Exit status: 0 all five plug-ins match, 1 some plug-in does not match,\n"
    "2 the file cannot be checked, 3 wrong usage.\n";

// Each write is flushed so that text sent to stderr and stdout shows in the order it was written
// when both go to one terminal.
void Write(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

int UsageError(const std::string& problem) {
    Write(stderr, "corvelle-check: " + problem + "\n" +
                      "usage: corvelle-check [--json] [PATH]  (--help for more)\n");
    return corvelle_check::kUsageError;
}

} // namespace

int main(int argc, char** argv) {
    using namespace corvelle_check;
    bool json = false;
    bool optionsEnded = false;
    std::string path;
    bool havePath = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && argument == "--json") {
            json = true;
        } else if (!optionsEnded && argument == "--version") {
            Write(stdout, "corvelle-check " CORVELLE_VERSION "\n");
            return kAllMatch;
        } else if (!optionsEnded && (argument == "--help" || argument == "-h")) {
            Write(stdout, kUsage);
            return kAllMatch;
        } else if (!optionsEnded && argument.size() > 1 && argument[0] == '-') {
            return UsageError("unknown option " + argument);
        } else if (havePath) {
            return UsageError("one file at a time (got " + path + " and " + argument + ")");
        } else if (argument.empty()) {
            return UsageError("an empty file name");
        } else {
            path = argument;
            havePath = true;
        }
    }
    if (!havePath) path = "Corvelle.exe";

    CheckResult result;
    try {
        result = CheckGameFile(path);
    } catch (const std::exception&) {
        // Only memory exhaustion can get here; say so rather than abort.
        result = CheckResult{};
        result.path = path;
        result.error = "not enough memory to check the file";
    }
    // A file that cannot be checked is always said on stderr, so a script
    // sees it whichever output it asked for.
    if (!result.error.empty()) Write(stderr, FormatText(result));
    // With --json and an error, the error shows twice: as text on stderr and as the JSON "error"
    // field on stdout.
    if (json)
        Write(stdout, FormatJson(result));
    else if (result.error.empty())
        Write(stdout, FormatText(result));
    // A non-empty error gives kNotCheckable, so the memory fallback above also exits with status
    // 2.
    return ExitStatus(result);
}
