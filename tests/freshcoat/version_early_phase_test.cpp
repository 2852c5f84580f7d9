// The two hooking passes of the GetVersionEx entries and the early phase:
// lines of calls answered before the installer's pass are held, and the
// pass hands them on, whatever LogVersionCalls says, once it has hooked
// what the library entry could not.
#include "version_test_support.h"

#include "freshcoat/core/import_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace version_test;

std::uintptr_t Entry(const char* function)
{
    return standin_game::ImportEntryAddress("KERNEL32.dll", function);
}

std::uintptr_t EntryValue(const char* function)
{
    // The pointer the entry holds right now. It equals a hook's address only once that entry has
    // been rewritten.
    return standin_game::ReadDword(Entry(function));
}

std::uintptr_t Original(const char* function)
{
    // What the entry held before any pass touched it. A previous-pointer slot must end up equal to
    // this, not to a hook.
    return standin_game::OriginalImportTarget("KERNEL32.dll", function);
}

std::uintptr_t Address(const void* function)
{
    return reinterpret_cast<std::uintptr_t>(function);
}

std::uintptr_t Slot(void* const& slot)
{
    // Acquire load, pairing with the release stores that StartOver and the tests use on the
    // previous-pointer slots.
    return reinterpret_cast<std::uintptr_t>(__atomic_load_n(&slot, __ATOMIC_ACQUIRE));
}

// Twenty early calls, each reported with its own build number so the lines
// that survive can be told apart.
void TwentyEarlyCalls()
{
    // Builds 1000 to 1019 go in order. A buffer that holds 16 drops the oldest four (1000 to
    // 1003), so the survivors are 1004 to 1019.
    for (DWORD i = 0; i < 20; ++i) {
        standin::GetVersionExAnswer answer;
        answer.build = 1000 + i;
        standin::SetGetVersionExAnswer(answer);
        OSVERSIONINFOA info{};
        info.dwOSVersionInfoSize = sizeof info;
        // A fatal assertion here ends only this helper, not the calling test; the test's later
        // expectations still run.
        ASSERT_EQ(standin_game::RunVersionQueryA(&info), TRUE);
    }
}

std::string EarlyLineStart(DWORD build)
{
    // The expected start of each held A line: the real answer, then the reported one, with only
    // the build varying. size=148 is sizeof(OSVERSIONINFOA), as TwentyEarlyCalls sets it.
    return "GetVersionExA(size=148) -> 10.0.19045 platform=2 sp=0.0 suite=0x100 product=1, reported=6.2." +
           std::to_string(build) + " platform=2 sp=0.0 suite=0x0 product=0, source=RtlGetVersion";
}

class VersionEarlyPhase : public ::testing::Test {
protected:
    // Each test begins from a fresh process's version state.
    void SetUp() override { StartOver(); }
    // Checked after every test, so no case may leave a fault counted by the version query.
    void TearDown() override { EXPECT_EQ(standin_game::VersionQueryFaults(), 0u); }
};

TEST_F(VersionEarlyPhase, EntryPassHooksBothEntriesSilently)
{
    HookVersionEntriesEarly(standin_game::Image());
    EXPECT_TRUE(versionHookInstalledA.load());
    EXPECT_TRUE(versionHookInstalledW.load());
    EXPECT_EQ(EntryValue("GetVersionExA"), Address(reinterpret_cast<const void*>(&GetVersionExAHook)));
    EXPECT_EQ(EntryValue("GetVersionExW"), Address(reinterpret_cast<const void*>(&GetVersionExWHook)));
    EXPECT_EQ(Slot(previousGetVersionExA), Original("GetVersionExA"));
    EXPECT_EQ(Slot(previousGetVersionExW), Original("GetVersionExW"));
    // The entry pass writes no message line of its own, even though it hooked both entries.
    EXPECT_TRUE(standin::MessageLines().empty());
}

TEST_F(VersionEarlyPhase, TwentyEarlyCallsKeepTheLastSixteenUntilTheInstallerPass)
{
    // Both settings are run to show the held lines are flushed whatever LogVersionCalls says.
    for (bool logCalls : {true, false}) {
        SCOPED_TRACE(logCalls ? "LogVersionCalls=1" : "LogVersionCalls=0");
        // Reset inside the loop, because the first iteration's installer pass ends the early
        // phase.
        StartOver();
        HookVersionEntriesEarly(standin_game::Image());
        TwentyEarlyCalls();
        EXPECT_TRUE(standin::MessageLines().empty()) << "held, not composed";
        // Count and dropped are read under the buffer's own lock, so they are seen together.
        AcquireSRWLockExclusive(&earlyEventBuffer.lock);
        const std::size_t held = earlyEventBuffer.count;
        const std::uint32_t dropped = earlyEventBuffer.dropped;
        ReleaseSRWLockExclusive(&earlyEventBuffer.lock);
        // 20 calls into 16 slots: 16 held, 4 dropped.
        EXPECT_EQ(held, 16u);
        EXPECT_EQ(dropped, 4u);

        ASSERT_TRUE(InstallVersionHooks(standin_game::Image(), logCalls));
        std::vector<std::string> expected;
        if (logCalls) {
            expected.push_back("Flushing 16 buffered early GetVersionEx event(s)");
            expected.push_back("Dropped 4 buffered early GetVersionEx event(s) due to queue saturation");
        }
        const std::vector<std::string> lines = standin::MessageLines();
        // Header lines, then 16 flushed lines, then the install line. That is 2 + 16 + 1 = 19 with
        // logging, and 0 + 16 + 1 = 17 without.
        ASSERT_EQ(lines.size(), expected.size() + 16 + 1);
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(lines[i], expected[i]);
        for (DWORD i = 0; i < 16; ++i) {
            const std::string& line = lines[expected.size() + i];
            std::string rest;
            EXPECT_EQ(WithoutStack(line, &rest), EarlyLineStart(1004 + i)) << "the oldest four dropped";
            const std::string mark = ", phase=prelogger";
            ASSERT_GE(rest.size(), mark.size());
            EXPECT_EQ(rest.substr(rest.size() - mark.size()), mark) << "appended to the complete line";
            // After the start, a line carries either the mark alone or stack text that ends in the
            // mark.
            EXPECT_TRUE(rest == mark || rest.rfind(", stack=", 0) == 0) << rest;
        }
        EXPECT_EQ(lines.back(), std::string("Installed GetVersionEx modernization hooks (RtlGetVersion-backed, log_calls=") +
                                    (logCalls ? "on" : "off") + ")");
        // The flush leaves nothing held.
        EXPECT_EQ(BufferedLineCount(), 0u);

        // Afterwards nothing is held; a line exists only with LogVersionCalls.
        standin::ClearMessageLines();
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        // Once the phase is over, a call is never buffered. Its line is composed at once, and only
        // when logging is on.
        ASSERT_EQ(standin_game::RunVersionQueryW(&info), TRUE);
        EXPECT_EQ(BufferedLineCount(), 0u);
        EXPECT_EQ(CallLines().size(), logCalls ? 1u : 0u);
    }
}

TEST_F(VersionEarlyPhase, InstallerPassHooksWhatTheEntryFailedAndLeavesTheRest)
{
    standin::FailNextVirtualProtect(1);   // the entry's GetVersionExA hook
    HookVersionEntriesEarly(standin_game::Image());
    ASSERT_FALSE(versionHookInstalledA.load());
    ASSERT_TRUE(versionHookInstalledW.load());
    EXPECT_EQ(EntryValue("GetVersionExA"), Original("GetVersionExA"));
    // A failed hook leaves the previous slot null, so the installer pass can tell the A entry
    // still needs hooking.
    EXPECT_EQ(Slot(previousGetVersionExA), 0u);

    // Cleared so that VirtualProtectCalls below lists only the installer pass's protection
    // changes.
    standin::ClearMemoryRecords();
    EXPECT_TRUE(InstallVersionHooks(standin_game::Image(), false));
    EXPECT_TRUE(versionHookInstalledA.load());
    EXPECT_EQ(EntryValue("GetVersionExA"), Address(reinterpret_cast<const void*>(&GetVersionExAHook)));
    EXPECT_EQ(Slot(previousGetVersionExA), Original("GetVersionExA"));
    EXPECT_EQ(EntryValue("GetVersionExW"), Address(reinterpret_cast<const void*>(&GetVersionExWHook)));
    EXPECT_EQ(Slot(previousGetVersionExW), Original("GetVersionExW")) << "kept, not the hook itself";

    // Only the GetVersionExA entry was written: one protection change and
    // its restoration.
    std::size_t writes = 0;
    for (const standin::VirtualProtectCall& call : standin::VirtualProtectCalls()) {
        EXPECT_EQ(call.address, Entry("GetVersionExA"));
        // Only the change to PAGE_READWRITE counts as a write. The other recorded call on that
        // address restores the protection.
        writes += call.newProtect == PAGE_READWRITE ? 1 : 0;
    }
    EXPECT_EQ(writes, 1u);
    EXPECT_EQ(standin::MessageLines(),
              std::vector<std::string>{"Installed GetVersionEx modernization hooks (RtlGetVersion-backed, log_calls=off)"});
}

TEST_F(VersionEarlyPhase, APreviousPointerAlreadyStoredIsNotOverwritten)
{
    static const auto kOther = +[](LPOSVERSIONINFOA) -> BOOL __attribute__((stdcall)) { return FALSE; };
    __atomic_store_n(&previousGetVersionExA, reinterpret_cast<void*>(kOther), __ATOMIC_RELEASE);
    HookVersionEntriesEarly(standin_game::Image());
    EXPECT_TRUE(versionHookInstalledA.load());
    EXPECT_EQ(EntryValue("GetVersionExA"), Address(reinterpret_cast<const void*>(&GetVersionExAHook)));
    // The preset previous pointer stays, although the entry itself is still rewritten to the hook.
    EXPECT_EQ(Slot(previousGetVersionExA), Address(reinterpret_cast<const void*>(kOther)));
}

TEST_F(VersionEarlyPhase, PassWithoutHooksEndsThePhaseAndFlushesButReportsFailure)
{
    // Both cases omit kernel32 from the image. The second also hands the installer a null image.
    struct Case {
        const char* name;
        bool nullImage;
    } cases[] = {{"NoKernel32Descriptor", false}, {"NoHostImage", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        standin_game::ImageOptions options;
        options.omittedDlls = {"kernel32.dll"};
        standin_game::Build(options);
        HookVersionEntriesEarly(standin_game::Image());
        EXPECT_FALSE(versionHookInstalledA.load());
        // A call line held from a hook the game reached some other way.
        OSVERSIONINFOA info{};
        info.dwOSVersionInfoSize = sizeof info;
        // Pointing the previous slot at the real GetVersionExA lets the hook forward while the
        // phase is open, so its line is held. The slot is cleared again afterwards, so the
        // installer finds nothing stored.
        __atomic_store_n(&previousGetVersionExA, reinterpret_cast<void*>(&GetVersionExA), __ATOMIC_RELEASE);
        ASSERT_EQ(GetVersionExAHook(&info), TRUE);
        __atomic_store_n(&previousGetVersionExA, nullptr, __ATOMIC_RELEASE);

        // Finding no entry to hook makes the pass report failure, but it still ends the phase and
        // flushes.
        EXPECT_FALSE(InstallVersionHooks(c.nullImage ? nullptr : standin_game::Image(), true));
        EXPECT_TRUE(earlyPhaseOver.load());
        EXPECT_FALSE(versionHookInstalledA.load());
        EXPECT_FALSE(versionHookInstalledW.load());
        const std::vector<std::string> lines = standin::MessageLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Flushing 1 buffered early GetVersionEx event(s)");
        EXPECT_NE(lines[1].find(", phase=prelogger"), std::string::npos);
        EXPECT_EQ(BufferedLineCount(), 0u);
    }
}

// Game threads keep asking while the installer's pass runs: each call's line
// is either among the flushed ones or composed after the flush; none is
// left in the buffer, and none is lost.
TEST_F(VersionEarlyPhase, CallsDuringThePassAreFlushedOrComposedAfter)
{
    HookVersionEntriesEarly(standin_game::Image());
    constexpr int kThreads = 4;
    std::atomic<bool> stop{false};
    // Per-thread counts of calls that returned TRUE; only those are expected to leave a line.
    std::atomic<int> calls[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half of them through the game's routine, half straight through
            // the import entry, so calls really overlap.
            using Function = BOOL(__attribute__((stdcall)) *)(LPOSVERSIONINFOA);
            // Read once after the entry pass, so the odd threads call GetVersionExAHook directly
            // even while the installer pass runs.
            const auto entry = reinterpret_cast<Function>(EntryValue("GetVersionExA"));
            while (!stop.load()) {
                OSVERSIONINFOA info{};
                info.dwOSVersionInfoSize = sizeof info;
                const BOOL result = t % 2 == 0 ? standin_game::RunVersionQueryA(&info) : entry(&info);
                if (result == TRUE)
                    calls[t].fetch_add(1);
            }
        });
    }
    auto waitForEachToReach = [&](int count) {
        for (int t = 0; t < kThreads; ++t)
            while (calls[t].load() < count)
                std::this_thread::yield();
    };
    // Every thread has made three calls before the pass, so some lines are held when it flushes.
    waitForEachToReach(3);
    ASSERT_TRUE(InstallVersionHooks(standin_game::Image(), true));
    int atFlush = 0;
    for (const std::atomic<int>& count : calls)
        atFlush += count.load();
    // Each thread must pass the per-thread average at flush time by three, so calls after the
    // flush surely exist. For example, 40 calls at flush means each thread reaches 13.
    waitForEachToReach(atFlush / kThreads + 3);
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();

    int total = 0;
    for (const std::atomic<int>& count : calls)
        total += count.load();
    std::uint32_t flushed = 0;
    std::uint32_t dropped = 0;
    std::uint32_t early = 0;
    std::uint32_t after = 0;
    for (const std::string& line : standin::MessageLines()) {
        unsigned value = 0;
        if (std::sscanf(line.c_str(), "Flushing %u buffered", &value) == 1)
            flushed = value;
        else if (std::sscanf(line.c_str(), "Dropped %u buffered", &value) == 1)
            dropped = value;
        else if (IsCallLine(line))
            (line.find(", phase=prelogger") != std::string::npos ? early : after) += 1;
    }
    // Every line marked as prelogger came from the flush, and the flush holds at most 16.
    EXPECT_EQ(early, flushed);
    EXPECT_LE(flushed, 16u);
    EXPECT_GT(flushed, 0u);
    EXPECT_GT(after, 0u);
    // Each successful call is a flushed line, a dropped one or a line composed after the phase.
    // For example, 16 + 9 + 30 must equal 55 calls.
    EXPECT_EQ(static_cast<int>(flushed + dropped + after), total) << "every call is accounted for";
    EXPECT_EQ(BufferedLineCount(), 0u);
    AcquireSRWLockExclusive(&earlyEventBuffer.lock);
    const std::uint32_t droppedLeft = earlyEventBuffer.dropped;
    ReleaseSRWLockExclusive(&earlyEventBuffer.lock);
    // The flush also resets the dropped counter.
    EXPECT_EQ(droppedLeft, 0u);
}

} // namespace
