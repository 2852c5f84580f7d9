// What a test can observe and steer of the stand-in's file handles
// (CreateFileA/W, ReadFile, WriteFile, CloseHandle of a file handle).
//
// Where the file functions deviate from Windows is said at the top of
// file_handles.cpp. standin::Reset() closes every file handle still open
// and forgets the records, behaviours and armed failures.
#pragma once

#include "testbed/win/windows_standin.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standin {

inline constexpr std::size_t kKeptFileOpenRecords = 16384;

// One CreateFileA/W call: the name as passed (UTF-8; a wide name converted,
// an unpaired surrogate becoming U+FFFD), the arguments, the handle it
// answered and the last error it left (0 on a plain success,
// ERROR_ALREADY_EXISTS when CREATE_ALWAYS / OPEN_ALWAYS met an existing
// file), on which thread.
struct FileOpenCall {
    std::string name;
    bool wide = false;
    bool nameNull = false;
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags = 0;
    HANDLE result = nullptr;
    DWORD error = 0;
    DWORD threadId = 0;
};
// The first kKeptFileOpenRecords calls since Reset, in order.
std::vector<FileOpenCall> FileOpenCalls();

// An open whose path as passed, or whose base name, equals `name` ignoring
// case takes `delayMs` of clock time inside the call (simulated clock:
// advanced; real clock: slept) and, when failError != 0, fails with it
// (INVALID_HANDLE_VALUE, nothing created). A later call for the same name
// replaces the behaviour; delay 0 with no error removes it. Reset clears.
void SetFileOpenBehaviour(const std::string& name, std::uint32_t delayMs, DWORD failError = 0);

// The next ReadFile fails with `error` (FALSE, nothing read, the byte
// count 0) once its handle and arguments passed the checks.
void FailNextReadFile(DWORD error);

// File handles opened and not yet closed.
std::size_t OpenFileHandles();

} // namespace standin
