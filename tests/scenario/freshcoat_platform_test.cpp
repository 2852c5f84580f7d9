// Freshcoat's platform and timing features in the stand-in game, loaded the
// way the plug-in loader does: what its defaults apply to the process and
// leave alone, and the optional timer hooks and precision step once its
// settings turn them on.
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/affinity_control.h"
#include "testbed/win/process_settings_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/module_of_address.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x87_control_word.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using standin_game::ImportEntryAddress;
using standin_game::OriginalImportTarget;
using standin_game::ReadDword;

// x87 control word fields.
constexpr std::uint16_t kPrecisionBits = 0x0300;
constexpr std::uint16_t kPrecision53 = 0x0200;
constexpr std::uint16_t kPrecision64 = 0x0300;
constexpr std::uint16_t kRoundingBits = 0x0C00;
constexpr std::uint16_t kRoundTowardZero = 0x0C00;

std::uint64_t Counter()
{
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    return static_cast<std::uint64_t>(value.QuadPart);
}

std::size_t Count(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

template <typename Function>
Function Entry(const char* dll, const char* function)
{
    return reinterpret_cast<Function>(static_cast<std::uintptr_t>(ReadDword(ImportEntryAddress(dll, function))));
}

using TickCountRoutine = DWORD(WINAPI*)();
using SleepRoutine = void(WINAPI*)(DWORD);
using PeriodRoutine = MMRESULT(WINAPI*)(UINT);

class FreshcoatPlatform : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }

    // Loads Freshcoat beside `settings` (written as they stand, an empty
    // file too) with the loading thread's x87 word at 64-bit precision and
    // rounding toward zero, so a precision step shows and must keep the
    // rounding; gives back the word the installer left on this thread, and
    // puts the thread's own word back.
    std::uint16_t Load(const std::string& settings)
    {
        const std::string module = dir.File("Freshcoat.asi");
        std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Freshcoat.asi", module);
        dir.Write("Freshcoat.ini", settings);
        const std::uint16_t original = ControlWord();
        wordAtLoad = static_cast<std::uint16_t>((original & ~(kPrecisionBits | kRoundingBits)) | kPrecision64 |
                                                kRoundTowardZero);
        LoadControlWord(wordAtLoad);
        loaded = standin_loader::LoadPlugin(module);
        if (loaded.handle != nullptr) standin::JoinAllThreads();
        const std::uint16_t word = ControlWord();
        LoadControlWord(original);
        return word;
    }

    void ExpectInstallerFinished()
    {
        ASSERT_NE(loaded.handle, nullptr);
        ASSERT_EQ(standin::Threads().size(), 1u);
        EXPECT_EQ(standin::Threads()[0].exitCode, 0u);
    }

    bool InFreshcoat(std::uintptr_t address) const { return AddressInModule(address, loaded.handle); }

    void TearDown() override { EXPECT_EQ(standin_game::CallerFaults(), 0u); }

    TempDir dir;
    standin_loader::LoadedModule loaded{};
    std::uint16_t wordAtLoad = 0;
};

TEST_F(FreshcoatPlatform, DefaultsSetTheProcessUpAndLeaveTheTimersAndPrecisionAlone)
{
    const std::uint16_t word = Load("");
    ExpectInstallerFinished();
    EXPECT_EQ(word, wordAtLoad) << "the precision step is off by default";

    const auto dpi = standin::DpiAwarenessCalls();
    ASSERT_EQ(dpi.size(), 1u) << "the per-monitor context is taken at once; no fallback";
    EXPECT_EQ(dpi[0].function, standin::DpiFunction::SetProcessDpiAwarenessContext);
    EXPECT_EQ(dpi[0].context, -4);
    EXPECT_EQ(dpi[0].result, TRUE);
    EXPECT_EQ(standin::ProcessDpiAwareness(), -4);

    const auto throttling = standin::ProcessInformationCalls();
    ASSERT_EQ(throttling.size(), 1u);
    EXPECT_EQ(throttling[0].informationClass, 4);
    EXPECT_EQ(throttling[0].size, 12u);
    EXPECT_EQ(throttling[0].bytes, (std::vector<std::uint8_t>{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(throttling[0].result, TRUE);

    // Freshcoat's own request, and nothing else so far.
    auto periods = standin::TimerPeriodCalls();
    ASSERT_EQ(periods.size(), 1u);
    EXPECT_TRUE(periods[0].begin);
    EXPECT_EQ(periods[0].period, 1u);
    EXPECT_EQ(periods[0].result, static_cast<MMRESULT>(TIMERR_NOERROR));

    const auto lines = standin::MessageLines();
    for (const char* line : {"Requested 1 ms timer resolution", "Patched WINMM.dll!timeBeginPeriod",
                             "Patched WINMM.dll!timeEndPeriod",
                             "Installed GetVersionEx modernization hooks (RtlGetVersion-backed, log_calls=off)"})
        EXPECT_EQ(Count(lines, line), 1u) << line;

    // The game's own period calls go through Freshcoat: it cannot end the
    // 1 ms period, any other reaches the system.
    const auto end = Entry<PeriodRoutine>("WINMM.dll", "timeEndPeriod");
    EXPECT_TRUE(InFreshcoat(reinterpret_cast<std::uintptr_t>(end)));
    EXPECT_EQ(end(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    EXPECT_EQ(standin::TimerPeriodCalls().size(), 1u) << "timeEndPeriod(1) never reached the system";
    EXPECT_EQ(end(2), static_cast<MMRESULT>(TIMERR_NOERROR));
    periods = standin::TimerPeriodCalls();
    ASSERT_EQ(periods.size(), 2u);
    EXPECT_FALSE(periods[1].begin);
    EXPECT_EQ(periods[1].period, 2u);

    for (const char* function : {"GetTickCount", "Sleep"})
        EXPECT_EQ(ReadDword(ImportEntryAddress("kernel32.dll", function)), OriginalImportTarget("kernel32.dll", function))
            << function << " stays the system's";

    // The game asks for the first processor alone and gets all eight.
    EXPECT_EQ(standin_game::RunAffinityRequest(), TRUE);
    const auto affinity = standin::SetAffinityCalls();
    ASSERT_EQ(affinity.size(), 1u);
    EXPECT_EQ(affinity[0].mask, DWORD_PTR{0xFF});
    EXPECT_EQ(affinity[0].result, TRUE);
    EXPECT_EQ(standin::ProcessAffinityMask(), DWORD_PTR{0xFF});
}

TEST_F(FreshcoatPlatform, TurnedOnTimerHooksAnswerFromTheTimeBaseAndSpinShortMainThreadSleeps)
{
    const std::uint64_t counterAtLoad = Counter();
    const std::uint16_t word = Load(
        "[Freshcoat]\n"
        "EnableGetTickCountHook=1\n"
        "EnableSleepSpinFix=1\n"
        "EnableFpuPrecisionHook=1\n"
        "PrecisionMode=double\n");
    ExpectInstallerFinished();

    // Set from the installer thread on this one, the thread that loaded
    // Freshcoat: 53 bits, the rounding toward zero kept.
    EXPECT_EQ(word, (wordAtLoad & ~kPrecisionBits) | kPrecision53);
    EXPECT_EQ(Count(standin::MessageLines(),
                    "Applied main-thread FPU precision mode: double53 (startup only; game code may override it later)"),
              1u);

    // The simulated clock stood still while Freshcoat loaded, so its time
    // base is this counter value.
    ASSERT_EQ(Counter(), counterAtLoad);
    const auto tickCount = Entry<TickCountRoutine>("kernel32.dll", "GetTickCount");
    EXPECT_TRUE(InFreshcoat(reinterpret_cast<std::uintptr_t>(tickCount)));
    standin::AdvanceClockMicroseconds(2'500'000);
    EXPECT_EQ(tickCount(), 2500u);
    EXPECT_GT(GetTickCount(), 100'000u) << "the system's own count runs from its start";

    // Short sleeps on this thread spin on the counter; every other sleep is
    // the system's.
    const auto sleep = Entry<SleepRoutine>("kernel32.dll", "Sleep");
    standin::SetCounterStepPerRead(100);
    const std::size_t systemSleeps = standin::SleepCalls().size();
    const std::uint64_t before = Counter();
    sleep(3);
    EXPECT_GE(Counter() - before, 30'000u) << "3 ms at 10,000,000 counts per second";
    EXPECT_EQ(standin::SleepCalls().size(), systemSleeps) << "no system Sleep for a short main-thread sleep";

    sleep(5);
    sleep(0);
    std::thread([&] { sleep(2); }).join();
    const auto sleeps = standin::SleepCalls();
    ASSERT_EQ(sleeps.size(), systemSleeps + 3);
    EXPECT_EQ(std::vector<DWORD>(sleeps.end() - 3, sleeps.end()), (std::vector<DWORD>{5, 0, 2}));
}

} // namespace
