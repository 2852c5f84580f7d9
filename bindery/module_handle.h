// Bindery's own module handle, set by InitializeASI; the bindings file is
// named after this module's file.
#pragma once

#include "winapi/winapi.h"

extern HMODULE binderyModule;
