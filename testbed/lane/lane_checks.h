// The lane's checks of the shipped plug-ins, each loading its plug-in from
// `dir` (the folder beside the host) into the running process.
#pragma once

#include <windows.h>

#include <string>

namespace lane {

// In the game-shaped host, in this order (Faultbox last: it crashes threads).
void CheckFreshcoatInHost(const std::string& dir);
void CheckBinderyInHost(const std::string& dir);
void CheckFarsightInHost(const std::string& dir);
void CheckStainwardInHost(const std::string& dir);
void CheckFaultboxInHost(const std::string& dir);

// corvelle-check.exe on the host's image as laid in memory (written to a
// file) and on CorvelleHost.exe itself; run before any plug-in loads.
void CheckCheckerInHost(const std::string& dir);
// corvelle-check.exe on the plain program's own file.
void CheckCheckerOnPlainProgram(const std::string& dir);

// In a plain program, which is not the game: every plug-in loads, and none
// changes the program's bytes beyond the import entries Freshcoat hooks.
void CheckPlugInsInPlainProgram(const std::string& dir);

// The module holding `address`, or null.
HMODULE ModuleAt(std::uintptr_t address);

// A plug-in loaded, and InitializeASI (where exported) returned as a
// loader expects; the handle, null after a failure (reported).
HMODULE LoadChecked(const std::string& dir, const char* file, const char* plugin);

} // namespace lane
