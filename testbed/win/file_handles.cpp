// File handles over real files of the test bed's file system: CreateFileA/W,
// ReadFile, WriteFile, and CloseHandle of a file handle.
//
// Each handle owns its own descriptor, so two handles of one file keep
// their own positions, as on Windows. A handle's object lives on while a
// read or write on another thread still uses it: closing the handle makes
// the handle unknown at once and the descriptor goes when the last user
// is done. Handles are numbers the layer hands out from 0x00E10004 in
// steps of 4, never twice in a process, so a handle closed (or kept from
// before a Reset) stays invalid.
//
// Deviations from Windows:
// - Paths are the test bed's own: UTF-8 for CreateFileA (Windows uses the
//   ANSI code page), UTF-16 converted to UTF-8 for CreateFileW; '\' and
//   '/' both separate. There are no drive letters, no "\\?\" prefix, no
//   device names and no alternate streams.
// - A name of MAX_PATH (260) characters or more is refused with
//   ERROR_FILENAME_EXCED_RANGE, as for a process that is not long-path
//   aware (the check counts UTF-16 units for W, bytes for A).
// - A wide name holding an unpaired surrogate cannot be converted to a
//   path here: ERROR_INVALID_NAME (Windows would pass the unit on to the
//   file system, which may accept it).
// - A null name fails with ERROR_PATH_NOT_FOUND in both variants, as an
//   empty one does.
// - Synchronous handles only: FILE_FLAG_OVERLAPPED is refused
//   (ERROR_INVALID_PARAMETER), and so is an OVERLAPPED passed to ReadFile
//   or WriteFile. FILE_FLAG_BACKUP_SEMANTICS is not honoured: a directory
//   is never opened (ERROR_ACCESS_DENIED, as without that flag). Every
//   other flag and attribute, the security attributes and the template
//   are accepted and ignored.
// - ReadFile or WriteFile without a byte-count pointer and without an
//   OVERLAPPED is refused with ERROR_INVALID_USER_BUFFER and moves no
//   byte. The documentation allows a null count only with an OVERLAPPED;
//   older systems fault writing through the null pointer, newer ones
//   tolerate it. The stand-in makes the misuse visible instead.
// - A buffer pointer is checked for null only (ERROR_NOACCESS with a
//   nonzero count); a wild pointer faults in the test process.
// - "Read-only" is the owner's write bit, whoever runs the tests (root
//   included): Windows refuses to write a read-only file whatever the
//   caller's rights. A folder without write permission refuses new files
//   only to a user who is not root (the file system decides).
// - Sharing is checked among the stand-in's own handles only (files the
//   test opened through the C library do not count), with the rules of
//   GENERIC_READ/GENERIC_WRITE and FILE_SHARE_READ/FILE_SHARE_WRITE;
//   FILE_SHARE_DELETE and delete access play no part.
// - An open with no access at all opens the file for reading underneath.

#include "testbed/win/file_handles_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"
#include "testbed/win/standin_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace {

constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;

struct FileObject {
    int descriptor = -1;
    dev_t device = 0;
    ino_t inode = 0;
    bool mayRead = false;
    bool mayWrite = false;
    DWORD share = 0;
    ~FileObject()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }
};

struct Behaviour {
    std::u16string name;
    std::uint32_t delayMs = 0;
    DWORD failError = 0;
};

struct FileHandleState {
    std::mutex lock;
    std::map<std::uintptr_t, std::shared_ptr<FileObject>> handles;
    std::uintptr_t nextHandle = 0x00E10004;
    std::vector<Behaviour> behaviours;
    std::optional<DWORD> failNextRead;
    standin::internal::KeptRecords<standin::FileOpenCall, standin::kKeptFileOpenRecords> opens;
};

FileHandleState& State()
{
    // Never destroyed (see standin_internal.h).
    static FileHandleState& state = *new FileHandleState;
    return state;
}

bool IsSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

std::u16string BaseName(const std::u16string& path)
{
    std::size_t cut = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (IsSeparator(path[i]))
            cut = i + 1;
    return path.substr(cut);
}

bool SameIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (standin::internal::FoldCase(a[i]) != standin::internal::FoldCase(b[i]))
            return false;
    return true;
}

bool HasUnpairedSurrogate(const std::u16string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return true;
        }
        if (c >= 0xDC00 && c <= 0xDFFF)
            return true;
    }
    return false;
}

// Characters Windows never accepts in a file name.
bool HasForbiddenCharacter(const std::string& path)
{
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*')
            return true;
    }
    return false;
}

std::string PosixPath(std::string path)
{
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The error Windows gives for a name that is not there: the file itself
// missing, or a folder on the way to it.
DWORD MissingNameError(const std::string& path)
{
    struct stat info {};
    return ::stat(ParentOf(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                                 : ERROR_PATH_NOT_FOUND;
}

DWORD ErrorOf(int error, const std::string& path)
{
    switch (error) {
    case ENOENT: return MissingNameError(path);
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_ACCESS_DENIED;
    }
}

// Whether an open with `access` and `share` may join the handles already
// open on the same file.
bool SharingAllows(const FileHandleState& state, dev_t device, ino_t inode, bool mayRead, bool mayWrite,
                   DWORD share)
{
    for (const auto& [handle, object] : state.handles) {
        if (object->device != device || object->inode != inode)
            continue;
        if ((mayRead && (object->share & FILE_SHARE_READ) == 0) ||
            (mayWrite && (object->share & FILE_SHARE_WRITE) == 0) ||
            (object->mayRead && (share & FILE_SHARE_READ) == 0) ||
            (object->mayWrite && (share & FILE_SHARE_WRITE) == 0))
            return false;
    }
    return true;
}

struct OpenRequest {
    std::optional<std::u16string> name;   // none: a null name
    bool wide = false;
    bool convertible = true;
    std::size_t length = 0;   // characters as the variant counts them
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags = 0;
};

// The open itself, once the name is known; the caller holds the lock.
// Sets *error to the last error the call leaves (also on success).
HANDLE OpenLocked(FileHandleState& state, const OpenRequest& request, const std::string& path, DWORD* error)
{
    const bool mayRead = (request.access & kReadRights) != 0;
    const bool mayWrite = (request.access & kWriteRights) != 0;
    const DWORD disposition = request.disposition;
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
        (disposition == TRUNCATE_EXISTING && !mayWrite) || (request.flags & FILE_FLAG_OVERLAPPED) != 0) {
        *error = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }

    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    if (existed) {
        if (S_ISDIR(before.st_mode)) {
            *error = disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED;
            return INVALID_HANDLE_VALUE;
        }
        if (disposition == CREATE_NEW) {
            *error = ERROR_FILE_EXISTS;
            return INVALID_HANDLE_VALUE;
        }
        const bool readOnly = (before.st_mode & S_IWUSR) == 0;
        const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
        if (readOnly && (mayWrite || truncates)) {
            *error = ERROR_ACCESS_DENIED;
            return INVALID_HANDLE_VALUE;
        }
        if (!SharingAllows(state, before.st_dev, before.st_ino, mayRead, mayWrite, request.share)) {
            *error = ERROR_SHARING_VIOLATION;
            return INVALID_HANDLE_VALUE;
        }
    }

    int openFlags = O_CLOEXEC;
    openFlags |= mayWrite ? (mayRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (disposition) {
    case CREATE_NEW: openFlags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: openFlags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: openFlags |= O_CREAT; break;
    case TRUNCATE_EXISTING: openFlags |= O_TRUNC; break;
    }
    const int descriptor = ::open(path.c_str(), openFlags, 0666);
    if (descriptor < 0) {
        *error = ErrorOf(errno, path);
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<FileObject>();
    object->descriptor = descriptor;
    struct stat after {};
    if (::fstat(descriptor, &after) == 0) {
        object->device = after.st_dev;
        object->inode = after.st_ino;
    }
    object->mayRead = mayRead;
    object->mayWrite = mayWrite;
    object->share = request.share;

    const std::uintptr_t handle = state.nextHandle;
    state.nextHandle += 4;
    state.handles[handle] = std::move(object);
    *error = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                     : ERROR_SUCCESS;
    return reinterpret_cast<HANDLE>(handle);
}

HANDLE Open(const OpenRequest& request)
{
    standin::RecordingScope recording;
    FileHandleState& state = State();

    // A test's behaviour for this name: time spent inside the call, then
    // perhaps a failure.
    std::optional<Behaviour> behaviour;
    if (request.name) {
        std::lock_guard<std::mutex> guard(state.lock);
        for (const Behaviour& candidate : state.behaviours)
            if (SameIgnoringCase(*request.name, candidate.name) ||
                SameIgnoringCase(BaseName(*request.name), candidate.name))
                behaviour = candidate;
    }
    if (behaviour && behaviour->delayMs != 0)
        standin::internal::SpendClockTime(behaviour->delayMs);

    const std::string narrow = request.name ? standin::Narrow(*request.name) : std::string();
    HANDLE result = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    std::lock_guard<std::mutex> guard(state.lock);
    if (behaviour && behaviour->failError != 0)
        error = behaviour->failError;
    else if (!request.name || request.name->empty())
        error = ERROR_PATH_NOT_FOUND;
    else if (!request.convertible)
        error = ERROR_INVALID_NAME;
    else if (request.length >= MAX_PATH)
        error = ERROR_FILENAME_EXCED_RANGE;
    else if (HasForbiddenCharacter(narrow))
        error = ERROR_INVALID_NAME;
    else
        result = OpenLocked(state, request, PosixPath(narrow), &error);

    state.opens.Add({narrow, request.wide, !request.name.has_value(), request.access, request.share,
                     request.disposition, request.flags, result, error, GetCurrentThreadId()});
    SetLastError(error);
    return result;
}

std::shared_ptr<FileObject> ObjectOf(HANDLE handle)
{
    FileHandleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    return found != state.handles.end() ? found->second : nullptr;
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace

HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD flagsAndAttributes,
                          HANDLE)
{
    const standin::CodeScope scope;
    standin::RecordingScope recording;
    OpenRequest request;
    if (fileName != nullptr) {
        // Byte for byte: the length check counts what the caller passed.
        const std::string text(fileName);
        request.name = standin::Widen(text);
        request.length = text.size();
    }
    request.access = desiredAccess;
    request.share = shareMode;
    request.disposition = creationDisposition;
    request.flags = flagsAndAttributes;
    return Open(request);
}

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD flagsAndAttributes,
                          HANDLE)
{
    const standin::CodeScope scope;
    standin::RecordingScope recording;
    OpenRequest request;
    request.wide = true;
    if (fileName != nullptr) {
        request.name = std::u16string(fileName);
        request.length = request.name->size();
        request.convertible = !HasUnpairedSurrogate(*request.name);
    }
    request.access = desiredAccess;
    request.share = shareMode;
    request.disposition = creationDisposition;
    request.flags = flagsAndAttributes;
    return Open(request);
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead,
                     LPOVERLAPPED overlapped)
{
    const standin::CodeScope scope;
    standin::RecordingScope recording;
    // Windows zeroes the count before any check.
    if (numberOfBytesRead != nullptr)
        *numberOfBytesRead = 0;
    const std::shared_ptr<FileObject> object = ObjectOf(file);
    if (object == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (overlapped != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (numberOfBytesRead == nullptr)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (!object->mayRead)
        return Fail(ERROR_ACCESS_DENIED);
    if (buffer == nullptr && numberOfBytesToRead != 0)
        return Fail(ERROR_NOACCESS);
    {
        FileHandleState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.failNextRead) {
            const DWORD error = *state.failNextRead;
            state.failNextRead.reset();
            return Fail(error);
        }
    }
    DWORD done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < numberOfBytesToRead) {
        const ssize_t got = ::read(object->descriptor, bytes + done, numberOfBytesToRead - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            *numberOfBytesRead = done;
            return Fail(ErrorOf(errno, std::string()));
        }
        if (got == 0)
            break;   // end of file: TRUE with what was read, 0 at the end itself
        done += static_cast<DWORD>(got);
    }
    *numberOfBytesRead = done;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD numberOfBytesToWrite, LPDWORD numberOfBytesWritten,
                      LPOVERLAPPED overlapped)
{
    const standin::CodeScope scope;
    standin::RecordingScope recording;
    if (numberOfBytesWritten != nullptr)
        *numberOfBytesWritten = 0;
    const std::shared_ptr<FileObject> object = ObjectOf(file);
    if (object == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    if (overlapped != nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (numberOfBytesWritten == nullptr)
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (!object->mayWrite)
        return Fail(ERROR_ACCESS_DENIED);
    if (buffer == nullptr && numberOfBytesToWrite != 0)
        return Fail(ERROR_NOACCESS);
    DWORD done = 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (done < numberOfBytesToWrite) {
        const ssize_t put = ::write(object->descriptor, bytes + done, numberOfBytesToWrite - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            *numberOfBytesWritten = done;
            return Fail(ErrorOf(errno, std::string()));
        }
        done += static_cast<DWORD>(put);
    }
    *numberOfBytesWritten = done;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace standin {

std::vector<FileOpenCall> FileOpenCalls()
{
    FileHandleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.opens.Copy();
}

void SetFileOpenBehaviour(const std::string& name, std::uint32_t delayMs, DWORD failError)
{
    FileHandleState& state = State();
    RecordingScope recording;
    const std::u16string wide = Widen(name);
    std::lock_guard<std::mutex> guard(state.lock);
    std::erase_if(state.behaviours, [&](const Behaviour& known) { return SameIgnoringCase(known.name, wide); });
    if (delayMs != 0 || failError != 0)
        state.behaviours.push_back({wide, delayMs, failError});
}

void FailNextReadFile(DWORD error)
{
    FileHandleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failNextRead = error;
}

std::size_t OpenFileHandles()
{
    FileHandleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.handles.size();
}

namespace internal {

bool CloseFileHandle(HANDLE handle, BOOL* result)
{
    FileHandleState& state = State();
    RecordingScope recording;
    std::shared_ptr<FileObject> closing;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        const auto found = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (found == state.handles.end())
            return false;
        closing = std::move(found->second);
        state.handles.erase(found);
    }
    *result = TRUE;
    return true;
}

bool FileHandleAccess(HANDLE handle, bool* writable)
{
    const std::shared_ptr<FileObject> object = ObjectOf(handle);
    if (object == nullptr)
        return false;
    *writable = object->mayWrite;
    return true;
}

void ResetFileHandles()
{
    FileHandleState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.handles.clear();
    state.behaviours.clear();
    state.behaviours.shrink_to_fit();
    state.failNextRead.reset();
    state.opens.Clear();
}

} // namespace internal

} // namespace standin
