// Writing "Freshcoat.dmp" and its line, on the crashing thread.
#include "freshcoat/core/crash_guard.h"
#include "freshcoat/core/crash_handling.h"
#include "freshcoat/core/messages.h"

#include <string_view>

namespace {

constexpr char kWrittenTo[] = ": crash dump written to ";
constexpr char kWriterFailed[] = ": MiniDumpWriteDump failed";
// Room for the longest reason, the longer middle piece and the path text.
constexpr std::size_t kLineCapacity = 64 + sizeof kWrittenTo + kDumpPathTextCapacity;

// A line composed in place: a message stream would allocate, and the heap
// is not to be trusted here.
struct FixedLine {
    char text[kLineCapacity];
    std::size_t length = 0;

    void Append(const char* piece)
    {
        if (piece == nullptr)
            return;
        while (*piece != 0 && length < kLineCapacity)
            text[length++] = *piece++;
    }
};

void ComposeDumpLine(const char* reason, bool written)
{
    FixedLine line;
    line.Append(reason);
    if (written) {
        line.Append(kWrittenTo);
        line.Append(crashHandling.dumpPathText.load());
    } else {
        line.Append(kWriterFailed);
    }
    EmitMessage(std::string_view(line.text, line.length));
}

} // namespace

bool WriteCrashDump(EXCEPTION_POINTERS* exceptionPointers, const char* reason)
{
    const WCHAR* const path = crashHandling.dumpPath.load();
    if (path == nullptr)
        return false;
    // Two threads writing one file at once would leave neither dump whole.
    const DumpWriterScope writer;
    if (!writer.Held())
        return false;

    const HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;

    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = GetCurrentThreadId();
    exception.ExceptionPointers = exceptionPointers;
    exception.ClientPointers = FALSE;
    const MiniDumpWriteDumpFunction writeDump = crashHandling.miniDumpWriteDump.load();
    const bool written =
        writeDump != nullptr &&
        writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                  exceptionPointers != nullptr ? &exception : nullptr, nullptr, nullptr) != FALSE;
    CloseHandle(file);

    ComposeDumpLine(reason, written);
    return written;
}
