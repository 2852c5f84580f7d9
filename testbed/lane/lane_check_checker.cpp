// corvelle-check.exe as a player runs it, on three files:
// - the host's image as it lies in memory once the game's code is laid,
//   written as its executable file would hold it: the build every plug-in
//   expects, so all five match and the status is 0;
// - CorvelleHost.exe itself: its code section holds only the start stub
//   (the rest is the loader's zeros), its import table is the game's, its
//   headers give the game's base and size. So every row that reads the
//   bytes of a code site (a call, exact bytes) fails, and only those:
//   Freshcoat, Bindery, Farsight and Stainward do not match, each naming
//   its code sites, while Freshcoat's import rows, the header rows and the
//   rows that need an address only to be mapped (Farsight's routines and
//   data cells, Freshcoat's frame-duration immediate) hold, and Faultbox
//   matches; status 1;
// - the plain program: not the game, so Freshcoat, Bindery, Farsight and
//   Stainward do not match and the status is not 0. Faultbox matches: it
//   relies on nothing of the game's build, only on a 32-bit x86 program.
// Each run reads the program's --json output.

#include "testbed/game/image_file.h"
#include "testbed/game/image_layout_table.h"
#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_report.h"
#include "tests/support/json_reader.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lane {
namespace {

namespace layout = standin_game::layout;

// The checker's --json report, read with the checker tests' strict reader.
using Json = checker_test::JsonValue;
using checker_test::JsonReader;

// ---- Running the program -----------------------------------------------------
struct CheckerRun {
    bool ran = false;
    std::string why;       // when it did not run or did not end
    DWORD status = 0;
    std::string output;    // its standard output
    std::string errors;    // its standard error
    DWORD milliseconds = 0;
};

std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

HANDLE InheritableFile(const std::string& path)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// corvelle-check.exe --json FILE, from `dir`, its output through files
// (Wine starts a process in tens of seconds under emulation: 5 minutes).
CheckerRun RunChecker(const std::string& dir, const std::string& file, const std::string& tag)
{
    CheckerRun run;
    const std::string outPath = dir + "\\checker-" + tag + ".json";
    const std::string errPath = dir + "\\checker-" + tag + ".err";
    HANDLE out = InheritableFile(outPath);
    HANDLE err = InheritableFile(errPath);
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        run.why = "cannot create its output files (error " + std::to_string(GetLastError()) + ")";
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
        return run;
    }
    const std::string program = dir + "\\corvelle-check.exe";
    std::string command = "\"" + program + "\" --json \"" + file + "\"";
    std::vector<char> line(command.begin(), command.end());
    line.push_back(0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    const DWORD began = GetTickCount();
    const BOOL created = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        dir.c_str(), &startup, &process);
    const DWORD createError = GetLastError();
    CloseHandle(out);
    CloseHandle(err);
    if (!created) {
        run.why = "CreateProcess failed with error " + std::to_string(createError);
        return run;
    }
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, 300000);
    run.milliseconds = GetTickCount() - began;
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 99);
        WaitForSingleObject(process.hProcess, 10000);
        run.why = "it did not end within 300 s";
    } else {
        GetExitCodeProcess(process.hProcess, &run.status);
        run.ran = true;
    }
    CloseHandle(process.hProcess);
    run.output = ReadWhole(outPath);
    run.errors = ReadWhole(errPath);
    return run;
}

// Runs the checker and reads its report; false (reported) when there is
// no report to look at.
bool RunAndRead(const std::string& dir, const std::string& file, const std::string& tag, const char* what,
                CheckerRun* run, Json* report)
{
    *run = RunChecker(dir, file, tag);
    Check("checker", std::string("corvelle-check.exe runs on ") + what, run->ran,
          run->why + (run->errors.empty() ? "" : "; stderr: " + run->errors.substr(0, 300)));
    if (!run->ran) return false;
    Note("checker", std::string("corvelle-check.exe on ") + what + " took " + std::to_string(run->milliseconds) +
                        " ms, status " + std::to_string(run->status));
    const std::optional<Json> parsed = JsonReader::Parse(run->output);
    if (parsed) *report = *parsed;
    const bool read = parsed && (*report)["plugins"].kind == Json::Kind::Array;
    Check("checker", std::string("its --json output on ") + what + " is a report of the plug-ins", read,
          std::string(parsed ? "no plugins array" : "not JSON") + "; output: " + run->output.substr(0, 300) + "; stderr: " + run->errors.substr(0, 300));
    return read;
}

const Json* Plugin(const Json& report, const std::string& name)
{
    for (const Json& plugin : report["plugins"].items)
        if (plugin["name"].text == name) return &plugin;
    return nullptr;
}

std::uint32_t RowAddress(const Json& row)
{
    const Json& address = row["address"];
    return address.kind == Json::Kind::String ? static_cast<std::uint32_t>(std::strtoul(address.text.c_str(), nullptr, 16)) : 0;
}

std::string RowText(const Json& row)
{
    return row["site"].text + " (expected " + row["expected"].text + ", found " + row["found"].text + ")";
}

// The rows of `plugin` whose verdict is not `ok`, as text.
std::string RowsNot(const Json& plugin, bool ok)
{
    std::string rows;
    for (const Json& row : plugin["checks"].items)
        if (row["ok"].boolean != ok) rows += (rows.empty() ? "" : "; ") + RowText(row);
    return rows;
}

// The start stub's bytes in CorvelleHost.exe, at the start of its code.
constexpr std::uintptr_t kStubEnd = layout::kCodeBegin + 0x200;

const char* const kPlugins[] = {"Freshcoat", "Bindery", "Farsight", "Stainward", "Faultbox"};

// The image from its base as this process holds it; pages it cannot read
// stay zero.
std::vector<std::uint8_t> ImageInMemory()
{
    std::vector<std::uint8_t> image(layout::kSizeOfImage, 0);
    std::uintptr_t at = layout::kImageBase;
    while (at < layout::kImageEnd) {
        MEMORY_BASIC_INFORMATION region = {};
        if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0) break;
        const std::uintptr_t end = std::min<std::uintptr_t>(
            reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize, layout::kImageEnd);
        const DWORD unreadable = PAGE_NOACCESS | PAGE_GUARD;
        if (region.State == MEM_COMMIT && (region.Protect & unreadable) == 0)
            std::memcpy(&image[at - layout::kImageBase], reinterpret_cast<const void*>(at), end - at);
        at = end;
    }
    return image;
}

// The host's image written as its file: the memory as laid, with the
// import section as a linker leaves it (unbound), laid on a scratch copy
// from the layout the host uses, every descriptor under its own name.
bool WriteHostImageFile(const std::string& path, std::string* why)
{
    const std::vector<std::uint8_t> image = ImageInMemory();
    std::vector<std::uint8_t> scratch(image);
    std::vector<const layout::DescriptorSpec*> descriptors;
    std::vector<std::string> names;
    for (const layout::DescriptorSpec& spec : layout::Descriptors()) {
        descriptors.push_back(&spec);
        names.push_back(spec.dll);
    }
    if (!layout::LayUnboundImports(scratch.data(), descriptors, names)) {
        *why = "the import data does not fit its section";
        return false;
    }
    const std::vector<std::uint8_t> file = standin_game::image_file::PeFileBytes(
        image.data(), scratch.data() + (layout::kImportsBegin - layout::kImageBase));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    out.close();
    if (!out) {
        *why = "cannot write " + path;
        return false;
    }
    Note("checker", "the host's image as a file: " + std::to_string(file.size()) + " bytes");
    return true;
}

void CheckLaidImage(const std::string& dir)
{
    const std::string path = dir + "\\HostImage.exe";
    std::string why;
    const bool written = WriteHostImageFile(path, &why);
    Check("checker", "the host's image as laid in memory is written as an executable file", written, why);
    if (!written) return;
    CheckerRun run;
    Json report;
    if (!RunAndRead(dir, path, "image", "the host's laid image", &run, &report)) return;
    Check("checker", "on the host's laid image its status is 0", run.status == 0, "status " + std::to_string(run.status));
    Check("checker", "on the host's laid image allMatch is true", report["allMatch"].boolean);
    for (const char* name : kPlugins) {
        const Json* plugin = Plugin(report, name);
        Check("checker", std::string("on the host's laid image ") + name + " matches",
              plugin != nullptr && (*plugin)["matches"].boolean && !(*plugin)["checks"].items.empty(),
              plugin == nullptr ? "no report" : RowsNot(*plugin, true));
    }
}

void CheckHostExecutable(const std::string& dir)
{
    char own[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, own, MAX_PATH);
    CheckerRun run;
    Json report;
    if (!RunAndRead(dir, own, "host", "CorvelleHost.exe", &run, &report)) return;
    Check("checker", "on CorvelleHost.exe its status is 1", run.status == 1, "status " + std::to_string(run.status));
    for (const char* name : kPlugins) {
        const Json* plugin = Plugin(report, name);
        if (plugin == nullptr) {
            Check("checker", std::string("on CorvelleHost.exe ") + name + " is reported", false);
            continue;
        }
        // What the file holds decides each row: zeros at every code site,
        // where the stub is not; the game's headers and import table.
        std::string wrong;
        int codeRows = 0;
        for (const Json& row : (*plugin)["checks"].items) {
            const std::uint32_t address = RowAddress(row);
            const bool readsCode = address >= kStubEnd && address < layout::kCodeEnd &&
                                   row["expected"].text != "mapped";
            codeRows += readsCode ? 1 : 0;
            if (row["ok"].boolean == readsCode) wrong += (wrong.empty() ? "" : "; ") + RowText(row);
        }
        const bool expectMatch = codeRows == 0;
        Check("checker", std::string("on CorvelleHost.exe ") + name + (expectMatch ? " matches" : " does not match"),
              (*plugin)["matches"].boolean == expectMatch && !(*plugin)["checks"].items.empty(),
              RowsNot(*plugin, true));
        Check("checker", std::string("on CorvelleHost.exe ") + name + "'s rows fail exactly where it reads code bytes (" +
                             std::to_string(codeRows) + ")",
              wrong.empty(), wrong);
        if (std::string(name) == "Faultbox") continue;
        Check("checker", std::string("on CorvelleHost.exe ") + name + " has code sites to fail at", codeRows > 0);
    }
}

} // namespace

void CheckCheckerInHost(const std::string& dir)
{
    CheckLaidImage(dir);
    CheckHostExecutable(dir);
}

void CheckCheckerOnPlainProgram(const std::string& dir)
{
    char own[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, own, MAX_PATH);
    CheckerRun run;
    Json report;
    if (!RunAndRead(dir, own, "plain", "the plain program", &run, &report)) return;
    Check("checker", "on the plain program its status is not 0", run.status != 0, "status 0");
    Check("checker", "on the plain program allMatch is false", !report["allMatch"].boolean);
    for (const char* name : kPlugins) {
        const Json* plugin = Plugin(report, name);
        const bool expectMatch = std::string(name) == "Faultbox";
        Check("checker", std::string("on the plain program ") + name + (expectMatch ? " matches" : " does not match"),
              plugin != nullptr && (*plugin)["matches"].boolean == expectMatch,
              plugin == nullptr ? "no report" : RowsNot(*plugin, true));
    }
}

} // namespace lane
