// The one header through which module code reaches Windows.
//
// On Windows it is <windows.h>. On the test bed it is the stand-in layer's
// declarations, which keep Windows' 16-bit wide characters (WCHAR over
// char16_t), its calling conventions and its structures, so the same module
// source compiles for both. Module code spells wide text as WCHAR and wide
// literals through WTEXT(), never through wchar_t or L"..." directly.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <dbghelp.h>
#include <cwchar>
#define WTEXT_IMPL(s) L##s
#else
#include "testbed/win/windows_standin.h"
#define WTEXT_IMPL(s) u##s
#endif

#define WTEXT(s) WTEXT_IMPL(s)

// Marks the entry points a plug-in loader looks for. On Windows only
// InitializeASI is exported (DllMain is the image's entry point, not an
// export); the test bed's loader finds both by symbol name.
#ifdef _WIN32
#define PLUGIN_EXPORT extern "C" __declspec(dllexport)
#define PLUGIN_ENTRY extern "C"
#else
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#define PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))
#endif

namespace wincrt {

// The C runtime's wide conversions with the Windows runtime's behaviour,
// over WCHAR in both builds.
#ifdef _WIN32
inline unsigned long wcstoul(const WCHAR* text, WCHAR** end, int base)
{
    return ::wcstoul(text, end, base);
}
#else
inline unsigned long wcstoul(const WCHAR* text, WCHAR** end, int base)
{
    return ::standin_wcstoul(text, end, base);
}
#endif

} // namespace wincrt

#include <string>

// Wide text as Windows holds it (16-bit units), in both builds.
using WideString = std::basic_string<WCHAR>;
