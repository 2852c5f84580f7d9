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

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lane {
namespace {

namespace layout = standin_game::layout;

// ---- A small JSON reader, enough for the checker's report ------------------
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    std::string text;   // a string's value, a number's spelling
    std::vector<Json> items;
    std::map<std::string, Json> members;

    const Json& operator[](const std::string& key) const
    {
        static const Json none;
        const auto found = members.find(key);
        return found == members.end() ? none : found->second;
    }
};

class JsonReader {
public:
    explicit JsonReader(const std::string& text) : text_(text) {}

    // False when the text is not one JSON value (then `why` says where).
    bool Read(Json* value, std::string* why)
    {
        const bool ok = Value(value) && (Blanks(), at_ == text_.size());
        if (!ok) *why = "not JSON at offset " + std::to_string(at_);
        return ok;
    }

private:
    void Blanks()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t'))
            ++at_;
    }
    bool Literal(const char* word)
    {
        const std::size_t size = std::strlen(word);
        if (text_.compare(at_, size, word) != 0) return false;
        at_ += size;
        return true;
    }
    bool StringValue(std::string* out)
    {
        if (at_ >= text_.size() || text_[at_] != '"') return false;
        ++at_;
        while (at_ < text_.size() && text_[at_] != '"') {
            char c = text_[at_++];
            if (c == '\\') {
                if (at_ >= text_.size()) return false;
                c = text_[at_++];
                if (c == 'u') {
                    if (at_ + 4 > text_.size()) return false;
                    const std::string digits = text_.substr(at_, 4);
                    char* end = nullptr;
                    const unsigned long code = std::strtoul(digits.c_str(), &end, 16);
                    if (end != digits.c_str() + 4) return false;
                    at_ += 4;
                    out->push_back(code < 0x100 ? static_cast<char>(code) : '?');
                    continue;
                }
                const char* escapes = "\"\"\\\\//b\bf\fn\nr\rt\t";
                const char* found = std::strchr(escapes, c);
                if (found == nullptr || (found - escapes) % 2 != 0) return false;
                c = found[1];
            }
            out->push_back(c);
        }
        if (at_ >= text_.size()) return false;
        ++at_;
        return true;
    }
    bool Value(Json* value)
    {
        Blanks();
        if (at_ >= text_.size()) return false;
        const char c = text_[at_];
        if (c == '{') {
            value->kind = Json::Object;
            ++at_;
            Blanks();
            if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
            for (;;) {
                std::string key;
                Blanks();
                if (!StringValue(&key)) return false;
                Blanks();
                if (at_ >= text_.size() || text_[at_++] != ':') return false;
                if (!Value(&value->members[key])) return false;
                Blanks();
                if (at_ >= text_.size()) return false;
                if (text_[at_] == '}') return ++at_, true;
                if (text_[at_++] != ',') return false;
            }
        }
        if (c == '[') {
            value->kind = Json::Array;
            ++at_;
            Blanks();
            if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
            for (;;) {
                value->items.emplace_back();
                if (!Value(&value->items.back())) return false;
                Blanks();
                if (at_ >= text_.size()) return false;
                if (text_[at_] == ']') return ++at_, true;
                if (text_[at_++] != ',') return false;
            }
        }
        if (c == '"') {
            value->kind = Json::String;
            return StringValue(&value->text);
        }
        if (Literal("true")) return value->kind = Json::Bool, value->boolean = true, true;
        if (Literal("false")) return value->kind = Json::Bool, value->boolean = false, true;
        if (Literal("null")) return value->kind = Json::Null, true;
        value->kind = Json::Number;
        while (at_ < text_.size() && std::strchr("+-.0123456789eE", text_[at_]) != nullptr) value->text.push_back(text_[at_++]);
        return !value->text.empty();
    }

    const std::string& text_;
    std::size_t at_ = 0;
};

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
    std::string why;
    const bool read = JsonReader(run->output).Read(report, &why) && (*report)["plugins"].kind == Json::Array;
    Check("checker", std::string("its --json output on ") + what + " is a report of the plug-ins", read,
          why + "; output: " + run->output.substr(0, 300) + "; stderr: " + run->errors.substr(0, 300));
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
    return address.kind == Json::String ? static_cast<std::uint32_t>(std::strtoul(address.text.c_str(), nullptr, 16)) : 0;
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
