// What a test can observe and steer of the system libraries: which of them
// the process has loaded, which functions each exports, and the
// LoadLibraryA/W calls made.
//
// Each stand-in function is exported by the system DLL it lives in on
// Windows (system_exports.cpp), and GetProcAddress on a system module finds
// only that module's exports.
#pragma once

#include "testbed/win/windows_standin.h"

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

// LoadLibraryA/W calls since Reset, names as passed (UTF-8), in order (the
// first 65536; a null name is refused before it is recorded).
std::vector<std::string> LoadLibraryCalls();

} // namespace standin
