// The start-up hooks on several game threads at once: counters exact, the
// slowest value only rising and named by a call of that time, and events
// racing the installer's row either flushed or composed after it, none
// left behind.
#include "profiler_test_support.h"

#include "freshcoat/profiler/startup_events.h"
#include "testbed/game/game_startup.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace profiler_test;
using standin_game::StartupCall;

// Each test below runs this many game threads at once.
constexpr int kThreads = 4;

class ProfilerConcurrency : public ::testing::Test {
protected:
    void SetUp() override { StartOver(); }
};

// Each of the 40 iterations makes two opens, one of them of a missing file that still counts. It
// also makes reads of 100 and 150 bytes, 250 in all, and one load. That gives 80 opens, 10,000
// bytes and 40 loads per thread, multiplied by kThreads in the totals.
TEST_F(ProfilerConcurrency, CountersAreExactWithThreadsOpeningReadingAndLoading)
{
    TempDir dir;
    // 300 bytes covers both reads, since the file is opened again each iteration and read from its
    // start.
    dir.Write("a.dat", std::string(300, 'a'));
    InstallStartupHooks(standin_game::Image());
    InstallStartupProfiler(standin_game::Image(), true, 1);
    std::vector<standin_game::StartupStep> steps;
    for (int i = 0; i < 40; ++i) {
        steps.push_back({StartupCall::OpenA, dir.File("a.dat")});
        steps.push_back({StartupCall::Read, "", 100});
        steps.push_back({StartupCall::Read, "", 150});
        steps.push_back({StartupCall::Close, ""});
        steps.push_back({i % 2 ? StartupCall::LoadA : StartupCall::LoadW, "user32.dll"});
        steps.push_back({StartupCall::OpenW, dir.File("missing.dat")});
    }
    std::vector<standin_game::StartupOutcome> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { outcomes[t] = standin_game::RunGameStartup(steps); });
    for (std::thread& thread : threads)
        thread.join();
    // No thread's calls reached the hooks in a way the game side counted as a fault.
    EXPECT_EQ(standin_game::StartupCallerFaults(), 0u);
    for (const standin_game::StartupOutcome& outcome : outcomes) {
        EXPECT_EQ(outcome.opens, 80u);
        EXPECT_EQ(outcome.bytesRead, 40u * 250);
    }
    EXPECT_EQ(startupProfiler.file_opens.load(), kThreads * 80u);
    EXPECT_EQ(startupProfiler.read_calls.load(), kThreads * 80u);
    EXPECT_EQ(startupProfiler.read_bytes.load(), kThreads * 40u * 250);
    EXPECT_EQ(startupProfiler.dll_loads.load(), kThreads * 40u);
    // Each load of user32.dll made its stack event in detail mode.
    std::size_t stackLines = 0;
    for (const std::string& line : standin::MessageLines())
        stackLines += line.rfind("Startup dll load stack for user32.dll, stack=Corvelle.exe+0x", 0) == 0;
    EXPECT_EQ(stackLines, kThreads * 40u);
}

// A watcher polls the slot while four threads update it, and counts any value lower than the one
// it saw before. The final value must equal the largest ms any thread passed, and the name must
// come from a call of that time.
TEST_F(ProfilerConcurrency, SlowestOnlyRisesAndNamesACallOfThatTime)
{
    std::atomic<std::uint32_t> slot{0};
    std::string name;
    std::atomic<bool> done{false};
    std::atomic<int> lowered{0};
    std::thread watcher([&] {
        std::uint32_t last = 0;
        while (!done.load()) {
            const std::uint32_t now = slot.load();
            if (now < last)
                lowered.fetch_add(1);
            last = now;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < 2000; ++i) {
                // Each thread climbs and falls in its own rhythm.
                const std::uint32_t ms = (i * (t + 1) * 37) % 3001;
                const std::string text = "t" + std::to_string(t) + "-" + std::to_string(ms);
                CallName callName(text.c_str());
                UpdateSlowest(slot, name, callName, ms);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    done.store(true);
    watcher.join();
    EXPECT_EQ(lowered.load(), 0);
    const std::uint32_t top = slot.load();
    std::uint32_t expectedTop = 0;
    for (int t = 0; t < kThreads; ++t)
        for (std::uint32_t i = 0; i < 2000; ++i)
            expectedTop = std::max(expectedTop, (i * (t + 1) * 37) % 3001);
    EXPECT_EQ(top, expectedTop);
    // Names are "t<thread>-<ms>", so the text after the dash is the time of the call that set the
    // name.
    EXPECT_EQ(name.substr(name.find('-') + 1), std::to_string(top)) << name;
}

// Threads open missing files while the profiler row is installed in the middle of the run. With
// threshold 0, every open makes a took event. Events made before the row are buffered, and the row
// flushes up to 32 and reports the rest as dropped. Events made after the row are composed
// directly, so each open must be either printed once or counted as dropped.
TEST_F(ProfilerConcurrency, EventsRacingTheInstallerRowAreFlushedOrComposedAfter)
{
    constexpr int kOpens = 150;
    InstallStartupHooks(nullptr);
    // Hooks installed without an image have no previous function, so CreateFileA is set here for
    // the opens to reach.
    startupHooks[kCreateFileAHook].previous = reinterpret_cast<void*>(&CreateFileA);
    startupProfiler.slow_io_threshold_ms.store(0);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // All threads spin until go is set, so their opens overlap.
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int i = 0; i < kOpens; ++i)
                OpenA(("none/t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
        });
    }
    go.store(true);
    // At most one open per thread is between its count and its event, so
    // more than 32 events are held when the row runs.
    while (startupProfiler.file_opens.load() < 40) {
    }
    // Runs the profiler row while the threads are still opening.
    InstallStartupProfiler(nullptr, true, 0);
    for (std::thread& thread : threads)
        thread.join();

    // Nothing may stay in the buffer after the row, even if it was added while the row ran.
    EXPECT_TRUE(BufferedEvents().empty());
    std::uint32_t flushed = 0;
    std::uint32_t dropped = 0;
    std::set<std::string> seen;
    for (const std::string& line : standin::MessageLines()) {
        // Parses "Flushing N", and M from an optional " (M" that follows. stoul stops at the first
        // non-digit, and only one flush line may appear.
        if (line.rfind("Flushing ", 0) == 0) {
            ASSERT_EQ(flushed, 0u) << "a second flush line";
            flushed = static_cast<std::uint32_t>(std::stoul(line.substr(9)));
            const std::size_t open = line.find(" (");
            if (open != std::string::npos)
                dropped = static_cast<std::uint32_t>(std::stoul(line.substr(open + 2)));
        } else if (line.rfind("Startup file open took 0 ms: none/", 0) == 0) {
            // Every path is unique per thread and index, so a second copy of the same line means
            // an event was composed twice.
            EXPECT_TRUE(seen.insert(line).second) << line;
        }
    }
    EXPECT_EQ(flushed, 32u);
    // 4 threads times 150 opens gives 600 events, printed or dropped.
    EXPECT_EQ(seen.size() + dropped, static_cast<std::size_t>(kThreads * kOpens));
    EXPECT_EQ(startupProfiler.file_opens.load(), static_cast<std::uint32_t>(kThreads * kOpens));
}

} // namespace
