#include "freshcoat/core/diagnostics.h"
#include "freshcoat/core/messages.h"

#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <locale>
#include <string>
#include <vector>

namespace {

class MessagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        SetRuntimeLogSampleLimit(16);
        SetSetterElisionLogging(false);
        ElisionSampleCounter().store(0);
    }
};

std::string Composed(const std::function<void(MessageLine&)>& compose)
{
    MessageLine line;
    compose(line);
    return line.Text();
}

TEST_F(MessagesTest, PiecesFollowTheClassicFormattingRules)
{
    struct Case {
        std::function<void(MessageLine&)> compose;
        const char* expected;
    };
    // Integers are written in decimal, 64-bit values included. Bools are written as 1 and 0. Hex
    // gives lowercase digits without padding or prefix. Pointer gives eight zero-padded uppercase
    // digits. Floats keep six significant digits and switch to exponent form when needed, so
    // 1234567.0f becomes 1.23457e+06.
    const Case cases[] = {
        {[](MessageLine& l) { l << "text " << std::string("as ") << std::string_view("is") << '!'; },
         "text as is!"},
        {[](MessageLine& l) { l << -42 << ' ' << 4000000000u << ' ' << -7L << ' ' << 99UL; },
         "-42 4000000000 -7 99"},
        {[](MessageLine& l) { l << -5000000000LL << ' ' << 18000000000000000000ULL; },
         "-5000000000 18000000000000000000"},
        {[](MessageLine& l) { l << true << false; }, "10"},
        {[](MessageLine& l) { l << "0x" << Hex(0xCE322) << ' ' << 255 << ' ' << 1234567; },
         "0xce322 255 1234567"},
        {[](MessageLine& l) { l << "0x" << Hex(0) << "/0x" << Hex(0xFFFFFFFF); }, "0x0/0xffffffff"},
        {[](MessageLine& l) { l << Pointer(reinterpret_cast<const void*>(0x0A1B2C3D)); }, "0A1B2C3D"},
        {[](MessageLine& l) { l << Pointer(nullptr) << ' ' << Pointer(std::uintptr_t{0xF}); },
         "00000000 0000000F"},
        {[](MessageLine& l) { l << Pointer(std::uintptr_t{0xABCDEF01}) << ' ' << 17; },
         "ABCDEF01 17"},
        {[](MessageLine& l) { l << 0.5f << ' ' << 44100.0f << ' ' << 0.1f; }, "0.5 44100 0.1"},
        {[](MessageLine& l) { l << 1234567.0f << ' ' << 0.0000125f << ' ' << 1.0f / 3; },
         "1.23457e+06 1.25e-05 0.333333"},
        {[](MessageLine& l) { l << 16.666666 << ' ' << 2.0; }, "16.6667 2"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Composed(c.compose), c.expected);
}

// A locale that groups digits and writes a decimal comma, as some users'
// systems do.
struct GroupingPunctuation : std::numpunct<char> {
    // Decimal comma, dot as the thousands separator, groups of three: under this locale 1234567
    // and 2.5 would read 1.234.567 and 2,5.
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST_F(MessagesTest, GlobalLocaleDoesNotReachTheLine)
{
    // The facet is handed to std::locale, which owns it from then on. The previous global locale
    // is put back right after composing, so later tests run under the old locale.
    const std::locale previous =
        std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation));
    const std::string text = Composed([](MessageLine& l) { l << 1234567 << ' ' << 2.5f; });
    std::locale::global(previous);

    // The classic spelling proves the line ignores the global locale that was set while it was
    // composed.
    EXPECT_EQ(text, "1234567 2.5");
}

TEST_F(MessagesTest, EmittedLineReachesTheTestBedUnchanged)
{
    // A composed line and a ready string given to EmitMessage reach the capture verbatim and in
    // call order.
    MessageLine line;
    line << "Patched " << "KERNEL32.dll" << "!" << "Sleep";
    line.Emit();
    EmitMessage("second line");

    EXPECT_EQ(standin::MessageLines(),
              (std::vector<std::string>{"Patched KERNEL32.dll!Sleep", "second line"}));
}

TEST_F(MessagesTest, HostAddressText)
{
    // Zero has no location and reads "unknown". Any other value is written as an offset from the
    // host image name in lowercase hex.
    EXPECT_EQ(HostAddressText(0), "unknown");
    EXPECT_EQ(HostAddressText(0xCE322), "Corvelle.exe+0xce322");
    EXPECT_EQ(HostAddressText(1), "Corvelle.exe+0x1");
    EXPECT_EQ(HostAddressText(0xFFFFFFFF), "Corvelle.exe+0xffffffff");
}

TEST_F(MessagesTest, ApiFailureCarriesTheLastErrorOnlyWhenLogged)
{
    // With logging on, the line ends in GetLastError in decimal: ERROR_ACCESS_DENIED gives 5 and
    // 0xC0000005 gives 3221225477. The third call has logging off and adds no line.
    SetLastError(ERROR_ACCESS_DENIED);
    ComposeApiFailure("SetProcessDpiAwarenessContext", true);
    SetLastError(0xC0000005);
    ComposeApiFailure("RegisterRawInputDevices", true);
    SetLastError(ERROR_INVALID_PARAMETER);
    ComposeApiFailure("ClipCursor", false);

    EXPECT_EQ(standin::MessageLines(),
              (std::vector<std::string>{"SetProcessDpiAwarenessContext failed, gle=5",
                                        "RegisterRawInputDevices failed, gle=3221225477"}));
}

TEST_F(MessagesTest, SampleLimitLetsTheFirstLinesThrough)
{
    struct Case {
        std::uint32_t limit;
        int events;
        int expectedAllowed;
    };
    // The limit lets events 0 to limit-1 through: 16 of 20, or 1 of 5. A limit of 0 is uncapped,
    // so all 40 pass. The counter still advances on every call.
    const Case cases[] = {{16, 20, 16}, {1, 5, 1}, {0, 40, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        SetRuntimeLogSampleLimit(c.limit);
        std::atomic<std::uint32_t> counter{0};
        std::vector<int> allowedEvents;
        for (int i = 0; i < c.events; ++i) {
            if (SampleAllowed(counter, true))
                allowedEvents.push_back(i);
        }
        EXPECT_EQ(static_cast<int>(allowedEvents.size()), c.expectedAllowed);
        // The last allowed event is number limit-1, so the allowed events are the first ones in
        // order.
        EXPECT_EQ(allowedEvents.back(), c.expectedAllowed - 1); // the first ones, not any
        EXPECT_EQ(counter.load(), static_cast<std::uint32_t>(c.events));
    }
}

TEST_F(MessagesTest, SampleCounterMovesOnlyWhileLoggingAndNeverWrapsBackUnderTheLimit)
{
    // With logging off, the call is refused and the counter stays at 3.
    std::atomic<std::uint32_t> counter{3};
    EXPECT_FALSE(SampleAllowed(counter, false));
    EXPECT_EQ(counter.load(), 3u);

    // Starting at max-1, the first call moves the counter to max and later calls leave it there.
    // Wrapping to 0 would drop the counter back under the limit and let lines through again.
    counter.store(std::numeric_limits<std::uint32_t>::max() - 1);
    EXPECT_FALSE(SampleAllowed(counter, true));
    EXPECT_FALSE(SampleAllowed(counter, true));
    EXPECT_FALSE(SampleAllowed(counter, true));
    EXPECT_EQ(counter.load(), std::numeric_limits<std::uint32_t>::max());
}

TEST_F(MessagesTest, ElisionSummaryTextAndItsSharedLimit)
{
    // The 18 calls share ElisionSampleCounter, so only the first 16 lines appear, and the
    // setPaused summary, being the 18th, is dropped too. The format is "Elided redundant
    // <what>(<name>=<pointer>, <param>=<value>) at <host address>".
    SetSetterElisionLogging(true);
    for (int i = 0; i < 17; ++i) {
        ComposeElision("FMOD::Event setVolume", "event", reinterpret_cast<const void*>(0x0A1B2C3D),
                       "volume", 0.5f, 0xCE322);
    }
    ComposeElision("FMOD::Channel setPaused", "channel", reinterpret_cast<const void*>(0x10), "paused",
                   true, 0xC4CFE);

    const auto lines = standin::MessageLines();
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines.front(), "Elided redundant FMOD::Event setVolume(event=0A1B2C3D, volume=0.5) "
                             "at Corvelle.exe+0xce322");
    EXPECT_EQ(lines.back(), lines.front());
    EXPECT_EQ(ElisionSampleCounter().load(), 18u);
}

TEST_F(MessagesTest, ElisionSummaryWithoutLimitOrWithoutLogging)
{
    // A limit of 0 means no cap, so the counter already at 1000 still lets the line through.
    // Address 0 prints "at unknown". The second call has logging off, so it emits nothing and
    // leaves the counter at 1001.
    SetRuntimeLogSampleLimit(0);
    SetSetterElisionLogging(true);
    ElisionSampleCounter().store(1000);
    ComposeElision("FMOD::Channel setVolume", "channel", reinterpret_cast<const void*>(0x00C0FFEE),
                   "volume", 0.25f, 0);
    SetSetterElisionLogging(false);
    ComposeElision("FMOD::Channel setVolume", "channel", reinterpret_cast<const void*>(0x00C0FFEE),
                   "volume", 0.25f, 0xC3F6B);

    EXPECT_EQ(standin::MessageLines(),
              std::vector<std::string>{
                  "Elided redundant FMOD::Channel setVolume(channel=00C0FFEE, volume=0.25) at unknown"});
    EXPECT_EQ(ElisionSampleCounter().load(), 1001u);
}

} // namespace
