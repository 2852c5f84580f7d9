// Freshcoat's start-up detail events in the stand-in game, loaded the way
// the plug-in loader does with the settings' defaults: the game's start-up
// runs while the worker still waits for the loader lock, so its events are
// held, and the installer's profiler row hands them on once, whatever
// LogStartupDetails says, after one line that counts them.
#include "testbed/game/game_startup.h"
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/file_handles_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using standin_game::StartupCall;
using standin_game::StartupStep;

// The exact line the profiler's install pass writes when Freshcoat.ini is empty; RunEarlyStartup
// expects it exactly once and returns the lines from it on, so index 0 of every result is this
// line and index 1 is where a flush line must sit.
const char kInstalledLine[] = "Installed startup profiler (detail_logs=off, slow_io_threshold_ms=3)";

// Builds the stack suffix a held detail event carries: ", stack=" followed by each frame of the
// call as the game module's name plus a hex offset, joined by " <- ". Two frames 0x1234 and 0x56
// give ", stack=" then the module at +0x1234, " <- ", the module at +0x56.
std::string GameStack(StartupCall call)
{
    std::string text = ", stack=";
    const std::vector<std::uint32_t> frames = standin_game::StartupCallFrames(call);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // At most 4 + 15 + 8 = 27 characters plus the terminator are written for a 32-bit frame,
        // so 40 bytes always hold one.
        char frame[40];
        // Only frames after the first get the " <- " separator.
        std::snprintf(frame, sizeof frame, "%sCorvelle.exe+0x%x", i ? " <- " : "", frames[i]);
        text += frame;
    }
    return text;
}

class FreshcoatStartupEarlyEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }

    // Loads a fresh copy with an empty Freshcoat.ini under the loader lock,
    // runs the game's start-up, then lets the worker go and waits for it.
    // Returns the lines from the profiler's install line on.
    std::vector<std::string> RunEarlyStartup(const std::vector<StartupStep>& steps)
    {
        // An empty settings file leaves every setting at its default, which is what makes the
        // install line read detail_logs=off.
        dir_.Write("Freshcoat.ini", "");
        const std::string target = dir_.File("Freshcoat.asi");
        // copy_file throws if the target already exists, so RunEarlyStartup can run only once per
        // test.
        std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Freshcoat.asi", target);
        // Holding the loader lock before the load keeps the worker the plug-in starts from
        // reaching its install pass, so every start-up event made below must be held rather than
        // written.
        standin::EnterLoaderLock();
        const standin_loader::LoadedModule module = standin_loader::LoadPlugin(target);
        EXPECT_NE(module.handle, nullptr);
        standin_game::RunGameStartup(steps);
        // No line at all while the lock is held shows the events were buffered, not logged as they
        // happened.
        EXPECT_TRUE(standin::MessageLines().empty()) << "the worker waits for the loader lock";
        standin::LeaveLoaderLock();
        // Waiting for the worker lets its install pass and flush finish, so the lines read next
        // are complete.
        standin::JoinAllThreads();
        EXPECT_EQ(standin_game::StartupCallerFaults(), 0u);
        const std::vector<std::string> lines = standin::MessageLines();
        // If the install line is missing, the find yields end and the returned slice is empty; the
        // count check below reports it.
        const auto installed = std::find(lines.begin(), lines.end(), kInstalledLine);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kInstalledLine), 1);
        return std::vector<std::string>(installed, lines.end());
    }

    // Counts lines that start with "Flushing " and mention "startup"; rfind at position 0 is a
    // prefix test, so a mention elsewhere in a line does not count.
    static std::size_t FlushLines(const std::vector<std::string>& lines)
    {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("Flushing ", 0) == 0 && line.find("startup") != std::string::npos;
        }));
    }

    TempDir dir_;
};

TEST_F(FreshcoatStartupEarlyEvents, DefaultsFlushTheGamesStartupEventsOnce)
{
    TempDir data;
    const std::vector<StartupStep> steps = standin_game::StandardStartup(data.Path());
    // Keeps the text of the last start-up step that mentions handling.cfg; it is matched exactly
    // below.
    std::string handling;
    for (const StartupStep& step : steps)
        if (step.text.find("handling.cfg") != std::string::npos)
            handling = step.text;
    // Each open of handling.cfg takes 3 ms; the install line shows slow_io_threshold_ms=3 and the
    // test expects that open to be reported, so reaching the threshold is enough.
    standin::SetFileOpenBehaviour("handling.cfg", 3);
    const std::vector<std::string> lines = RunEarlyStartup(steps);
    // Eight lines: the install line, the flush line and the six held events.
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[1], "Flushing 6 buffered startup detail event(s)");
    std::vector<std::string> held(lines.begin() + 2, lines.begin() + 8);
    const auto endsWith = [](const std::string& text, const char* end) {
        const std::string tail = end;
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Expected events are built in step order, so the held events must be handed on in the order
    // the game made them.
    std::vector<std::string> expected;
    for (const StartupStep& step : steps) {
        // The ANSI load is matched only on the exact name user32.dll, while the wide load below
        // matches any path ending in D3D9.DLL.
        if (step.call == StartupCall::LoadA && step.text == "user32.dll")
            expected.push_back("Startup dll load stack for user32.dll" + GameStack(StartupCall::LoadA));
        if (step.call == StartupCall::LoadW && endsWith(step.text, "D3D9.DLL"))
            expected.push_back("Startup dll load stack for " + step.text + GameStack(StartupCall::LoadW));
        // File opens get a label by the file's kind, and their stack comes from whichever open
        // call the step used.
        if (endsWith(step.text, "Water.fxo"))
            expected.push_back("Startup file open stack for shader blob: " + step.text + GameStack(step.call));
        if (endsWith(step.text, "GAME.GXT"))
            expected.push_back("Startup file open stack for game text: " + step.text + GameStack(step.call));
        if (endsWith(step.text, "gmodelspc.tex"))
            expected.push_back("Startup file open stack for global texture: " + step.text + GameStack(step.call));
        // The slow open is reported with its time and no stack.
        if (step.text == handling)
            expected.push_back("Startup file open took 3 ms: " + handling);
    }
    EXPECT_EQ(held, expected);
    EXPECT_EQ(FlushLines(lines), 1u);

    // Configured with LogStartupDetails off: the game's later calls make no
    // detail event.
    standin::ClearMessageLines();
    // The same steps, the 3 ms handling.cfg open included, now write nothing, so every detail line
    // above came from the held buffer.
    standin_game::RunGameStartup(steps);
    EXPECT_TRUE(standin::MessageLines().empty());
}

TEST_F(FreshcoatStartupEarlyEvents, ThirtyFiveEventsKeepThirtyTwo)
{
    TempDir data;
    // Every open of slow.dat takes 3 ms and so makes one event; the 35 opens have no Close steps
    // between them.
    standin::SetFileOpenBehaviour("slow.dat", 3);
    std::vector<StartupStep> steps;
    for (int i = 0; i < 35; ++i)
        steps.push_back({StartupCall::OpenA, data.File("slow.dat")});
    const std::vector<std::string> lines = RunEarlyStartup(steps);
    ASSERT_GE(lines.size(), 34u);
    // The buffer keeps 32 events, and the 35 - 32 = 3 it could not hold are counted in the flush
    // line.
    EXPECT_EQ(lines[1], "Flushing 32 buffered startup detail event(s) (3 dropped)");
    for (std::size_t i = 2; i < 34; ++i)
        EXPECT_EQ(lines[i], "Startup file open took 3 ms: " + data.File("slow.dat"));
    EXPECT_EQ(FlushLines(lines), 1u);
}

TEST_F(FreshcoatStartupEarlyEvents, NoEventsNoFlushLine)
{
    TempDir data;
    // Ten bytes, so the Read step of 10 below finds data to read.
    data.Write("plain.dat", std::string(10, 'p'));
    // An ordinary open, read and close, plus a load whose name matches neither user32.dll nor a
    // D3D9.DLL suffix, make no event, so no flush line may appear.
    const std::vector<std::string> lines = RunEarlyStartup(
        {{StartupCall::OpenA, data.File("plain.dat")}, {StartupCall::Read, "", 10}, {StartupCall::Close, ""},
         {StartupCall::LoadA, "d3d9x.dll"}});
    EXPECT_EQ(FlushLines(lines), 0u);
    // No line may start with "Startup ", which rules out any detail event.
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind("Startup ", 0), std::string::npos) << line;
}

} // namespace
