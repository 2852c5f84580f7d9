// Critical sections and GetFileAttributesA.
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
//   sees the fault instead of a random hang.
// - GetFileAttributesA takes the test bed's own paths (UTF-8, '/' or '\'
//   as separators); a null name fails with ERROR_INVALID_PARAMETER.
// - Attributes reported: FILE_ATTRIBUTE_DIRECTORY for a directory,
//   otherwise FILE_ATTRIBUTE_ARCHIVE (as a file just written has on
//   Windows), plus FILE_ATTRIBUTE_READONLY when the owner may not write it.

#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <sys/stat.h>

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

HANDLE ThreadIdAsHandle()
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(GetCurrentThreadId()));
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
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string path(fileName);
    for (char& c : path)
        if (c == '\\')
            c = '/';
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
            // Which part is missing: the last component, or a directory
            // on the way to it.
            std::string parent = path;
            while (parent.size() > 1 && parent.back() == '/')
                parent.pop_back();
            const std::size_t cut = parent.find_last_of('/');
            parent = cut == std::string::npos ? std::string(".") : parent.substr(0, cut == 0 ? 1 : cut);
            struct stat parentInfo {};
            const bool parentIsDirectory =
                stat(parent.c_str(), &parentInfo) == 0 && S_ISDIR(parentInfo.st_mode);
            SetLastError(parentIsDirectory ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        } else {
            // ENOTDIR (a file used as a directory), ENAMETOOLONG, ELOOP.
            SetLastError(ERROR_PATH_NOT_FOUND);
        }
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(info.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY | ((info.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
    return FILE_ATTRIBUTE_ARCHIVE | ((info.st_mode & S_IWUSR) ? 0 : FILE_ATTRIBUTE_READONLY);
}
