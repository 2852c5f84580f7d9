/*
 * Configures the start-up profiler, hands on the detail events held until then, and composes the
 * one start-up summary. InstallStartupProfiler publishes the two settings, sets configured, hooks
 * the host image, writes its own line and then calls FlushStartupEvents. FlushStartupEvents moves
 * the held texts and both counts out under profilerLock and emits them only after the lock is
 * released. ComposeStartupSummary is called from the first-window line and composes only once both
 * configured and firstWindowSeen are set, guarded by a compare-exchange on summaryComposed.
 */
#include "freshcoat/profiler/startup_summary.h"

#include "freshcoat/core/exclusive_lock.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/profiler/startup_hooks.h"

#include <string>
#include <utility>
#include <vector>

void InstallStartupProfiler(HMODULE hostImage, bool logStartupDetails,
                            std::uint32_t slowIoThresholdMs)
{
    StartupProfilerRecord& p = startupProfiler;
    // Published before any hook is added, so a hook entered afterwards sees
    // the configured values; `configured` last, so an event that sees it
    // set also sees the switches.
    p.detail_logs.exchange(logStartupDetails);
    p.slow_io_threshold_ms.exchange(slowIoThresholdMs);
    p.configured.exchange(true);
    InstallStartupHooks(hostImage);
    MessageLine line;
    line << "Installed startup profiler (detail_logs=" << (logStartupDetails ? "on" : "off")
         << ", slow_io_threshold_ms=" << slowIoThresholdMs << ")";
    line.Emit();
    // Empties what was held while configured was still false; the held texts were composed in full
    // when they were made.
    FlushStartupEvents();
}

void FlushStartupEvents()
{
    StartupProfilerRecord& p = startupProfiler;
    std::vector<std::string> taken;
    // Reserved before the lock, so nothing is allocated while it is held.
    taken.reserve(kStartupEventCapacity);
    // Copies of the counts taken under the lock, so the counting line below is built with the lock
    // released.
    std::uint32_t buffered = 0;
    std::uint32_t dropped = 0;
    {
        ExclusiveLock hold(p.profilerLock);
        // Each text is moved out, and bufferedCount going back to 0 frees every slot; for example,
        // 5 held and 2 dropped gives "Flushing 5 buffered startup detail event(s) (2 dropped)".
        for (std::uint32_t i = 0; i < p.bufferedCount; ++i)
            taken.push_back(std::move(p.events[i]));
        buffered = p.bufferedCount;
        dropped = p.droppedCount;
        p.bufferedCount = 0;
        p.droppedCount = 0;
    }
    // Dropped events are only counted, so 0 held and 3 dropped still writes a line that reports 0
    // flushed and 3 dropped.
    if (buffered == 0 && dropped == 0)
        return;
    MessageLine line;
    line << "Flushing " << buffered << " buffered startup detail event(s)";
    if (dropped != 0)
        line << " (" << dropped << " dropped)";
    line.Emit();
    // Composed in full when they were made; handed on whatever the detail
    // switch says now.
    for (const std::string& text : taken)
        EmitMessage(text);
}

void ComposeStartupSummary()
{
    StartupProfilerRecord& p = startupProfiler;
    // The first window and the configuration can come in either order; the summary waits for
    // whichever call finds both set.
    if (!p.configured.load() || !p.firstWindowSeen.load())
        return;
    bool composed = false;
    // Only the caller that swaps false to true composes; a later or concurrent caller returns
    // here, so the summary appears once.
    if (!p.summaryComposed.compare_exchange_strong(composed, true))
        return;
    std::string windowClass;
    std::string title;
    std::string slowestFile;
    std::string slowestDll;
    {
        // The texts are copied under the lock so the line is composed with it released, as the
        // record's rule requires.
        ExclusiveLock hold(p.profilerLock);
        windowClass = p.firstWindowClass;
        title = p.firstWindowTitle;
        slowestFile = p.slowestFileOpenName;
        slowestDll = p.slowestDllLoadName;
    }
    MessageLine line;
    // The counters are loaded here rather than stored with firstWindowMs, so they may include
    // calls made after the first window.
    line << "Startup summary before first window: " << p.firstWindowMs.load() << " ms"
         << ", file_opens=" << p.file_opens.load() << ", read_calls=" << p.read_calls.load()
         << ", read_bytes=" << static_cast<unsigned long long>(p.read_bytes.load())
         << ", dll_loads=" << p.dll_loads.load()
         << ", class=" << (windowClass.empty() ? std::string("<unknown>") : windowClass)
         << ", title=" << (title.empty() ? std::string("<untitled>") : title)
         << ", slowest_file_open_ms=" << p.slowest_file_open_ms.load()
         << ", slowest_dll_load_ms=" << p.slowest_dll_load_ms.load();
    line.Emit();
    // An empty name gives no line of its own.
    if (!slowestFile.empty()) {
        MessageLine fileLine;
        fileLine << "Startup slowest file open: " << slowestFile;
        fileLine.Emit();
    }
    if (!slowestDll.empty()) {
        MessageLine dllLine;
        dllLine << "Startup slowest dll load: " << slowestDll;
        dllLine.Emit();
    }
}
