// Which system DLL exports which stand-in function (system_exports.cpp); for
// the module functions of the stand-in only.
#pragma once

#include <string>
#include <vector>

namespace standin::internal {

// The system DLLs the table names, lower case ("kernel32.dll" ...).
const std::vector<std::u16string>& SystemDllNames();

// The stand-in symbol behind export `function` of the system DLL
// `dllFileName` (any case), or null when that DLL does not export it on
// Windows. A stand-in function the table does not list is exported by no
// DLL, so a definition added without its row fails where it is looked up.
const char* SystemDllExport(const std::u16string& dllFileName, const char* function);

} // namespace standin::internal
