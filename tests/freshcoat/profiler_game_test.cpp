// The start-up hooks in the game's import table: placed once each, a hook
// the library entry could not place placed by the installer's row, and the
// game's own start-up seen through them, with stack texts that start in
// the game code that made each call.
#include "profiler_test_support.h"

#include "freshcoat/core/diagnostics.h"
#include "freshcoat/core/installer.h"
#include "testbed/game/game_startup.h"
#include "testbed/win/file_handles_control.h"
#include "testbed/win/libraries_control.h"
#include "testbed/win/window_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace profiler_test;
using standin_game::StartupCall;

// One row per hooked import: the module and function whose import entry is patched, the hook
// expected in that entry once placed, and the slot in startupHooks that records whether it was
// placed and what the entry held before.
struct HookedEntry {
    const char* dll;
    const char* function;
    const void* replacement;
    StartupHookIndex index;
};

// Seven rows, five from KERNEL32.dll and two from USER32.dll; every test loops over all of them so
// each hook is checked the same way.
const HookedEntry kEntries[] = {
    {"KERNEL32.dll", "CreateFileA", reinterpret_cast<const void*>(&CreateFileAHook), kCreateFileAHook},
    {"KERNEL32.dll", "CreateFileW", reinterpret_cast<const void*>(&CreateFileWHook), kCreateFileWHook},
    {"KERNEL32.dll", "ReadFile", reinterpret_cast<const void*>(&ReadFileHook), kReadFileHook},
    {"KERNEL32.dll", "LoadLibraryA", reinterpret_cast<const void*>(&LoadLibraryAHook), kLoadLibraryAHook},
    {"KERNEL32.dll", "LoadLibraryW", reinterpret_cast<const void*>(&LoadLibraryWHook), kLoadLibraryWHook},
    {"USER32.dll", "CreateWindowExA", reinterpret_cast<const void*>(&CreateWindowExAHook),
     kCreateWindowExAHook},
    {"USER32.dll", "CreateWindowExW", reinterpret_cast<const void*>(&CreateWindowExWHook),
     kCreateWindowExWHook},
};

// Reads the pointer now stored in the game image's import entry for the row, so a test can tell
// whether it holds the hook or the original target.
std::uintptr_t EntryValue(const HookedEntry& e)
{
    return standin_game::ReadDword(standin_game::ImportEntryAddress(e.dll, e.function));
}

// Acquire load of the slot's saved previous pointer, turned into an integer for comparison with
// the original import target; zero means nothing was saved.
std::uintptr_t Previous(StartupHookIndex index)
{
    return reinterpret_cast<std::uintptr_t>(__atomic_load_n(&startupHooks[index].previous, __ATOMIC_ACQUIRE));
}

// ", stack=" and the game frames of a call, as FrameText shows them.
std::string GameStack(const std::vector<std::uint32_t>& frames)
{
    // The first frame has no arrow before it and each later one is preceded by " <- "; offsets
    // print in lowercase hex without leading zeros, so frames {0x1A2B, 0x30} end in "+0x1a2b <-
    // ...+0x30".
    std::string text = ", stack=";
    for (std::size_t i = 0; i < frames.size(); ++i)
        text += (i ? " <- Corvelle.exe+0x" : "Corvelle.exe+0x") + [&] {
            // Sixteen bytes hold the at most eight hex digits of a 32-bit offset plus the
            // terminator.
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", frames[i]);
            return std::string(hex);
        }();
    return text;
}

class ProfilerInGame : public ::testing::Test {
protected:
    // Each test starts from a rebuilt game image and a reset profiler, so no hook, count or
    // message carries over from an earlier test.
    void SetUp() override { StartOver(); }
};

TEST_F(ProfilerInGame, EntryHooksAllSevenOnce)
{
    InstallStartupHooks(standin_game::Image());
    for (const HookedEntry& e : kEntries) {
        SCOPED_TRACE(e.function);
        // Each entry must be marked placed, hold its hook, and have saved exactly the target the
        // entry held before patching.
        EXPECT_TRUE(startupHooks[e.index].installed.load());
        EXPECT_EQ(EntryValue(e), reinterpret_cast<std::uintptr_t>(e.replacement));
        EXPECT_EQ(Previous(e.index), standin_game::OriginalImportTarget(e.dll, e.function));
    }
    // A clean install writes no message lines.
    EXPECT_TRUE(standin::MessageLines().empty());
    // The memory records are cleared so the second install's protection changes, if any, can be
    // seen on their own.
    standin::ClearMemoryRecords();
    InstallStartupHooks(standin_game::Image());
    // The second install makes no protection change, so entries already hooked are left as they
    // are rather than patched again.
    EXPECT_TRUE(standin::VirtualProtectCalls().empty());
}

TEST_F(ProfilerInGame, HookTheEntryCouldNotPlaceIsPlacedByTheInstallerRow)
{
    // For each entry in turn, only the protection change covering that entry's import slot fails,
    // so the library-entry install leaves just that hook unplaced.
    for (const HookedEntry& failing : kEntries) {
        SCOPED_TRACE(failing.function);
        StartOver();
        const std::uintptr_t entry = standin_game::ImportEntryAddress(failing.dll, failing.function);
        standin::FailVirtualProtectAt(entry);
        InstallStartupHooks(standin_game::Image());
        // The failed hook is not marked placed, saved no previous pointer, and its entry still
        // holds the original target, so nothing half-done remains.
        EXPECT_FALSE(startupHooks[failing.index].installed.load());
        EXPECT_EQ(Previous(failing.index), 0u);
        EXPECT_EQ(EntryValue(failing), standin_game::OriginalImportTarget(failing.dll, failing.function));

        // The worker's turn: the failure is gone (Reset keeps the image
        // and what the entry hooked).
        standin::Reset();
        InstallContext context;
        context.hostImage = standin_game::Image();
        // Runs the installer row that places the start-up hooks; its index into InstallerSteps()
        // is the step number 12 minus kFirstTableStep.
        InstallerSteps()[12 - kFirstTableStep].action(context);
        // After the row, all seven entries hold their hooks with the right saved targets, the six
        // placed earlier as well as the missing one.
        for (const HookedEntry& e : kEntries) {
            EXPECT_EQ(EntryValue(e), reinterpret_cast<std::uintptr_t>(e.replacement)) << e.function;
            EXPECT_EQ(Previous(e.index), standin_game::OriginalImportTarget(e.dll, e.function)) << e.function;
        }
        // Only the missing entry was written.
        for (const standin::VirtualProtectCall& call : standin::VirtualProtectCalls())
            EXPECT_TRUE(call.address <= entry && entry < call.address + call.size) << std::hex << call.address;
        // At least one change was made, so the missing hook really was written by the row and not
        // left out.
        EXPECT_FALSE(standin::VirtualProtectCalls().empty());
        // The row's only message is the profiler's install line with detail logs off and a 3 ms
        // threshold.
        EXPECT_EQ(standin::MessageLines(), std::vector<std::string>{
                                               "Installed startup profiler (detail_logs=off, slow_io_threshold_ms=3)"});
    }
}

TEST_F(ProfilerInGame, GameStartupThroughTheHooks)
{
    TempDir dir;
    InstallStartupHooks(standin_game::Image());
    const std::vector<standin_game::StartupStep> steps = standin_game::StandardStartup(dir.Path());
    // Returns the full text of the step ending in the given suffix, so the test uses the path
    // StandardStartup built in the temp dir; a missing suffix fails the test and yields an empty
    // string.
    auto nameOf = [&](const std::string& end) {
        for (const standin_game::StartupStep& step : steps)
            if (step.text.size() >= end.size() && step.text.compare(step.text.size() - end.size(), end.size(), end) == 0)
                return step.text;
        ADD_FAILURE() << end;
        return std::string();
    };
    const std::string water = nameOf("Water.fxo");
    const std::string gameText = nameOf("GAME.GXT");
    const std::string texture = nameOf("gmodelspc.tex");
    const std::string d3d9 = nameOf("D3D9.DLL");
    // The GAME.GXT open is made to take 5 ms and the d3d9x.dll load 4 ms, both above the default 3
    // ms threshold, so each gives a "took" event.
    standin::SetFileOpenBehaviour("GAME.GXT", 5);
    standin::SetLibraryLoadBehaviour("d3d9x.dll", 4);

    const standin_game::StartupOutcome outcome = standin_game::RunGameStartup(steps);
    // Zero caller faults means the game code saw results that agreed with what it expected from
    // each call.
    EXPECT_EQ(standin_game::StartupCallerFaults(), 0u);
    EXPECT_EQ(outcome.opens, 6u);
    EXPECT_EQ(startupProfiler.file_opens.load(), outcome.opens);
    EXPECT_EQ(startupProfiler.read_calls.load(), outcome.reads);
    EXPECT_EQ(startupProfiler.read_bytes.load(), outcome.bytesRead);
    // The counters match what the game itself saw: six opens, all its reads and 14124 bytes.
    EXPECT_EQ(startupProfiler.read_bytes.load(), 14124u);
    EXPECT_EQ(startupProfiler.dll_loads.load(), 3u);

    using standin_game::StartupCallFrames;
    // Held texts in the order made: a stack text per dll load shown and per file class, and a
    // "took" line for each slow call; the GAME.GXT "took" line comes before its own stack line,
    // and d3d9x.dll has only a "took" line.
    const std::vector<std::string> expected = {
        "Startup dll load stack for user32.dll" + GameStack(StartupCallFrames(StartupCall::LoadA)),
        "Startup dll load stack for " + d3d9 + GameStack(StartupCallFrames(StartupCall::LoadW)),
        "Startup dll load took 4 ms: d3d9x.dll",
        "Startup file open stack for shader blob: " + water + GameStack(StartupCallFrames(StartupCall::OpenA)),
        "Startup file open took 5 ms: " + gameText,
        "Startup file open stack for game text: " + gameText + GameStack(StartupCallFrames(StartupCall::OpenA)),
        "Startup file open stack for global texture: " + texture +
            GameStack(StartupCallFrames(StartupCall::OpenW)),
    };
    // Before configuration nothing is written; all seven texts are held in the buffer.
    EXPECT_EQ(BufferedEvents(), expected);
    // The first frame of a file-open stack is the return offset in the game's code, so stacks
    // start at the game's call and not inside the hook.
    ASSERT_EQ(StartupCallFrames(StartupCall::OpenA).front(),
              standin_game::StartupCallReturnOffset(StartupCall::OpenA));

    // Configuring writes the install line and a count line, then flushes the seven held texts
    // unchanged and in order.
    InstallStartupProfiler(standin_game::Image(), false, 3);
    std::vector<std::string> lines = {"Installed startup profiler (detail_logs=off, slow_io_threshold_ms=3)",
                                      "Flushing 7 buffered startup detail event(s)"};
    lines.insert(lines.end(), expected.begin(), expected.end());
    EXPECT_EQ(standin::MessageLines(), lines);

    standin::ClearMessageLines();
    EXPECT_NE(standin_game::CreateMainWindow(false, "GameWnd", nullptr), nullptr);
    const std::vector<std::string> windowLines = standin::MessageLines();
    // Four lines: the first-window stack, the summary, and one slowest line each for files and
    // dlls.
    ASSERT_EQ(windowLines.size(), 4u);
    // The first frame lies in the window replacement (in Freshcoat's code,
    // one frame above the game's call), then the game's frames: four in all.
    std::vector<std::uint32_t> gameFrames = standin_game::MainWindowCallFrames(false);
    // At most three game frames are kept, which with the replacement frame makes the four in all.
    if (gameFrames.size() > 3)
        gameFrames.resize(3);
    // The replacement frame is shown for one byte past the start of CreateWindowExAHook.
    const std::string replacementFrame = FrameText(reinterpret_cast<std::uintptr_t>(&CreateWindowExAHook) + 1);
    EXPECT_EQ(windowLines[0], "Startup first window call, stack=" + replacementFrame + " <- " +
                                  GameStack(gameFrames).substr(8));
    // The 9 ms is the 5 ms GAME.GXT open plus the 4 ms d3d9x.dll load; a null title is shown as
    // <untitled>.
    EXPECT_EQ(windowLines[1], "Startup summary before first window: 9 ms, file_opens=6, read_calls=6, "
                              "read_bytes=14124, dll_loads=3, class=GameWnd, title=<untitled>, "
                              "slowest_file_open_ms=5, slowest_dll_load_ms=4");
    EXPECT_EQ(windowLines[2], "Startup slowest file open: " + gameText);
    EXPECT_EQ(windowLines[3], "Startup slowest dll load: d3d9x.dll");
}

TEST_F(ProfilerInGame, TheGameGetsWhatWindowsAnswered)
{
    TempDir dir;
    InstallStartupHooks(standin_game::Image());
    InstallStartupProfiler(standin_game::Image(), false, 3);
    // The locked.dat open fails with a sharing violation and the gone.dll load fails as not found,
    // both taking 0 ms.
    standin::SetFileOpenBehaviour("locked.dat", 0, ERROR_SHARING_VIOLATION);
    standin::SetLibraryLoadBehaviour("gone.dll", 0, ERROR_MOD_NOT_FOUND);
    dir.Write("data.bin", std::string(100, 'x'));
    // The first ReadFile after this fails with end of file, so of the three reads only the second
    // delivers its 40 bytes.
    standin::FailNextReadFile(ERROR_HANDLE_EOF);
    // Two failing calls, three reads and a close on data.bin, then one open and one load whose
    // steps mark them to pass no name.
    const std::vector<standin_game::StartupStep> steps = {
        {StartupCall::OpenA, dir.File("locked.dat")},
        {StartupCall::LoadW, "gone.dll"},
        {StartupCall::OpenW, dir.File("data.bin")},
        {StartupCall::Read, "", 100},
        {StartupCall::Read, "", 40},
        {StartupCall::Read, "", 40, false, true},
        {StartupCall::Close, ""},
        {StartupCall::OpenA, "", 0, true},
        {StartupCall::LoadA, "", 0, true},
    };
    const standin_game::StartupOutcome outcome = standin_game::RunGameStartup(steps);
    EXPECT_EQ(standin_game::StartupCallerFaults(), 0u);
    EXPECT_EQ(outcome.bytesRead, 40u);
    // Failed and nameless calls are still counted: three opens, three reads, two loads.
    EXPECT_EQ(startupProfiler.file_opens.load(), 3u);
    EXPECT_EQ(startupProfiler.read_calls.load(), 3u);
    EXPECT_EQ(startupProfiler.read_bytes.load(), 40u);
    EXPECT_EQ(startupProfiler.dll_loads.load(), 2u);
    EXPECT_EQ(standin::OpenFileHandles(), 0u);
    const std::vector<standin::FileOpenCall> opens = standin::FileOpenCalls();
    ASSERT_EQ(opens.size(), 3u);
    // The first open's call saw the sharing violation, and the third was made with a null name.
    EXPECT_EQ(opens[0].error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(opens[2].nameNull);

    // The next window creation fails; the class is given as an atom and the title as text.
    standin::FailNextCreateWindow();
    EXPECT_EQ(standin_game::CreateMainWindow(true, reinterpret_cast<const char*>(MAKEINTATOM(0xC001)), "Corvelle"),
              nullptr);
    // Three lines: the install line, the first-window line and the summary.
    const std::vector<std::string> lines = WithoutStacks(standin::MessageLines());
    // Every call took 0 ms and the last ones had no name: no slowest lines.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "Startup first window call");
    EXPECT_EQ(lines[2], "Startup summary before first window: 0 ms, file_opens=3, read_calls=3, read_bytes=40, "
                        "dll_loads=2, class=<unknown>, title=Corvelle, slowest_file_open_ms=0, "
                        "slowest_dll_load_ms=0");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

} // namespace
