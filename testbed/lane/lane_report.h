// The lane's results: one line per check in a file the lane script reads
// after the machine powers off ("PASS plug-in: check" or "FAIL plug-in:
// check: what differed"), measurements ("NOTE plug-in: text"), plus the
// address ranges of the modules the fault-trace scan attributes exceptions
// to.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace lane {

bool OpenReport(const char* path);
void Check(const char* plugin, const std::string& name, bool ok, const std::string& detail = "");
// "NOTE plug-in: text": a measurement the lane prints and never judges.
void Note(const char* plugin, const std::string& text);
// "MODULE name base end": the script fails any exception raised in that
// range outside an expected-fault window.
void NoteModule(const char* name, HMODULE module);
// Marks, on stderr (where Wine writes its exception trace), a stretch in
// which faults are raised on purpose.
void ExpectFaults(const char* why);
void EndExpectedFaults();
std::string Hex(std::uint32_t value);

} // namespace lane
