#include "freshcoat/profiler/startup_events.h"

#include "freshcoat/core/diagnostics.h"
#include "freshcoat/core/exclusive_lock.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/profiler/startup_hooks.h"

#include <utility>

namespace {

StartupProfilerRecord& P()
{
    return startupProfiler;
}

bool DetailMode()
{
    return P().detail_logs.load(std::memory_order_relaxed);
}

} // namespace

void UpdateSlowest(std::atomic<std::uint32_t>& slot, std::string& nameSlot, CallName& name,
                   std::uint32_t ms) noexcept
{
    std::uint32_t current = slot.load();
    while (current < ms && !slot.compare_exchange_weak(current, ms)) {
    }
    if (ms < slot.load())
        return;
    try {
        // Copied outside the lock; the old name is freed after it.
        std::string copy = name.Text();
        ExclusiveLock hold(P().profilerLock);
        if (slot.load() == ms)
            nameSlot.swap(copy);
    } catch (...) {
        // Out of memory: the slot keeps its older name.
    }
}

__attribute__((noinline, noipa)) std::string StartupStackText(ULONG framesToSkip,
                                                             ULONG framesToCapture) noexcept
{
    PVOID frames[8] = {};
    if (framesToCapture > 8)
        framesToCapture = 8;
    const USHORT captured = RtlCaptureStackBackTrace(framesToSkip, framesToCapture, frames, nullptr);
    std::string text;
    if (captured == 0)
        return text;
    try {
        text = ", stack=";
        for (USHORT i = 0; i < captured && i < framesToCapture; ++i) {
            if (i != 0)
                text += " <- ";
            text += FrameText(reinterpret_cast<std::uintptr_t>(frames[i]));
        }
    } catch (...) {
        text.clear();
    }
    return text;
}

void BufferOrCompose(std::string text) noexcept
{
    StartupProfilerRecord& p = P();
    if (!p.configured.load()) {
        ExclusiveLock hold(p.profilerLock);
        // The flush takes the buffer only after `configured` was set, so a
        // text that finds it still clear here is in the buffer before the
        // flush empties it.
        if (!p.configured.load()) {
            if (p.bufferedCount < kStartupEventCapacity)
                p.events[p.bufferedCount++] = std::move(text);
            else
                ++p.droppedCount;
            return;
        }
    }
    EmitMessage(text);
}

void EmitStartupEvent(std::string text) noexcept
{
    if (!DetailMode())
        return;
    BufferOrCompose(std::move(text));
}

void TookEvent(const char* what, std::uint32_t ms, CallName& name) noexcept
{
    if (!DetailMode() || ms < P().slow_io_threshold_ms.load(std::memory_order_relaxed))
        return;
    try {
        MessageLine line;
        line << "Startup " << what << " took " << ms << " ms";
        if (!name.Text().empty())
            line << ": " << name.Text();
        EmitStartupEvent(line.Text());
    } catch (...) {
        // Out of memory: the event is lost, the game's call is not.
    }
}

void ReadEvent(DWORD count) noexcept
{
    if (!DetailMode() || P().slow_io_threshold_ms.load(std::memory_order_relaxed) != 0)
        return;
    try {
        MessageLine line;
        line << "Startup read completed: " << static_cast<unsigned long>(count) << " bytes";
        EmitStartupEvent(line.Text());
    } catch (...) {
    }
}

__attribute__((noinline, noipa)) void ClassStackEvent(CallName& name) noexcept
{
    if (!DetailMode())
        return;
    try {
        const int fileClass = FileClassOf(name.Text());
        if (fileClass == 0)
            return;
        bool made = false;
        if (!P().classStackMade[static_cast<std::size_t>(fileClass - 1)].compare_exchange_strong(made, true))
            return;
        // Skips this routine's callee, this routine and the replacement:
        // the first frame is the game code that opened the file.
        std::string stack = StartupStackText(3, 8);
        MessageLine line;
        line << "Startup file open stack for " << FileClassText(fileClass) << ": " << name.Text()
             << stack;
        EmitStartupEvent(line.Text());
    } catch (...) {
    }
}

void DllStackEvent(CallName& name, const std::string& stack) noexcept
{
    try {
        MessageLine line;
        line << "Startup dll load stack for " << name.Text() << stack;
        EmitStartupEvent(line.Text());
    } catch (...) {
    }
}
