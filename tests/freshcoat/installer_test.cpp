// The library entry, the worker thread and the installer's step order.
#include "freshcoat/core/installer.h"
#include "freshcoat/core/startup_state.h"
#include "freshcoat/input/input_switches.h"
#include "freshcoat/platform/platform_switches.h"
#include "freshcoat/platform/timer_switches.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

// Declared here so the tests can call the library entry directly.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

namespace {

// The same base as the module registered in SetUp, so the installer finds Freshcoat.ini in the
// temp dir next to Freshcoat.asi.
HMODULE const kFreshcoat = reinterpret_cast<HMODULE>(0x10000000);

// Sets bit n for each step number; for example {1, 2} gives 0b110 = 6. Step numbers must stay
// below 32.
std::uint32_t Steps(std::initializer_list<int> numbers)
{
    std::uint32_t mask = 0;
    for (int n : numbers)
        mask |= std::uint32_t{1} << n;
    return mask;
}

// Inclusive range: (1, 15) sets bits 1 through 15, giving 0xFFFE.
std::uint32_t StepRange(int first, int last)
{
    std::uint32_t mask = 0;
    for (int n = first; n <= last; ++n)
        mask |= std::uint32_t{1} << n;
    return mask;
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        standin::RegisterModule(kFreshcoat, dir.File("Freshcoat.asi"), 0x10000000, 0x10001000,
                                nullptr);
        // The step table is saved after the reset, because some tests replace its gates and
        // actions; TearDown puts it back.
        ResetInstallerProgress();
        saved_ = InstallerSteps();
    }
    void TearDown() override
    {
        InstallerSteps() = saved_;
        standin::UnregisterModule(kFreshcoat);
    }

    TempDir dir;

private:
    // One entry per table step from kFirstTableStep to kLastStep.
    std::array<InstallerStep, kLastStep - kFirstTableStep + 1> saved_{};
};

TEST_F(InstallerTest, TableHoldsSteps3To25InOrder)
{
    // Table numbers must run consecutively from kFirstTableStep with no gap, ending exactly at
    // kLastStep.
    int expected = kFirstTableStep;
    for (const InstallerStep& step : InstallerSteps())
        EXPECT_EQ(step.number, expected++);
    EXPECT_EQ(expected, kLastStep + 1);
}

TEST_F(InstallerTest, DefaultsRunTheDocumentedSteps)
{
    // Steps 1 and 2 are not in the table but are still expected as started.
    RunInstaller(kFreshcoat); // no Freshcoat.ini at all
    const std::uint32_t always = Steps({1, 2, 3, 7, 8, 9, 10, 12, 13});
    // These steps are gated but on by default; 22, 24 and 25 are gated and off by default.
    const std::uint32_t gatedOn = Steps({4, 5, 6, 11, 23}) | StepRange(14, 21);
    EXPECT_EQ(InstallerStepsStarted(), always | gatedOn);
    EXPECT_EQ(InstallerStepsStarted() & Steps({22, 24, 25}), 0u);
}

TEST_F(InstallerTest, EachGateFollowsItsKey)
{
    dir.Write("Freshcoat.ini",
              "[Freshcoat]\nEnableGetTickCountHook=1\nEnableSleepSpinFix=1\n"
              "EnableFpuPrecisionHook=1\nEnableDpiAwareness=0\nEnableTimerResolution=0\n"
              "EnableAudioModernization=0\nEnableCrashDumps=0\n");
    RunInstaller(kFreshcoat);
    const std::uint32_t started = InstallerStepsStarted();
    EXPECT_EQ(started & Steps({22, 24, 25}), Steps({22, 24, 25}));
    // Keys not named in the file keep their defaults, so 6, 14, 16 and 17 still run.
    EXPECT_EQ(started & Steps({4, 5, 11, 15, 21, 23}), 0u);
    EXPECT_EQ(started & Steps({6, 14, 16, 17}), Steps({6, 14, 16, 17}));
}

// Each key switched alone, against the defaults: exactly the rows it gates
// change.
TEST_F(InstallerTest, EachKeyAloneSwitchesExactlyItsRows)
{
    struct Case {
        const char* line;
        std::uint32_t rows;
    };
    const Case cases[] = {
        {"EnableDpiAwareness=0", Steps({4})},
        {"EnableTimerResolution=0", Steps({5, 21})},
        {"DisablePowerThrottling=0", Steps({6})},
        {"EnableCrashDumps=0", Steps({11, 23})},
        {"EnableAffinityModernization=0", Steps({14})},
        {"EnableAudioModernization=0", Steps({15})},
        {"EnableFrameLimiterPatch=0", Steps({16})},
        {"EnableD3D9Probe=0", Steps({17})},
        {"EnableRawMouseInput=0", Steps({18})},
        {"EnableCursorClipModernization=0", Steps({19})},
        {"EnableMouseSpiGuard=0", Steps({20})},
        {"EnableGetTickCountHook=1", Steps({22})},
        {"EnableSleepSpinFix=1", Steps({24})},
        {"EnableFpuPrecisionHook=1", Steps({25})},
    };
    RunInstaller(kFreshcoat);
    // XOR against the default mask leaves just the rows that changed: EnableTimerResolution=0
    // clears 5 and 21, which gives bits 5 and 21.
    const std::uint32_t defaults = InstallerStepsStarted();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Clears the previous run's record so each case is compared against the defaults alone.
        ResetInstallerProgress();
        dir.Write("Freshcoat.ini", std::string("[Freshcoat]\n") + c.line + "\n");
        RunInstaller(kFreshcoat);
        EXPECT_EQ(InstallerStepsStarted() ^ defaults, c.rows);
    }
}

TEST_F(InstallerTest, NullHostImageStopsAfterTheSettings)
{
    standin::SetHostImage(nullptr);
    // With no host image, the thread returns 0 after reading the settings, and only steps 1 and 2
    // are recorded.
    EXPECT_EQ(InstallerThread(kFreshcoat), 0u);
    EXPECT_EQ(InstallerStepsStarted(), Steps({1, 2}));
}

TEST_F(InstallerTest, AnExceptionEndsTheInstallerAtItsStep)
{
    // Static so the captureless lambdas, which must convert to plain function pointers, can reach
    // it.
    static std::vector<int> ran;
    ran.clear();
    for (InstallerStep& step : InstallerSteps()) {
        // A null gate lets the step run, and the empty action makes every table step a no-op, so
        // steps 3 to 15 are recorded as started.
        step.gate = nullptr;
        step.action = [](InstallContext&) {};
    }
    InstallerSteps()[14 - kFirstTableStep].action = [](InstallContext&) { ran.push_back(14); };
    // The throw at step 15 makes the thread return 1. Step 16 never runs, and the started mask
    // ends at bit 15.
    InstallerSteps()[15 - kFirstTableStep].action = [](InstallContext&) { throw std::bad_alloc(); };
    InstallerSteps()[16 - kFirstTableStep].action = [](InstallContext&) { ran.push_back(16); };

    EXPECT_EQ(InstallerThread(kFreshcoat), 1u);
    EXPECT_EQ(ran, std::vector<int>{14});
    EXPECT_EQ(InstallerStepsStarted(), StepRange(1, 15));
}

TEST_F(InstallerTest, CapturesTheTimeBaseAndPublishesSwitches)
{
    standin::SetPerformanceFrequency(3579545);
    standin::SetPerformanceCounter(0x123456789ull);
    // The main thread id becomes the spin fix's thread id, and the motion accumulators are set
    // non-zero so the test shows the installer zeroes them.
    mainThreadId.store(4242);
    motionAccumulatorX.store(17);
    motionAccumulatorY.store(-3);
    dir.Write("Freshcoat.ini",
              "[Freshcoat]\nEnableRawMouseInput=0\nLogPlatformModernization=1\n"
              "EnableSleepSpinFix=1\nLogTimerCalls=1\nLogInputHooks=1\nEnableMouseSpiGuard=0\n");
    RunInstaller(kFreshcoat);

    EXPECT_EQ(InstallTimeBase.qpcFrequency.load(), 3579545u);
    EXPECT_EQ(InstallTimeBase.qpcAtInstall.load(), 0x123456789ull);
    EXPECT_TRUE(platformLogEnabled.load());
    EXPECT_EQ(spinFixThreadId.load(), 4242u);
    EXPECT_TRUE(spinFixEnabled.load());
    EXPECT_TRUE(timerLogEnabled.load());
    EXPECT_FALSE(rawInputSwitch.load());
    EXPECT_EQ(motionAccumulatorX.load(), 0);
    EXPECT_EQ(motionAccumulatorY.load(), 0);
    EXPECT_TRUE(inputLogSwitch.load());
    // The clip key is not named in the file, so its default leaves the switch on.
    EXPECT_TRUE(clipSwitch.load());
    EXPECT_FALSE(guardSwitch.load());
}

TEST_F(InstallerTest, FailingPerformanceCounterLeavesTheTimeBaseZero)
{
    // Zeroed first so values left by another test cannot satisfy the checks.
    InstallTimeBase.qpcFrequency.store(0);
    InstallTimeBase.qpcAtInstall.store(0);
    standin::FailPerformanceCounter(true);
    RunInstaller(kFreshcoat);
    EXPECT_EQ(InstallTimeBase.qpcFrequency.load(), 0u);
    EXPECT_EQ(InstallTimeBase.qpcAtInstall.load(), 0u);
    // The failing counter leaves the time base zero but does not stop later steps.
    EXPECT_EQ(InstallerStepsStarted() & Steps({7, 8}), Steps({7, 8})) << "later steps still run";
}

TEST_F(InstallerTest, EntryIgnoresEverythingButProcessAttach)
{
    mainThreadId.store(77);
    // Only process attach does any work: these reasons return TRUE, start no thread, disable
    // nothing and keep mainThreadId at 77.
    for (DWORD reason : {DWORD{DLL_THREAD_ATTACH}, DWORD{DLL_THREAD_DETACH},
                         DWORD{DLL_PROCESS_DETACH}}) {
        EXPECT_EQ(DllMain(kFreshcoat, reason, nullptr), TRUE) << reason;
    }
    // Joining first makes sure any thread that had been started would show up in the checks.
    standin::JoinAllThreads();
    EXPECT_EQ(mainThreadId.load(), 77u);
    EXPECT_TRUE(standin::Threads().empty());
    EXPECT_TRUE(standin::DisabledThreadLibraryCalls().empty());
    EXPECT_EQ(InstallerStepsStarted(), 0u);
}

TEST_F(InstallerTest, ProcessAttachRecordsTheThreadAndStartsTheWorker)
{
    // Attach records the calling thread's id and disables thread notifications for this module. It
    // then starts one worker, which has a different id, exits with 0 and has its handle closed.
    EXPECT_EQ(DllMain(kFreshcoat, DLL_PROCESS_ATTACH, nullptr), TRUE);
    EXPECT_EQ(mainThreadId.load(), GetCurrentThreadId());
    EXPECT_EQ(standin::DisabledThreadLibraryCalls(), std::vector<HMODULE>{kFreshcoat});

    standin::JoinAllThreads();
    const auto threads = standin::Threads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_TRUE(threads[0].handleClosed);
    EXPECT_TRUE(threads[0].finished);
    EXPECT_EQ(threads[0].exitCode, 0u);
    EXPECT_NE(threads[0].id, mainThreadId.load());
    EXPECT_EQ(InstallerStepsStarted() & Steps({1, 13}), Steps({1, 13}));
}

TEST_F(InstallerTest, NoWorkerThreadMeansNothingIsInstalled)
{
    // Even when CreateThread fails, attach still returns TRUE and records the thread id, but no
    // step runs.
    standin::FailNextCreateThread();
    EXPECT_EQ(DllMain(kFreshcoat, DLL_PROCESS_ATTACH, nullptr), TRUE);
    standin::JoinAllThreads();
    EXPECT_EQ(InstallerStepsStarted(), 0u);
    EXPECT_EQ(mainThreadId.load(), GetCurrentThreadId());
}

} // namespace
