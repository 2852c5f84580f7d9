// What a test can observe and steer of the stand-in's file functions
// (MoveFileExA, DeleteFileA, _commit).
#pragma once

#include "testbed/win/windows_standin.h"

#include <string>
#include <vector>

namespace standin {

struct MoveFileCall {
    std::string from;
    std::string to;
    DWORD flags = 0;
    BOOL result = FALSE;
};
// Every MoveFileExA call, in order, with its outcome; the same for
// DeleteFileA.
std::vector<MoveFileCall> MoveFileCalls();
struct DeleteFileCall {
    std::string path;
    BOOL result = FALSE;
};
std::vector<DeleteFileCall> DeleteFileCalls();
// How many times _commit was called.
int CommitCalls();

// The next MoveFileExA fails with `error` and moves nothing.
void FailNextMoveFile(DWORD error = ERROR_ACCESS_DENIED);
// The next _commit fails (-1, errno EIO) without writing anything through,
// as a disk that reports an error at the flush.
void FailNextCommit();

} // namespace standin
