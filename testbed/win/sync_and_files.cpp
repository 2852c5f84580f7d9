// Critical sections and the file functions: GetFileAttributesA,
// MoveFileExA, DeleteFileA and the C runtime's _commit.
//
// A critical section keeps a recursive lock of the layer's own behind its
// DebugInfo field; OwningThread (the owner's thread id) and RecursionCount
// are kept as Windows reports them, so a test can see who holds a section.
//
// Deviations from Windows:
// - LockCount and LockSemaphore are not maintained (LockCount stays -1).
// - Misuse that Windows leaves undefined (entering a section that was never
//   initialized or was deleted, leaving one the thread does not own,
//   deleting one that is held) stops the process with a message, so a test
//   sees the fault instead of a random hang. Releasing an SRW lock that is
//   not held, where Windows raises STATUS_RESOURCE_NOT_OWNED, stops it too.
// - GetFileAttributesA takes the test bed's own paths (UTF-8, '/' or '\'
//   as separators); a null name fails with ERROR_INVALID_PARAMETER.
// - Attributes reported: FILE_ATTRIBUTE_DIRECTORY for a directory,
//   otherwise FILE_ATTRIBUTE_ARCHIVE (as a file just written has on
//   Windows), plus FILE_ATTRIBUTE_READONLY when the owner may not write it.
// - "Read-only" is the owner's write bit, whoever runs the tests (root
//   included): Windows refuses to replace or delete a read-only file
//   whatever the caller's rights, so the stand-in does too.
// - MoveFileExA moves within one file system only: MOVEFILE_COPY_ALLOWED is
//   accepted but never copies (ERROR_NOT_SAME_DEVICE), and
//   MOVEFILE_DELAY_UNTIL_REBOOT is refused (ERROR_INVALID_PARAMETER).
//   Moving a directory is not supported.

#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"
#include "testbed/win/standin_scope.h"
#include "testbed/win/sync_and_files_control.h"

#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Tag in SpinCount that marks a section this layer initialized.
constexpr ULONG_PTR kInitializedTag = 0x5EC7104E;

struct SectionLock {
    std::recursive_mutex lock;
};

[[noreturn]] void Misuse(const char* what)
{
    std::fprintf(stderr, "stand-in Windows: %s\n", what);
    std::abort();
}

SectionLock* LockOf(LPCRITICAL_SECTION section, const char* operation)
{
    if (section == nullptr || section->SpinCount != kInitializedTag || section->DebugInfo == nullptr)
        Misuse(operation);
    return static_cast<SectionLock*>(section->DebugInfo);
}

// The test bed's path for a Windows one: either separator works.
std::string PosixPath(const char* path)
{
    std::string posix(path);
    for (char& c : posix)
        if (c == '\\')
            c = '/';
    return posix;
}

HANDLE ThreadIdAsHandle()
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(GetCurrentThreadId()));
}

// The directory a test-bed path names its last component in.
std::string ParentOf(const std::string& path)
{
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const std::size_t cut = parent.find_last_of('/');
    return cut == std::string::npos ? std::string(".") : parent.substr(0, cut == 0 ? 1 : cut);
}

bool ReadOnly(const struct stat& info)
{
    return (info.st_mode & S_IWUSR) == 0;
}

// The error Windows gives for a name that is not there: the file itself
// missing, or a directory on the way to it.
DWORD MissingNameError(const std::string& path)
{
    struct stat info {};
    const std::string parent = ParentOf(path);
    return stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

} // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    if (section == nullptr)
        Misuse("InitializeCriticalSection of a null section");
    section->DebugInfo = new SectionLock;
    section->LockCount = -1;
    section->RecursionCount = 0;
    section->OwningThread = nullptr;
    section->LockSemaphore = nullptr;
    section->SpinCount = kInitializedTag;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section)
{
    SectionLock* lock = LockOf(section, "EnterCriticalSection of a section that is not initialized");
    lock->lock.lock();
    section->OwningThread = ThreadIdAsHandle();
    ++section->RecursionCount;
}

void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock)
{
    void* expected = nullptr;
    while (!__atomic_compare_exchange_n(&lock->Ptr, &expected, reinterpret_cast<void*>(1), false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        expected = nullptr;
        sched_yield();
    }
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock)
{
    if (__atomic_exchange_n(&lock->Ptr, nullptr, __ATOMIC_RELEASE) != reinterpret_cast<void*>(1))
        Misuse("ReleaseSRWLockExclusive of a lock that is not held");
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section)
{
    SectionLock* lock = LockOf(section, "TryEnterCriticalSection of a section that is not initialized");
    if (!lock->lock.try_lock())
        return FALSE;
    section->OwningThread = ThreadIdAsHandle();
    ++section->RecursionCount;
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    SectionLock* lock = LockOf(section, "LeaveCriticalSection of a section that is not initialized");
    if (section->RecursionCount <= 0 || section->OwningThread != ThreadIdAsHandle())
        Misuse("LeaveCriticalSection by a thread that does not own the section");
    if (--section->RecursionCount == 0)
        section->OwningThread = nullptr;
    lock->lock.unlock();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    SectionLock* lock = LockOf(section, "DeleteCriticalSection of a section that is not initialized");
    if (section->RecursionCount != 0)
        Misuse("DeleteCriticalSection of a section that is held");
    delete lock;
    section->DebugInfo = nullptr;
    section->SpinCount = 0;
}

DWORD WINAPI GetFileAttributesA(LPCSTR fileName)
{
    const standin::CodeScope scope;
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string path = PosixPath(fileName);
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        const int error = errno;
        if (error == EACCES) {
            SetLastError(ERROR_ACCESS_DENIED);
        } else if (error == ENOENT) {
            SetLastError(MissingNameError(path));
        } else {
            // ENOTDIR (a file used as a directory), ENAMETOOLONG, ELOOP.
            SetLastError(ERROR_PATH_NOT_FOUND);
        }
        return INVALID_FILE_ATTRIBUTES;
    }
    const DWORD readOnly = ReadOnly(info) ? FILE_ATTRIBUTE_READONLY : 0;
    return (S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE) | readOnly;
}

namespace {

struct FileState {
    std::mutex lock;
    std::vector<standin::MoveFileCall> moves;
    std::vector<standin::DeleteFileCall> deletes;
    int commits = 0;
    bool failNextMove = false;
    DWORD moveError = ERROR_SUCCESS;
    bool failNextCommit = false;
};

FileState& Files()
{
    // Never destroyed (see standin_internal.h).
    static FileState& state = *new FileState;
    return state;
}

DWORD ErrorOfErrno(int error, const std::string& path)
{
    switch (error) {
    case ENOENT: return MissingNameError(path);
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    default: return ERROR_ACCESS_DENIED;
    }
}

// Flushes a directory's entries to the disk, so a rename in it survives a
// power loss.
bool SyncDirectoryOf(const std::string& path)
{
    const std::string directory = ParentOf(path);
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (descriptor < 0)
        return false;
    const bool synced = fsync(descriptor) == 0;
    close(descriptor);
    return synced;
}

BOOL Moved(const std::string& from, const std::string& to, DWORD flags, BOOL result, DWORD error)
{
    FileState& state = Files();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.moves.push_back({from, to, flags, result});
    }
    if (!result)
        SetLastError(error);
    return result;
}

} // namespace

BOOL WINAPI MoveFileExA(LPCSTR existingFileName, LPCSTR newFileName, DWORD flags)
{
    const standin::CodeScope scope;
    const std::string fromName = existingFileName != nullptr ? existingFileName : "";
    const std::string toName = newFileName != nullptr ? newFileName : "";
    constexpr DWORD kKnownFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED |
                                  MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_WRITE_THROUGH;
    if (existingFileName == nullptr || newFileName == nullptr || (flags & ~kKnownFlags) != 0 ||
        (flags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0)
        return Moved(fromName, toName, flags, FALSE, ERROR_INVALID_PARAMETER);
    bool failThisMove = false;
    DWORD injectedError = ERROR_SUCCESS;
    {
        FileState& state = Files();
        std::lock_guard<std::mutex> guard(state.lock);
        failThisMove = state.failNextMove;
        injectedError = state.moveError;
        state.failNextMove = false;
    }
    if (failThisMove)
        return Moved(fromName, toName, flags, FALSE, injectedError);
    const std::string from = PosixPath(existingFileName);
    const std::string to = PosixPath(newFileName);

    struct stat source {};
    if (lstat(from.c_str(), &source) != 0)
        return Moved(fromName, toName, flags, FALSE, ErrorOfErrno(errno, from));
    if (S_ISDIR(source.st_mode))
        return Moved(fromName, toName, flags, FALSE, ERROR_ACCESS_DENIED);
    struct stat target {};
    if (lstat(to.c_str(), &target) == 0) {
        if ((flags & MOVEFILE_REPLACE_EXISTING) == 0)
            return Moved(fromName, toName, flags, FALSE, ERROR_ALREADY_EXISTS);
        if (S_ISDIR(target.st_mode) || ReadOnly(target))
            return Moved(fromName, toName, flags, FALSE, ERROR_ACCESS_DENIED);
    }
    if (rename(from.c_str(), to.c_str()) != 0)
        return Moved(fromName, toName, flags, FALSE, ErrorOfErrno(errno, to));
    if ((flags & MOVEFILE_WRITE_THROUGH) != 0 && !SyncDirectoryOf(to))
        return Moved(fromName, toName, flags, FALSE, ERROR_ACCESS_DENIED);
    return Moved(fromName, toName, flags, TRUE, ERROR_SUCCESS);
}

BOOL WINAPI DeleteFileA(LPCSTR fileName)
{
    const standin::CodeScope scope;
    BOOL result = FALSE;
    DWORD error = ERROR_SUCCESS;
    std::string path;
    if (fileName == nullptr) {
        error = ERROR_INVALID_PARAMETER;
    } else {
        path = PosixPath(fileName);
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0)
            error = ErrorOfErrno(errno, path);
        else if (S_ISDIR(info.st_mode) || ReadOnly(info))
            error = ERROR_ACCESS_DENIED;
        else if (unlink(path.c_str()) != 0)
            error = ErrorOfErrno(errno, path);
        else
            result = TRUE;
    }
    FileState& state = Files();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.deletes.push_back({fileName != nullptr ? fileName : "", result});
    }
    if (!result)
        SetLastError(error);
    return result;
}

int _commit(int fileDescriptor)
{
    const standin::CodeScope scope;
    FileState& state = Files();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        ++state.commits;
        if (state.failNextCommit) {
            state.failNextCommit = false;
            errno = EIO;
            return -1;
        }
    }
    return fsync(fileDescriptor) == 0 ? 0 : -1;
}

namespace standin {

std::vector<MoveFileCall> MoveFileCalls()
{
    std::lock_guard<std::mutex> guard(Files().lock);
    return Files().moves;
}

std::vector<DeleteFileCall> DeleteFileCalls()
{
    std::lock_guard<std::mutex> guard(Files().lock);
    return Files().deletes;
}

int CommitCalls()
{
    std::lock_guard<std::mutex> guard(Files().lock);
    return Files().commits;
}

void FailNextMoveFile(DWORD error)
{
    std::lock_guard<std::mutex> guard(Files().lock);
    Files().failNextMove = true;
    Files().moveError = error;
}

void FailNextCommit()
{
    std::lock_guard<std::mutex> guard(Files().lock);
    Files().failNextCommit = true;
}

namespace internal {

void ResetFiles()
{
    FileState& state = Files();
    std::lock_guard<std::mutex> guard(state.lock);
    state.moves.clear();
    state.deletes.clear();
    state.commits = 0;
    state.failNextMove = false;
    state.moveError = ERROR_SUCCESS;
    state.failNextCommit = false;
}

} // namespace internal

} // namespace standin
