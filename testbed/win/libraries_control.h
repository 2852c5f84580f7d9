// What a test can observe and steer of the system libraries: which of them
// the process has loaded, which functions each exports, and the
// LoadLibraryA/W calls made.
//
// Each stand-in function is exported by the system DLL it lives in on
// Windows (system_exports.cpp), and GetProcAddress on a system module finds
// only that module's exports.
#pragma once

#include "testbed/win/windows_standin.h"

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// Loaded: GetModuleHandleA/W finds the module. Loadable: only LoadLibraryA/W
// finds it (and it is Loaded from then on). Absent: neither finds it
// (ERROR_MOD_NOT_FOUND).
enum class ModulePresence { Loaded, Loadable, Absent };

// Defaults, to which Reset() puts every system module back:
// - "ntdll.dll", "kernel32.dll": Loaded (every process has them);
// - "user32.dll", "winmm.dll": Loaded (the game imports them);
// - "msvcrt.dll": Loaded (system DLLs load it; "ucrtbase.dll" and
//   "api-ms-win-crt-runtime-l1-1-0.dll" are Loadable, as "dbghelp.dll" is);
// - a module RegisterSystemModule named (the stand-in game's Build registers
//   the system DLLs its import table names): Loaded;
// - every other system DLL the stand-in exports functions of: Loadable;
// - a name the layer does not know: Absent (setting it Loaded or Loadable
//   makes a module that exports nothing).
// Names are file names compared as the loader compares them ("USER32.DLL"
// and "user32.dll" are one module). RegisterSystemModule makes its module
// Loaded at once, so a test that builds the game sets presences after Build.
void SetSystemModulePresence(const std::string& fileName, ModulePresence presence);

// GetProcAddress on that system module stops (hidden) or resumes finding the
// export, as on a system whose DLL lacks the function. Reset() clears it.
void HideExport(const std::string& moduleFileName, const std::string& function,
                bool hidden = true);

// GetModuleFileNameA/W on that module fail (0, ERROR_MOD_NOT_FOUND) until
// cleared, as for a module being unloaded. Reset() clears it.
void FailModuleFileName(HMODULE module, bool fail = true);

// A LoadLibraryA/W whose name as passed, or whose file name, equals `name`
// ignoring case takes `delayMs` of clock time inside the call (simulated
// clock: advanced; real clock: slept) and, when failError != 0, fails with
// it (NULL, nothing loaded); the call is recorded all the same. A later
// call for the same name replaces the behaviour; delay 0 with no error
// removes it. Reset() clears every behaviour.
// A full path whose file name is a system DLL's
// ("C:\\Windows\\System32\\D3D9.DLL") finds that module as Windows would.
void SetLibraryLoadBehaviour(const std::string& name, std::uint32_t delayMs, DWORD failError = 0);

// LoadLibraryA/W calls since Reset, names as passed (UTF-8), in order (the
// first 65536; a null name is refused before it is recorded).
std::vector<std::string> LoadLibraryCalls();

} // namespace standin
