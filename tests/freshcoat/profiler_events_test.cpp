// The start-up replacements with previous functions that take a set time:
// what they count, the slowest values and names, the detail events and
// their buffer, and what they make of bad names and failing calls.
#include "profiler_test_support.h"

#include "allocation_counting.h"
#include "freshcoat/profiler/startup_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace profiler_test;

// UseFakePrevious points the previous functions at the fake, so each test sets the delay, result,
// error and bytes through `fake`.
class ProfilerEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        StartOver();
        InstallStartupHooks(nullptr); // starts the clock only
        UseFakePrevious();
    }

    // The buffered events passed through WithoutStacks, so they can be compared as fixed strings.
    static std::vector<std::string> Events() { return WithoutStacks(BufferedEvents()); }
};

// ElapsedMs is ticks times 1000 divided by frequency, truncated. At 10 MHz, 29999 ticks give 2 ms
// and 30000 give 3. A counter that went back, or a frequency of 0, gives 0. At 1000 Hz,
// 0x100000005 ticks are 4294967301 ms, which is cut to 32 bits as 5.
TEST_F(ProfilerEvents, ElapsedMillisecondsTruncateAndNeverGoBack)
{
    struct Case {
        std::uint64_t frequency, t0, t1;
        std::uint32_t ms;
    };
    const Case cases[] = {
        {10000000, 0, 29999, 2},
        {10000000, 5, 30005, 3},
        {10000000, 30000, 0, 0},                       // the counter went back
        {0, 0, 30000, 0},                              // frequency unknown
        {1000, 0, 0x100000005ull, 5},                  // cut to 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frequency << " " << c.t0 << " " << c.t1);
        StartupClock.qpcFrequency.store(c.frequency);
        EXPECT_EQ(ElapsedMs(c.t0, c.t1), c.ms);
    }
    // A clock whose counter fails reads 0 and measures nothing.
    ResetProfiler();
    standin::FailPerformanceCounter(true);
    InstallStartupHooks(nullptr);
    UseFakePrevious();
    fake.delayMs = 50;
    OpenA("a.dat");
    EXPECT_EQ(startupProfiler.slowest_file_open_ms.load(), 0u);
    EXPECT_EQ(StartupElapsedMs(), 0u);
}

// Shader blobs end in .fxo, game text ends in .gxt in any case, and the global texture is a file
// named gmodelspc.tex. Only the first open of each class makes a stack event, so "x.fxo" after
// "Water.FXO" makes none. Longer extensions, a class name in a folder, and empty or null names
// match nothing, yet every open is counted.
TEST_F(ProfilerEvents, FileClassesGiveOneStackEventEach)
{
    struct Case {
        std::vector<const char*> opens;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {{"data\\Water.FXO", "x.fxo"}, {"Startup file open stack for shader blob: data\\Water.FXO"}},
        {{"C:/game/text/GAME.gxt", "GAME.GXT"}, {"Startup file open stack for game text: C:/game/text/GAME.gxt"}},
        {{"models\\gmodelspc.tex"}, {"Startup file open stack for global texture: models\\gmodelspc.tex"}},
        {{"models\\gmodelspc.texture", "gmodelspc.tex.bak", "a.fxo\\b.txt"}, {}},
        {{".fxo"}, {"Startup file open stack for shader blob: .fxo"}},
        {{"fxo", "dir\\", "", nullptr}, {}},
        {{"GAME.GXT", "x.fxo", "gmodelspc.tex", "game.gxt"},
         {"Startup file open stack for game text: GAME.GXT", "Startup file open stack for shader blob: x.fxo",
          "Startup file open stack for global texture: gmodelspc.tex"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events.empty() ? std::string("none") : c.events.front());
        ResetProfiler();
        InstallStartupHooks(nullptr);
        UseFakePrevious();
        for (const char* name : c.opens)
            EXPECT_EQ(OpenA(name), fake.handle);
        EXPECT_EQ(Events(), c.events);
        EXPECT_EQ(startupProfiler.file_opens.load(), c.opens.size());
    }
}

// A took event is made when the time reaches the threshold: 3 ms at threshold 3 does, 2 ms does
// not. A threshold of 0 logs even 0 ms calls. The slowest values are recorded whatever the
// threshold.
TEST_F(ProfilerEvents, TookEventsFromTheThreshold)
{
    struct Case {
        std::uint32_t threshold;
        std::uint32_t delayMs;
        std::vector<std::string> events; // an open of "a.dat", then a load of "x.dll"
    };
    const Case cases[] = {
        {3, 2, {}},
        {3, 3, {"Startup file open took 3 ms: a.dat", "Startup dll load took 3 ms: x.dll"}},
        {3, 250, {"Startup file open took 250 ms: a.dat", "Startup dll load took 250 ms: x.dll"}},
        {0, 0, {"Startup file open took 0 ms: a.dat", "Startup dll load took 0 ms: x.dll"}},
        {0xFFFFFFFF, 100000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.threshold << " " << c.delayMs);
        ResetProfiler();
        InstallStartupHooks(nullptr);
        UseFakePrevious();
        startupProfiler.slow_io_threshold_ms.store(c.threshold);
        fake.delayMs = c.delayMs;
        OpenA("a.dat");
        EXPECT_EQ(LoadLibraryAHook("x.dll"), fake.module);
        EXPECT_EQ(Events(), c.events);
        EXPECT_EQ(startupProfiler.slowest_file_open_ms.load(), c.delayMs);
        EXPECT_EQ(startupProfiler.slowest_dll_load_ms.load(), c.delayMs);
    }
}

// A null or empty name gives the event without ": name".
TEST_F(ProfilerEvents, TookEventOfANamelessCallHasNoColon)
{
    startupProfiler.slow_io_threshold_ms.store(0);
    OpenA(nullptr);
    OpenW(u"");
    LoadLibraryWHook(nullptr);
    EXPECT_EQ(Events(), (std::vector<std::string>{"Startup file open took 0 ms", "Startup file open took 0 ms",
                                                  "Startup dll load took 0 ms"}));
}

// Bytes are added only for a successful read that has a count pointer. The read event needs a
// threshold the 0 ms call reaches, so threshold 1 suppresses it. read_calls counts every call, and
// the fake's last error reaches the caller.
TEST_F(ProfilerEvents, ReadsCountBytesOfSuccessfulReadsWithACount)
{
    struct Case {
        std::uint32_t threshold;
        BOOL result;
        bool withCount;
        std::uint64_t bytes;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {0, TRUE, true, 4096, {"Startup read completed: 4096 bytes"}},
        {0, TRUE, true, 0, {"Startup read completed: 0 bytes"}},
        {1, TRUE, true, 4096, {}},
        {0, FALSE, true, 0, {}},
        {0, TRUE, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.threshold << " " << c.result << " " << c.withCount);
        ResetProfiler();
        UseFakePrevious();
        startupProfiler.slow_io_threshold_ms.store(c.threshold);
        fake.readResult = c.result;
        fake.bytesRead = 4096;
        // The zero-byte success case: the read still succeeds and its event says 0 bytes.
        if (c.bytes == 0 && c.result)
            fake.bytesRead = 0;
        fake.error = c.result ? 0 : ERROR_HANDLE_EOF;
        char buffer[16];
        DWORD read = 7;
        SetLastError(0);
        EXPECT_EQ(ReadFileHook(fake.handle, buffer, sizeof buffer, c.withCount ? &read : nullptr, nullptr),
                  c.result);
        EXPECT_EQ(GetLastError(), fake.error);
        EXPECT_EQ(startupProfiler.read_calls.load(), 1u);
        EXPECT_EQ(startupProfiler.read_bytes.load(), c.bytes);
        EXPECT_EQ(Events(), c.events);
    }
}

// read_bytes is 64-bit, so two counts of 0xFFFFFFF0 add to 0x1FFFFFFE0 without wrapping.
TEST_F(ProfilerEvents, ReadBytesAddUpBeyondThirtyTwoBits)
{
    fake.bytesRead = 0xFFFFFFF0u;
    DWORD read = 0;
    char buffer[1];
    ReadFileHook(fake.handle, buffer, 1, &read, nullptr);
    ReadFileHook(fake.handle, buffer, 1, &read, nullptr);
    EXPECT_EQ(startupProfiler.read_bytes.load(), 2 * std::uint64_t{0xFFFFFFF0u});
    EXPECT_EQ(startupProfiler.read_calls.load(), 2u);
}

// Only a file named d3d9.dll or user32.dll, in any case and after either separator, makes a stack
// event. Unlike the file classes, every such load makes one, so the W load and the A load give
// two.
TEST_F(ProfilerEvents, StackEventsForUser32AndD3d9LoadsOnly)
{
    struct Case {
        const char16_t* name;
        bool stacked;
    };
    const Case cases[] = {
        {u"C:\\Windows\\System32\\D3D9.DLL", true},
        {u"user32.dll", true},
        {u"C:/x/User32.Dll", true},
        {u"d3d9x.dll", false},
        {u"d3d9.dll.bak", false},
        {u"d3d9", false},
    };
    for (const Case& c : cases) {
        const std::string name = standin::Narrow(c.name);
        SCOPED_TRACE(name);
        ResetProfiler();
        UseFakePrevious();
        LoadLibraryWHook(c.name);
        LoadLibraryAHook(name.c_str());
        const std::vector<std::string> expected =
            c.stacked ? std::vector<std::string>(2, "Startup dll load stack for " + name)
                      : std::vector<std::string>();
        EXPECT_EQ(Events(), expected);
    }
}

// The first 32 events are kept in order, and f32 only raises the dropped count. Nothing is printed
// while events are held.
TEST_F(ProfilerEvents, BufferKeepsThirtyTwoAndCountsTheRest)
{
    startupProfiler.slow_io_threshold_ms.store(0);
    for (int i = 0; i < 33; ++i)
        OpenA(("f" + std::to_string(i)).c_str());
    const std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), 32u);
    EXPECT_EQ(events.front(), "Startup file open took 0 ms: f0");
    EXPECT_EQ(events.back(), "Startup file open took 0 ms: f31");
    EXPECT_EQ(DroppedEvents(), 1u);
    EXPECT_TRUE(standin::MessageLines().empty());
}

// With detail off, no stack is captured and no event is made or dropped, yet the counters and
// slowest values still advance. Ties take the later name: gmodelspc.tex among the 5 ms opens and
// D3D9.DLL among the 5 ms loads.
TEST_F(ProfilerEvents, DetailModeOffCountsButMakesNoEvent)
{
    startupProfiler.detail_logs.store(false);
    startupProfiler.slow_io_threshold_ms.store(0);
    fake.delayMs = 5;
    fake.bytesRead = 10;
    const std::uint32_t capturesBefore = standin::StackCapturesOnThisThread();
    OpenA("Water.fxo");
    OpenW(u"GAME.GXT");
    DWORD read = 0;
    ReadFileHook(fake.handle, nullptr, 10, &read, nullptr);
    LoadLibraryAHook("user32.dll");
    OpenA("gmodelspc.tex");
    LoadLibraryWHook(u"C:\\Windows\\System32\\D3D9.DLL");
    EXPECT_EQ(standin::StackCapturesOnThisThread(), capturesBefore);
    EXPECT_TRUE(BufferedEvents().empty());
    EXPECT_EQ(DroppedEvents(), 0u);
    EXPECT_TRUE(standin::MessageLines().empty());
    EXPECT_EQ(startupProfiler.file_opens.load(), 3u);
    EXPECT_EQ(startupProfiler.read_calls.load(), 1u);
    EXPECT_EQ(startupProfiler.read_bytes.load(), 10u);
    EXPECT_EQ(startupProfiler.dll_loads.load(), 2u);
    EXPECT_EQ(startupProfiler.slowest_file_open_ms.load(), 5u);
    EXPECT_EQ(startupProfiler.slowest_dll_load_ms.load(), 5u);
    EXPECT_EQ(startupProfiler.slowestFileOpenName, "gmodelspc.tex");
    EXPECT_EQ(startupProfiler.slowestDllLoadName, "C:\\Windows\\System32\\D3D9.DLL");
    // Detail mode came back on: the classes were never marked as done.
    startupProfiler.detail_logs.store(true);
    // Threshold 3 with a 0 ms call makes no took event, so only the stack event remains.
    startupProfiler.slow_io_threshold_ms.store(3);
    fake.delayMs = 0;
    OpenA("x.fxo");
    EXPECT_EQ(Events(), std::vector<std::string>{"Startup file open stack for shader blob: x.fxo"});
}

// The first calls set 9 ms as slowest. The later 1 ms calls are below it, so with detail off their
// names are not converted or stored, and the long paths cause no heap allocation.
TEST_F(ProfilerEvents, DetailModeOffBuildsNothingForCallsBelowTheSlowest)
{
    startupProfiler.detail_logs.store(false);
    startupProfiler.slow_io_threshold_ms.store(0);
    fake.delayMs = 9;
    OpenA("first-and-slowest.dat");
    LoadLibraryAHook("first-and-slowest.dll");
    fake.delayMs = 1;
    DWORD read = 0;
    const int allocations = freshcoat_test::AllocationsDuring([&] {
        OpenA("C:\\a rather long path that no short string holds\\Water.fxo");
        OpenW(u"C:\\a rather long path that no short string holds\\GAME.GXT");
        ReadFileHook(fake.handle, nullptr, 10, &read, nullptr);
        LoadLibraryAHook("C:\\a rather long path that no short string holds\\d3d9.dll");
        LoadLibraryWHook(u"C:\\a rather long path that no short string holds\\user32.dll");
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(startupProfiler.file_opens.load(), 3u);
    EXPECT_EQ(startupProfiler.dll_loads.load(), 3u);
}

// Each step opens and loads with the same name. An equal time replaces the name (b replaces a, e
// replaces c), a lower time keeps it (d keeps c), and a null name is stored as empty.
TEST_F(ProfilerEvents, SlowestIsNeverLoweredAndTiesTakeTheLaterName)
{
    struct Step {
        std::uint32_t ms;
        const char* name;
        std::uint32_t slowest;
        const char* slowestName;
    };
    const Step steps[] = {
        {0, "a", 0, "a"}, {0, "b", 0, "b"}, {4, "c", 4, "c"}, {2, "d", 4, "c"},
        {4, "e", 4, "e"}, {7, nullptr, 7, ""}, {7, "f", 7, "f"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name ? s.name : "null");
        fake.delayMs = s.ms;
        OpenA(s.name);
        LoadLibraryAHook(s.name);
        EXPECT_EQ(startupProfiler.slowest_file_open_ms.load(), s.slowest);
        EXPECT_EQ(startupProfiler.slowestFileOpenName, s.slowestName);
        EXPECT_EQ(startupProfiler.slowest_dll_load_ms.load(), s.slowest);
        EXPECT_EQ(startupProfiler.slowestDllLoadName, s.slowestName);
    }
}

// Wide names are converted to UTF-8. A lone high or low surrogate, including one at the end, gives
// an empty name, and a valid pair gives its four UTF-8 bytes. A 32767-character name is kept
// whole. Every call here has a 0 ms delay, so each ties and stores its name.
TEST_F(ProfilerEvents, WideNamesConvertedOrEmpty)
{
    const std::u16string longName(32767, u'a');
    struct Case {
        std::u16string name;
        bool null;
        std::string expected;
    };
    const Case cases[] = {
        {u"Data\\Water.fxo", false, "Data\\Water.fxo"},
        {u"", true, ""},
        {u"", false, ""},
        {longName, false, std::string(32767, 'a')},
        {u"bad\xD800name.fxo", false, ""},
        {u"bad\xDC00" u"name.fxo", false, ""},
        {u"end\xD800", false, ""},
        {u"pair\xD83D\xDE00.dat", false, "pair\xF0\x9F\x98\x80.dat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.substr(0, 20));
        ResetProfiler();
        UseFakePrevious();
        startupProfiler.detail_logs.store(false);
        const WCHAR* name = c.null ? nullptr : c.name.c_str();
        EXPECT_EQ(OpenW(name), fake.handle);
        EXPECT_EQ(startupProfiler.slowestFileOpenName, c.expected);
        EXPECT_EQ(LoadLibraryWHook(name), fake.module);
        EXPECT_EQ(startupProfiler.slowestDllLoadName, c.expected);
    }
    // A narrow name of the same length is kept whole.
    const std::string longNarrow(32767, 'b');
    OpenA(longNarrow.c_str());
    EXPECT_EQ(startupProfiler.slowestFileOpenName, longNarrow);
}

// Without a previous function each hook returns its failure value without calling the fake.
// Counters still advance, but a failed read adds no bytes, and the window hooks still mark the
// first window as seen.
TEST_F(ProfilerEvents, MissingPreviousFunctionGivesTheFailureValueAndStillCounts)
{
    for (StartupHookSlot& hook : startupHooks)
        hook.previous = nullptr;
    DWORD read = 5;
    EXPECT_EQ(OpenA("a.dat"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenW(u"b.dat"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadFileHook(fake.handle, nullptr, 1, &read, nullptr), FALSE);
    EXPECT_EQ(LoadLibraryAHook("c.dll"), nullptr);
    EXPECT_EQ(LoadLibraryWHook(u"d.dll"), nullptr);
    EXPECT_EQ(WindowA("GameWnd", "Corvelle"), nullptr);
    EXPECT_EQ(WindowW(u"GameWnd", u"Corvelle"), nullptr);
    EXPECT_EQ(fake.calls, 0);
    EXPECT_EQ(startupProfiler.file_opens.load(), 2u);
    EXPECT_EQ(startupProfiler.read_calls.load(), 1u);
    EXPECT_EQ(startupProfiler.read_bytes.load(), 0u);
    EXPECT_EQ(startupProfiler.dll_loads.load(), 2u);
    EXPECT_TRUE(startupProfiler.firstWindowSeen.load());
}

// SetLastError(1) beforehand shows that the value seen afterwards is the fake's error. The hooks'
// own work, including events and stacks, does not replace it.
TEST_F(ProfilerEvents, TheGameSeesTheLastErrorOfItsCall)
{
    startupProfiler.slow_io_threshold_ms.store(0);
    fake.error = ERROR_FILE_NOT_FOUND;
    fake.bytesRead = 3;
    DWORD read = 0;
    SetLastError(1);
    OpenA("Water.fxo");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    OpenW(u"GAME.GXT");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ReadFileHook(fake.handle, nullptr, 3, &read, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    LoadLibraryAHook("user32.dll");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    WindowA("GameWnd", nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// Every allocation fails while these calls run. refused > 0 shows that the event work tried to
// allocate. The game still gets the fake's handle and module, and the counters advance.
TEST_F(ProfilerEvents, OutOfMemoryLosesEventsNotCalls)
{
    startupProfiler.slow_io_threshold_ms.store(0);
    fake.bytesRead = 4;
    DWORD read = 0;
    HANDLE opened = nullptr;
    HMODULE loaded = nullptr;
    const int refused = freshcoat_test::FailAllocationsDuring([&] {
        opened = OpenA("C:\\a path long enough to need the heap\\Water.fxo");
        ReadFileHook(fake.handle, nullptr, 4, &read, nullptr);
        loaded = LoadLibraryWHook(u"C:\\a path long enough to need the heap\\d3d9.dll");
    });
    EXPECT_GT(refused, 0);
    EXPECT_EQ(opened, fake.handle);
    EXPECT_EQ(loaded, fake.module);
    EXPECT_EQ(startupProfiler.file_opens.load(), 1u);
    EXPECT_EQ(startupProfiler.read_bytes.load(), 4u);
    EXPECT_EQ(startupProfiler.dll_loads.load(), 1u);
}

} // namespace
