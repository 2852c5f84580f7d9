/*
 * Every report line goes through one file handle that OpenReport sets. Lines written before it is
 * opened, or after opening fails, are dropped. The expected-fault markers go to stderr instead,
 * where they interleave with Wine's exception trace.
 */
#include "testbed/lane/lane_report.h"

#include <psapi.h>

#include <cstdio>

namespace lane {
namespace {

FILE* report = nullptr;

void Line(const std::string& text)
{
    if (report == nullptr) return;
    std::fputs((text + "\n").c_str(), report);
    // Each line reaches the file at once: a later crash must not take it.
    std::fflush(report);
}

} // namespace

bool OpenReport(const char* path)
{
    // Append mode keeps lines already in the file, and binary mode writes "\n" untranslated.
    report = std::fopen(path, "ab");
    return report != nullptr;
}

std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

void Check(const char* plugin, const std::string& name, bool ok, const std::string& detail)
{
    std::string line = std::string(ok ? "PASS " : "FAIL ") + plugin + ": " + name;
    // Details appear only on failures; a passing check stays a single short line.
    if (!ok && !detail.empty()) line += ": " + detail;
    Line(line);
}

void Note(const char* plugin, const std::string& text)
{
    Line(std::string("NOTE ") + plugin + ": " + text);
}

void NoteModule(const char* name, HMODULE module)
{
    MODULEINFO info{};
    // A null or unknown module writes no line. The end is exclusive: base 0x10000000 with size
    // 0x5000 gives "0x10000000 0x10005000".
    if (module == nullptr || !GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info)) return;
    const auto base = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
    Line(std::string("MODULE ") + name + " " + Hex(static_cast<std::uint32_t>(base)) + " " +
         Hex(static_cast<std::uint32_t>(base + info.SizeOfImage)));
}

void ExpectFaults(const char* why)
{
    // Flushed at once so the marker lands in order among the trace lines.
    std::fprintf(stderr, "lane: expected faults begin (%s)\n", why);
    std::fflush(stderr);
}

void EndExpectedFaults()
{
    std::fprintf(stderr, "lane: expected faults end\n");
    std::fflush(stderr);
}

} // namespace lane
