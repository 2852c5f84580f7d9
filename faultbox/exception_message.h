// Faultbox's top-level exception filter and the text it shows.
#pragma once

#include "winapi/winapi.h"

#include <cstddef>

// The message box text for an exception: "Unhandled exception: " and the
// code in lower-case hexadecimal, a line break, "At address:", a tab, "0x"
// and the address in upper-case hexadecimal, neither number with leading
// zeros. Writes at most `capacity` characters including the terminating
// zero (a longer text is cut short, never overrun) and returns the length
// written.
std::size_t FormatExceptionMessage(WCHAR* buffer, std::size_t capacity, DWORD code, DWORD address);

// Top-level exception filter: shows the exception's code and address in a
// message box and, once the player has closed it, lets the system end the
// process (EXCEPTION_EXECUTE_HANDLER). The system calls it on the faulting
// thread's stack, which keeps only 4-byte alignment.
__attribute__((force_align_arg_pointer)) LONG WINAPI ShowUnhandledException(EXCEPTION_POINTERS* pointers);
