// The test bed's one destination for composed diagnostic lines.

#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <mutex>

namespace {

std::mutex& LinesLock()
{
    // Never destroyed (see standin_internal.h).
    static std::mutex& lock = *new std::mutex;
    return lock;
}

std::vector<std::string>& Lines()
{
    // Never destroyed (see standin_internal.h).
    static auto& lines = *new std::vector<std::string>;
    return lines;
}

} // namespace

void standin_RecordMessageLine(const char* text, std::size_t length)
{
    // The record is the stand-in's, not the composing module's: tests that
    // count a module's allocations leave it out.
    standin::RecordingScope recording;
    std::string line = text != nullptr ? std::string(text, length) : std::string();
    std::lock_guard<std::mutex> guard(LinesLock());
    Lines().push_back(std::move(line));
}

namespace standin {

std::vector<std::string> MessageLines()
{
    std::lock_guard<std::mutex> guard(LinesLock());
    return Lines();
}

void ClearMessageLines()
{
    std::lock_guard<std::mutex> guard(LinesLock());
    Lines().clear();
}

void internal::ResetMessages()
{
    ClearMessageLines();
}

} // namespace standin
