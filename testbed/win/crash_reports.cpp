// The debug-help library's minidump writer, exported by "dbghelp.dll".
//
// MiniDumpWriteDump checks its arguments as the real writer needs them and
// writes a small file of the stand-in's own through the handle it was given
// (at the handle's position, through WriteFile), 36 bytes, little-endian:
//   "SDMP", format version 1, process id, id of the writing thread, dump
//   type, 1 when exception information was given (else 0), then the
//   exception's thread id, code and address (0, 0, 0 without one).
// ReadMiniDump (crash_reports_control.h) parses it back.
//
// Deviations from Windows:
// - The file is no minidump: no streams, no memory, no module list.
// - The process must be the current process's pseudo handle
//   (GetCurrentProcess()); any other handle fails with
//   ERROR_INVALID_HANDLE. A process id other than GetCurrentProcessId()
//   fails with ERROR_INVALID_PARAMETER, as do type bits outside the
//   documented flags (0x01FFFFFF).
// - The file must be a handle from CreateFileA/W (else
//   ERROR_INVALID_HANDLE) opened for writing (else ERROR_ACCESS_DENIED).
// - User streams and callbacks are not supported: a non-null
//   userStreamParam or callbackParam fails with ERROR_INVALID_PARAMETER.
// - Exception information is read in this process whatever ClientPointers
//   says (writer and target are one process here). ExceptionPointers or
//   its ExceptionRecord pointing into the first 64 KB (null included)
//   fails with ERROR_NOACCESS, where the real writer would fail reading
//   the target's memory; a wild pointer elsewhere faults in the test
//   process. The thread id and the context are not checked or read.
// - A failure writes nothing (the real writer may leave a partial file).

#include "testbed/win/crash_reports_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"
#include "testbed/win/standin_scope.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

constexpr char kMagic[4] = {'S', 'D', 'M', 'P'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kDumpSize = 36;
constexpr std::uint32_t kValidTypeFlags = 0x01FFFFFF;
constexpr std::uintptr_t kFirstMappedAddress = 0x10000;

struct CrashReportState {
    std::mutex lock;
    standin::internal::KeptRecords<standin::MiniDumpCall, standin::kKeptCrashReportRecords> calls;
    int failuresLeft = 0;
    DWORD failureError = ERROR_SUCCESS;
    std::function<void()> hook;
};

CrashReportState& State()
{
    // Never destroyed (see standin_internal.h).
    static CrashReportState& state = *new CrashReportState;
    return state;
}

void Put32(unsigned char* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t Get32(const unsigned char* at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

bool Unreadable(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer) < kFirstMappedAddress;
}

// The checks and the write; returns the last error (ERROR_SUCCESS: written).
DWORD WriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                const MINIDUMP_EXCEPTION_INFORMATION* exceptionParam, const void* userStreamParam,
                const void* callbackParam)
{
    if (process != GetCurrentProcess())
        return ERROR_INVALID_HANDLE;
    if (processId != GetCurrentProcessId())
        return ERROR_INVALID_PARAMETER;
    bool writable = false;
    if (!standin::internal::FileHandleAccess(file, &writable))
        return ERROR_INVALID_HANDLE;
    if (!writable)
        return ERROR_ACCESS_DENIED;
    if ((static_cast<std::uint32_t>(dumpType) & ~kValidTypeFlags) != 0 || userStreamParam != nullptr ||
        callbackParam != nullptr)
        return ERROR_INVALID_PARAMETER;

    unsigned char bytes[kDumpSize] = {};
    std::memcpy(bytes, kMagic, sizeof kMagic);
    Put32(bytes + 4, kFormatVersion);
    Put32(bytes + 8, processId);
    Put32(bytes + 12, GetCurrentThreadId());
    Put32(bytes + 16, static_cast<std::uint32_t>(dumpType));
    if (exceptionParam != nullptr) {
        const EXCEPTION_POINTERS* pointers = exceptionParam->ExceptionPointers;
        if (Unreadable(pointers) || Unreadable(pointers->ExceptionRecord))
            return ERROR_NOACCESS;
        const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
        Put32(bytes + 20, 1);
        Put32(bytes + 24, exceptionParam->ThreadId);
        Put32(bytes + 28, record.ExceptionCode);
        Put32(bytes + 32, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress)));
    }

    {
        CrashReportState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.failuresLeft > 0) {
            --state.failuresLeft;
            return state.failureError;
        }
    }
    DWORD written = 0;
    if (!WriteFile(file, bytes, sizeof bytes, &written, nullptr))
        return GetLastError();
    return ERROR_SUCCESS;
}

} // namespace

BOOL WINAPI MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                              PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                              PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                              PMINIDUMP_CALLBACK_INFORMATION callbackParam)
{
    const standin::CodeScope scope;
    standin::RecordingScope recording;
    CrashReportState& state = State();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        hook = state.hook;
    }
    if (hook)
        hook();

    const DWORD error =
        WriteDump(process, processId, file, dumpType, exceptionParam, userStreamParam, callbackParam);
    standin::MiniDumpCall call;
    call.process = process;
    call.processId = processId;
    call.file = file;
    call.type = static_cast<std::uint32_t>(dumpType);
    call.exceptionParamNull = exceptionParam == nullptr;
    if (exceptionParam != nullptr)
        call.exceptionParam = *exceptionParam;
    call.userStreamNull = userStreamParam == nullptr;
    call.callbackNull = callbackParam == nullptr;
    call.callingThread = GetCurrentThreadId();
    call.result = error == ERROR_SUCCESS ? TRUE : FALSE;
    call.error = error;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.calls.Add(call);
    }
    SetLastError(error);
    return call.result;
}

namespace standin {

std::vector<MiniDumpCall> MiniDumpCalls()
{
    CrashReportState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.calls.Copy();
}

void FailNextMiniDumpWriteDump(DWORD error, int count)
{
    CrashReportState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failuresLeft = count;
    state.failureError = error;
}

void SetMiniDumpWriteHook(std::function<void()> hook)
{
    CrashReportState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.hook = std::move(hook);
}

std::optional<MiniDumpContents> ReadMiniDump(const std::string& path)
{
    RecordingScope recording;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    unsigned char bytes[kDumpSize + 1] = {};
    in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    if (static_cast<std::size_t>(in.gcount()) != kDumpSize || std::memcmp(bytes, kMagic, sizeof kMagic) != 0 ||
        Get32(bytes + 4) != kFormatVersion)
        return std::nullopt;
    const std::uint32_t hasException = Get32(bytes + 20);
    if (hasException > 1)
        return std::nullopt;
    MiniDumpContents contents;
    contents.processId = Get32(bytes + 8);
    contents.threadId = Get32(bytes + 12);
    contents.type = Get32(bytes + 16);
    contents.hasException = hasException == 1;
    contents.exceptionThreadId = Get32(bytes + 24);
    contents.exceptionCode = Get32(bytes + 28);
    contents.exceptionAddress = Get32(bytes + 32);
    if (!contents.hasException &&
        (contents.exceptionThreadId != 0 || contents.exceptionCode != 0 || contents.exceptionAddress != 0))
        return std::nullopt;
    return contents;
}

namespace internal {

void ResetCrashReports()
{
    CrashReportState& state = State();
    RecordingScope recording;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.calls.Clear();
        state.failuresLeft = 0;
        state.failureError = ERROR_SUCCESS;
        hook.swap(state.hook);
    }
}

} // namespace internal

} // namespace standin
