// Freshcoat's GetVersionEx answers in the stand-in game, loaded the way the
// plug-in loader does: the library entry hooks the game's entries at once,
// and the game's calls made before the installer's pass (held up here by
// the loader lock, as a slow start-up of other modules would) are held and
// handed on when that pass runs.
#include "testbed/game/game_versions.h"
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/versions_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class FreshcoatVersions : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }

    // Each load uses its own copy, so its process-wide state starts fresh.
    standin_loader::LoadedModule Load(const TempDir& dir)
    {
        // copy_file throws if the copy is already there, so each TempDir can be loaded from once.
        const std::string target = dir.File("Freshcoat.asi");
        std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Freshcoat.asi", target);
        return standin_loader::LoadPlugin(target);
    }
};

// The call line of the game's i-th early call (reported build 1000 + i).
std::string EarlyLineStart(int i)
{
    return "GetVersionExA(size=148) -> 10.0.19045 platform=2 sp=0.0 suite=0x100 product=1, reported=6.2." +
           std::to_string(1000 + i) + " platform=2 sp=0.0 suite=0x0 product=0, source=RtlGetVersion";
}

TEST_F(FreshcoatVersions, EarlyCallsAreHeldUntilTheInstallerPassAndHandedOnThen)
{
    for (bool logCalls : {true, false}) {
        SCOPED_TRACE(logCalls ? "LogVersionCalls=1" : "LogVersionCalls=0");
        standin::Reset();
        standin_game::Build();
        TempDir dir;
        dir.Write("Freshcoat.ini", std::string("[Freshcoat]\nLogVersionCalls=") + (logCalls ? "1" : "0") + "\n");

        // The lock is taken before the load so the worker's install pass cannot run while the
        // early calls are made.
        standin::EnterLoaderLock();
        const standin_loader::LoadedModule module = Load(dir);
        ASSERT_NE(module.handle, nullptr);
        // Twenty early calls, each with its own build number so its line tells which call it came
        // from.
        for (int i = 0; i < 20; ++i) {
            standin::GetVersionExAnswer answer;
            answer.build = 1000 + i;
            standin::SetGetVersionExAnswer(answer);
            OSVERSIONINFOA info{};
            info.dwOSVersionInfoSize = sizeof info;
            ASSERT_EQ(standin_game::RunVersionQueryA(&info), TRUE);
            ASSERT_EQ(info.dwMajorVersion, 10u) << "answered by the entry's hook";
            ASSERT_EQ(info.dwBuildNumber, 19045u);
        }
        EXPECT_TRUE(standin::MessageLines().empty()) << "the worker waits for the loader lock";
        standin::LeaveLoaderLock();
        standin::JoinAllThreads();
        // The worker is the only thread, and it must have exited with code 0.
        ASSERT_EQ(standin::Threads().size(), 1u);
        EXPECT_EQ(standin::Threads()[0].exitCode, 0u);

        std::vector<std::string> lines;
        for (const std::string& line : standin::MessageLines())
            if (line.find("GetVersionEx") != std::string::npos)
                lines.push_back(line);
        std::vector<std::string> expected;
        // The flush and drop summaries appear only with LogVersionCalls on; with it off the held
        // call lines are still handed on.
        if (logCalls) {
            expected.push_back("Flushing 16 buffered early GetVersionEx event(s)");
            expected.push_back("Dropped 4 buffered early GetVersionEx event(s) due to queue saturation");
        }
        ASSERT_EQ(lines.size(), expected.size() + 16 + 1);
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(lines[i], expected[i]);
        for (int i = 0; i < 16; ++i) {
            const std::string& line = lines[expected.size() + i];
            const std::string start = EarlyLineStart(4 + i);
            EXPECT_EQ(line.substr(0, start.size()), start);
            // min keeps substr from throwing when a line is shorter than the expected start.
            const std::string rest = line.substr(std::min(start.size(), line.size()));
            // The tail is either the phase alone or a stack followed by the phase; 17 is the
            // length of ", phase=prelogger".
            EXPECT_TRUE(rest == ", phase=prelogger" ||
                        (rest.rfind(", stack=", 0) == 0 &&
                         rest.size() > 17 && rest.substr(rest.size() - 17) == ", phase=prelogger"))
                << line;
        }
        // The install line comes after all held lines.
        EXPECT_EQ(lines.back(), std::string("Installed GetVersionEx modernization hooks (RtlGetVersion-backed, log_calls=") +
                                    (logCalls ? "on" : "off") + ")");

        // From now on a call's line is composed only with LogVersionCalls.
        standin::ClearMessageLines();
        OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = sizeof info;
        ASSERT_EQ(standin_game::RunVersionQueryW(&info), TRUE);
        EXPECT_EQ(info.dwMajorVersion, 10u);
        // After the install pass a call writes a line only with LogVersionCalls on, whatever was
        // held before.
        EXPECT_EQ(standin::MessageLines().size(), logCalls ? 1u : 0u);
        EXPECT_EQ(standin_game::VersionQueryFaults(), 0u);
        EXPECT_FALSE(module.conventionBroken);
    }
}

// Without the loader lock the worker runs straight after the load, so no call is held.
TEST_F(FreshcoatVersions, EmptySettingsInstallBothHooksWithLoggingOff)
{
    TempDir dir;
    dir.Write("Freshcoat.ini", "");
    const standin_loader::LoadedModule module = Load(dir);
    ASSERT_NE(module.handle, nullptr);
    standin::JoinAllThreads();
    const std::vector<std::string> lines = standin::MessageLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Installed GetVersionEx modernization hooks (RtlGetVersion-backed, log_calls=off)"),
              1);
    // Searching for "GetVersionEx(" with the bracket skips the install line, which has
    // "GetVersionEx modernization".
    for (const std::string& line : lines)
        EXPECT_EQ(line.find("GetVersionEx("), std::string::npos) << line;

    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // The hook still answers 10.0.19045 with logging off.
    ASSERT_EQ(standin_game::RunVersionQueryA(&info), TRUE);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwBuildNumber, 19045u);
    EXPECT_EQ(standin::MessageLines().size(), lines.size()) << "no line with LogVersionCalls off";
    EXPECT_EQ(standin_game::VersionQueryFaults(), 0u);
}

} // namespace
