// Freshcoat's start-up profiler and crash handling in the stand-in game,
// loaded the way the plug-in loader does with an empty Freshcoat.ini: the
// game's start-up runs while the worker still waits for the loader lock,
// its detail events are flushed when the installer configures the
// profiler, the window the game creates afterwards closes the start-up
// with its summary, and a crash in the game's code leaves Freshcoat.dmp
// beside the module before the game's own filter runs.
#include "testbed/game/game_startup.h"
#include "testbed/game/game_versions.h"
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/crash_reports_control.h"
#include "testbed/win/exceptions_and_dialogs_control.h"
#include "testbed/win/file_handles_control.h"
#include "testbed/win/libraries_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/module_of_address.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using standin_game::StartupCall;

std::string GameStack(const std::vector<std::uint32_t>& frames)
{
    std::string text;
    for (const std::uint32_t offset : frames) {
        char frame[32];
        std::snprintf(frame, sizeof frame, "Corvelle.exe+0x%x", offset);
        text += (text.empty() ? ", stack=" : " <- ") + std::string(frame);
    }
    return text;
}

std::string Escaped(const std::string& text)
{
    return std::regex_replace(text, std::regex("[.+()\\\\]"), "\\$&");
}

// What an empty Freshcoat.ini has the installer compose in this game
// whatever the Log keys say, besides the profiler's and the crash lines
// checked one by one: hook and patch outcomes, the install summaries, the
// platform result lines, and the GetVersionEx calls answered before the
// installer's version pass. Any other line fails the scenario.
struct LineKind {
    const char* name;
    std::regex pattern;
};
const std::vector<LineKind>& KeyIndependentKinds()
{
    static const std::vector<LineKind> kinds = {
        {"import hook outcome", std::regex("(Patched|Failed to patch) [A-Za-z0-9_.]+![^ ]+")},
        {"direct audio patch outcome",
         std::regex("(Patched|Failed to patch) direct audio init call [A-Za-z]+ at Corvelle\\.exe\\+0x[0-9a-f]+")},
        {"frame limiter patch", std::regex("Patched frame limiter to [0-9]+ Hz \\([0-9]+ us/frame\\)")},
        {"version hooks summary", std::regex("Installed GetVersionEx modernization hooks \\(.+\\)")},
        {"audio install summaries", std::regex("Installed (direct Corvelle audio init patch|FMOD import hooks) \\(.+\\)")},
        {"frame pacing install summaries",
         std::regex("Installed hybrid frame pacing with spin threshold [0-9]+ us|"
                    "Enabled frame pacing stats every [0-9]+ frames, late threshold [0-9]+ us|"
                    "Enabled background frame limit: [0-9]+ Hz \\([0-9]+ us/frame\\)")},
        {"render install outcome", std::regex("Enabled render lost-device throttle: sleep_ms=[0-9]+")},
        {"platform results",
         std::regex("Requested [0-9]+ ms timer resolution|timeBeginPeriod\\([0-9]+\\) failed, mmresult=[0-9]+|"
                    "SetProcessDpiAwarenessContext failed, gle=[0-9]+|SetProcessDPIAware failed, gle=[0-9]+|"
                    "SetProcessInformation\\(ProcessPowerThrottling\\) failed, gle=[0-9]+")},
        {"early GetVersionEx call", std::regex("GetVersionEx[AW]\\(size=[0-9]+\\) -> .+, phase=prelogger")},
    };
    return kinds;
}

class FreshcoatCrashProfiler : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        std::filesystem::create_directories(dir.File("game"));
    }

    void TearDown() override { EXPECT_EQ(standin_game::StartupCallerFaults(), 0u); }

    bool InFreshcoat(std::uintptr_t address) const { return AddressInModule(address, loaded.handle); }

    TempDir dir;
    standin_loader::LoadedModule loaded{};
};

TEST_F(FreshcoatCrashProfiler, StartupWindowAndCrashWithEmptySettings)
{
    const std::string module = dir.File("Freshcoat.asi");
    std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Freshcoat.asi", module);
    dir.Write("Freshcoat.ini", "");
    const std::string data = dir.File("game");
    const std::vector<standin_game::StartupStep> startup = standin_game::StandardStartup(data);
    // One slow open and one slow load, past the default 3 ms threshold.
    standin::SetFileOpenBehaviour("GAME.GXT", 5);
    standin::SetLibraryLoadBehaviour("d3d9x.dll", 7);

    // The game's start-up, while the worker waits for the loader lock.
    standin::EnterLoaderLock();
    loaded = standin_loader::LoadPlugin(module);
    ASSERT_NE(loaded.handle, nullptr);
    const standin_game::StartupOutcome outcome = standin_game::RunGameStartup(startup);
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    EXPECT_EQ(standin_game::RunVersionQueryA(&version), TRUE);
    EXPECT_TRUE(standin::MessageLines().empty()) << "the worker waits for the loader lock";
    standin::LeaveLoaderLock();
    standin::JoinAllThreads();
    ASSERT_EQ(standin::Threads().size(), 1u);
    EXPECT_EQ(standin::Threads()[0].exitCode, 0u);
    EXPECT_EQ(outcome.opens, 6u);
    EXPECT_EQ(outcome.reads, 6u);
    EXPECT_EQ(outcome.bytesRead, 14124u);
    EXPECT_EQ(outcome.loads, 3u);

    // The game registers its filter through its entry, creates its window,
    // then crashes in its own code.
    standin_game::RegisterGameExceptionFilter();
    EXPECT_TRUE(InFreshcoat(reinterpret_cast<std::uintptr_t>(standin_game::FilterTheGameGotBack())))
        << "the game is handed Freshcoat's filter as the one before its own";
    EXPECT_NE(standin_game::CreateMainWindow(false, "GameWnd", "Corvelle"), nullptr);

    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = reinterpret_cast<PVOID>(standin_game::kCrashAddress);
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = 1;      // a write
    record.ExceptionInformation[1] = 0x10;   // of the unmapped first page
    EXCEPTION_POINTERS pointers{&record, nullptr};
    EXPECT_EQ(standin::RaiseUnhandledException(&pointers), EXCEPTION_EXECUTE_HANDLER) << "the game's answer";
    EXPECT_EQ(standin_game::GameFilterCalls(), std::vector<const EXCEPTION_POINTERS*>{&pointers});
    const standin::FilterCallReport filterCall = standin::LastFilterCall();
    EXPECT_TRUE(filterCall.registersKept);
    EXPECT_EQ(filterCall.stackDifference, 0);

    const std::string dumpPath = dir.File("Freshcoat.dmp");
    const auto dump = standin::ReadMiniDump(dumpPath);
    ASSERT_TRUE(dump.has_value());
    EXPECT_EQ(dump->processId, GetCurrentProcessId());
    EXPECT_EQ(dump->type, 0u);   // MiniDumpNormal
    EXPECT_TRUE(dump->hasException);
    EXPECT_EQ(dump->exceptionThreadId, GetCurrentThreadId());
    EXPECT_EQ(dump->exceptionCode, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(dump->exceptionAddress, standin_game::kCrashAddress);

    // The lines from load to crash.
    std::vector<std::string> lines = standin::MessageLines();
    const std::vector<std::string> flushed = {
        "Installed startup profiler (detail_logs=off, slow_io_threshold_ms=3)",
        "Flushing 7 buffered startup detail event(s)",
        "Startup dll load stack for user32.dll" + GameStack(standin_game::StartupCallFrames(StartupCall::LoadA)),
        "Startup dll load stack for C:\\Windows\\System32\\D3D9.DLL" +
            GameStack(standin_game::StartupCallFrames(StartupCall::LoadW)),
        "Startup dll load took 7 ms: d3d9x.dll",
        "Startup file open stack for shader blob: " + data + "/shaders/Water.fxo" +
            GameStack(standin_game::StartupCallFrames(StartupCall::OpenA)),
        "Startup file open took 5 ms: " + data + "/text/GAME.GXT",
        "Startup file open stack for game text: " + data + "/text/GAME.GXT" +
            GameStack(standin_game::StartupCallFrames(StartupCall::OpenA)),
        "Startup file open stack for global texture: " + data + "/models/gmodelspc.tex" +
            GameStack(standin_game::StartupCallFrames(StartupCall::OpenW)),
    };
    const auto flushedAt = std::search(lines.begin(), lines.end(), flushed.begin(), flushed.end());
    ASSERT_NE(flushedAt, lines.end()) << "the profiler's install line, the flush and its events, in one run";
    lines.erase(flushedAt, flushedAt + static_cast<std::ptrdiff_t>(flushed.size()));

    // After the installer: the window's lines, then the crash line.
    ASSERT_GE(lines.size(), 5u);
    const std::vector<std::string> closing(lines.end() - 5, lines.end());
    lines.resize(lines.size() - 5);
    const std::regex firstWindow("Startup first window call, stack=Freshcoat\\.asi(\\+0x[0-9a-f]+)?" +
                                 Escaped(" <- " + GameStack(standin_game::MainWindowCallFrames(false)).substr(8)));
    EXPECT_TRUE(std::regex_match(closing[0], firstWindow)) << closing[0];
    const std::regex summary("Startup summary before first window: ([0-9]+) ms, file_opens=6, read_calls=6, "
                             "read_bytes=14124, dll_loads=3, class=GameWnd, title=Corvelle, "
                             "slowest_file_open_ms=5, slowest_dll_load_ms=7");
    std::smatch elapsed;
    ASSERT_TRUE(std::regex_match(closing[1], elapsed, summary)) << closing[1];
    EXPECT_GE(std::stoul(elapsed[1]), 12u) << "the two slow calls' time has passed";
    EXPECT_EQ(closing[2], "Startup slowest file open: " + data + "/text/GAME.GXT");
    EXPECT_EQ(closing[3], "Startup slowest dll load: d3d9x.dll");
    EXPECT_EQ(closing[4], "Unhandled exception: crash dump written to " + dumpPath);

    // Everything else is of the kinds composed whatever the Log keys say.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Patched KERNEL32.dll!SetUnhandledExceptionFilter"), 1);
    const auto& kinds = KeyIndependentKinds();
    int earlyVersionLines = 0;
    for (const std::string& line : lines) {
        const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                       [&](const LineKind& k) { return std::regex_match(line, k.pattern); });
        EXPECT_NE(kind, kinds.end()) << "a line the defaults do not compose: " << line;
        if (kind != kinds.end() && std::string(kind->name) == "early GetVersionEx call") ++earlyVersionLines;
    }
    EXPECT_EQ(earlyVersionLines, 1) << "the game's one query before the installer";
}

} // namespace
