// Configuring the profiler, flushing what it held, the first window and the
// one summary.
#include "profiler_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace profiler_test;

class ProfilerSummary : public ::testing::Test {
protected:
    // Hooks are installed with no image, so the tests call them directly, and each forwards to the
    // fakes.
    void SetUp() override
    {
        StartOver();
        InstallStartupHooks(nullptr);
        UseFakePrevious();
    }

    // Stack texts are cut off because they depend on code addresses.
    static std::vector<std::string> Lines() { return WithoutStacks(standin::MessageLines()); }
};

TEST_F(ProfilerSummary, FlushLineCountsHeldAndDroppedEvents)
{
    struct Case {
        int events;
        bool detail;
        std::vector<std::string> lines; // after the install line, the held texts cut
    };
    // No events gives no flush line; the buffer holds 32 texts, and with 35 events the last 3 are
    // counted as dropped.
    const Case cases[] = {
        {0, false, {}},
        {1, false, {"Flushing 1 buffered startup detail event(s)"}},
        {32, true, {"Flushing 32 buffered startup detail event(s)"}},
        {35, false, {"Flushing 32 buffered startup detail event(s) (3 dropped)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        StartOver();
        InstallStartupHooks(nullptr);
        UseFakePrevious();
        // With a zero threshold before configuration, each 0 ms open is slow enough for a "took"
        // event; the names e0, e1 and so on match no file class, so each open holds exactly one
        // event.
        startupProfiler.slow_io_threshold_ms.store(0);
        for (int i = 0; i < c.events; ++i)
            OpenA(("e" + std::to_string(i)).c_str());
        InstallStartupProfiler(nullptr, c.detail, 3);
        std::vector<std::string> expected{std::string("Installed startup profiler (detail_logs=") +
                                          (c.detail ? "on" : "off") + ", slow_io_threshold_ms=3)"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        // Only the first 32 texts were held, so only they are flushed.
        for (int i = 0; i < c.events && i < 32; ++i)
            expected.push_back("Startup file open took 0 ms: e" + std::to_string(i));
        EXPECT_EQ(Lines(), expected);
        // After the flush the buffer is empty and the drop count is back to zero.
        EXPECT_TRUE(BufferedEvents().empty());
        EXPECT_EQ(DroppedEvents(), 0u);
    }
}

TEST_F(ProfilerSummary, AfterConfigurationEventsFollowTheSettings)
{
    // With detail logs off, even a 50 ms open and load write nothing once configured.
    InstallStartupProfiler(nullptr, false, 0);
    standin::ClearMessageLines();
    fake.delayMs = 50;
    OpenA("Water.fxo");
    LoadLibraryAHook("d3d9.dll");
    EXPECT_TRUE(standin::MessageLines().empty());

    StartOver();
    InstallStartupHooks(nullptr);
    UseFakePrevious();
    // With detail logs on and a 10 ms threshold, the 10 ms open is reported and the 9 ms one is
    // not, but both still get their class's stack line.
    InstallStartupProfiler(nullptr, true, 10);
    standin::ClearMessageLines();
    fake.delayMs = 10;
    OpenA("Water.fxo");
    fake.delayMs = 9;
    OpenA("GAME.GXT");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Startup file open took 10 ms: Water.fxo",
                                                 "Startup file open stack for shader blob: Water.fxo",
                                                 "Startup file open stack for game text: GAME.GXT"}));
    // Once configured, events are written straight out and not held.
    EXPECT_TRUE(BufferedEvents().empty());
}

TEST_F(ProfilerSummary, HugeThresholdIsKeptAndShown)
{
    // The largest 32-bit threshold is kept and shown in full; a 60 s open stays below it yet still
    // sets the slowest open time.
    InstallStartupProfiler(nullptr, true, 0xFFFFFFFFu);
    fake.delayMs = 60000;
    OpenA("slow.dat");
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Installed startup profiler (detail_logs=on, slow_io_threshold_ms=4294967295)"}));
    EXPECT_EQ(startupProfiler.slowest_file_open_ms.load(), 60000u);
}

TEST_F(ProfilerSummary, SummaryOfTheFirstWindow)
{
    InstallStartupProfiler(nullptr, false, 3);
    fake.delayMs = 4;
    // Each read below returns 100 bytes, giving read_bytes=200.
    fake.bytesRead = 100;
    OpenA("a.dat");
    fake.delayMs = 12;
    OpenW(u"data\\b.img");
    DWORD read = 0;
    fake.delayMs = 0;
    ReadFileHook(fake.handle, nullptr, 100, &read, nullptr);
    ReadFileHook(fake.handle, nullptr, 100, &read, nullptr);
    fake.delayMs = 7;
    LoadLibraryAHook("d3d9.dll");
    fake.delayMs = 2;
    standin::ClearMessageLines();
    // The hook returns the window the fake answered.
    EXPECT_EQ(WindowA("GameWnd", nullptr), fake.window);
    // 4 + 12 + 0 + 0 + 7 ms since the clock started, and the window's 2.
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Startup first window call",
                           "Startup summary before first window: 25 ms, file_opens=2, read_calls=2, "
                           "read_bytes=200, dll_loads=1, class=GameWnd, title=<untitled>, "
                           "slowest_file_open_ms=12, slowest_dll_load_ms=7",
                           "Startup slowest file open: data\\b.img",
                           "Startup slowest dll load: d3d9.dll"}));
    // The first window's time is kept: 4+12+0+0+7+2 = 25 ms.
    EXPECT_EQ(startupProfiler.firstWindowMs.load(), 25u);

    // A second window changes nothing and composes nothing.
    standin::ClearMessageLines();
    fake.delayMs = 5;
    WindowA("OtherWnd", "Other");
    WindowW(u"OtherWnd", u"Other");
    EXPECT_TRUE(standin::MessageLines().empty());
    EXPECT_EQ(startupProfiler.firstWindowMs.load(), 25u);
    EXPECT_EQ(startupProfiler.firstWindowClass, "GameWnd");
    // A null title is stored as empty; <untitled> appears only in the summary text.
    EXPECT_EQ(startupProfiler.firstWindowTitle, "");
}

TEST_F(ProfilerSummary, WindowClassesAndTitles)
{
    // A title of 32767 characters is expected to come through whole.
    const std::u16string longTitle(32767, u'T');
    struct Case {
        bool wide;
        const void* className;
        const void* title;
        std::string shown; // ", class=..., title=..."
    };
    // Null classes, atom values (including 1 and 0xFFFF) and an empty class show as <unknown>;
    // null, empty or unconvertible titles, such as one with a lone surrogate, show as <untitled>.
    const Case cases[] = {
        {false, "GameWnd", "Corvelle", ", class=GameWnd, title=Corvelle"},
        {false, nullptr, nullptr, ", class=<unknown>, title=<untitled>"},
        {false, MAKEINTATOM(0xC123), "Corvelle", ", class=<unknown>, title=Corvelle"},
        {false, MAKEINTATOM(1), "", ", class=<unknown>, title=<untitled>"},
        {true, reinterpret_cast<const void*>(0xFFFF), u"Corvelle", ", class=<unknown>, title=Corvelle"},
        {true, u"GameWnd", u"Bad\xD800", ", class=GameWnd, title=<untitled>"},
        {true, u"", longTitle.c_str(), ", class=<unknown>, title=" + std::string(32767, 'T')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.substr(0, 40));
        StartOver();
        InstallStartupHooks(nullptr);
        UseFakePrevious();
        InstallStartupProfiler(nullptr, false, 3);
        if (c.wide)
            WindowW(static_cast<LPCWSTR>(c.className), static_cast<LPCWSTR>(c.title));
        else
            WindowA(static_cast<LPCSTR>(c.className), static_cast<LPCSTR>(c.title));
        const std::vector<std::string> lines = Lines();
        // Three lines: the install line, the first-window line and the summary.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2], "Startup summary before first window: 0 ms, file_opens=0, read_calls=0, "
                            "read_bytes=0, dll_loads=0" +
                                c.shown + ", slowest_file_open_ms=0, slowest_dll_load_ms=0");
    }
}

TEST_F(ProfilerSummary, FirstWindowBeforeConfigurationGivesNoSummary)
{
    // A window before configuration holds only its first-window line and composes no summary.
    WindowW(u"GameWnd", u"Corvelle");
    EXPECT_EQ(WithoutStacks(BufferedEvents()), std::vector<std::string>{"Startup first window call"});
    InstallStartupProfiler(nullptr, false, 3);
    // Configuring flushes the held line; the later window is not the first and adds nothing.
    WindowA("GameWnd", "Corvelle");
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Installed startup profiler (detail_logs=off, slow_io_threshold_ms=3)",
                           "Flushing 1 buffered startup detail event(s)", "Startup first window call"}));
}

TEST_F(ProfilerSummary, FirstWindowLineIsComposedWithDetailModeOff)
{
    InstallStartupProfiler(nullptr, false, 3);
    standin::ClearMessageLines();
    WindowA("GameWnd", "Corvelle");
    const std::vector<std::string> lines = standin::MessageLines();
    ASSERT_FALSE(lines.empty());
    std::string stack;
    EXPECT_EQ(WithoutStack(lines[0], &stack), "Startup first window call");
    // Even with detail logs off, the first-window line carries a stack text.
    EXPECT_NE(stack, "");
}

} // namespace
