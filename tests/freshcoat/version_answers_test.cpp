// GetVersionExA/W answered through the game's import entries once the
// installer's pass ran: which answer wins, what the caller's structure
// holds afterwards, the exact call line, and sizes the hooks must not touch.
#include "version_test_support.h"

#include "testbed/win/libraries_control.h"
#include "tests/freshcoat/allocation_counting.h"

#include "tests/support/version_block.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace version_test;

using Probe = VersionBlock;

BOOL Query(bool wide, void* info)
{
    return wide ? standin_game::RunVersionQueryW(info) : standin_game::RunVersionQueryA(info);
}

class VersionAnswers : public ::testing::Test {
protected:
    // The second argument to InstallVersionHooks turns call lines on; the logging-off test
    // reinstalls with false.
    void SetUp() override
    {
        StartOver();
        ASSERT_TRUE(InstallVersionHooks(standin_game::Image(), true));
        standin::ClearMessageLines();
    }
    void TearDown() override { EXPECT_EQ(standin_game::VersionQueryFaults(), 0u); }
};

// Only the version fields and the CSD text are set. The expected lines show the kernel answer's
// extras as sp=0.0 suite=0x100 product=1, which come from the answer's defaults.
standin::GetVersionExAnswer Kernel(DWORD major, DWORD minor, DWORD build, DWORD platform = 2)
{
    standin::GetVersionExAnswer answer;
    answer.major = major;
    answer.minor = minor;
    answer.build = build;
    answer.platformId = platform;
    answer.csdText = u"kernel text";
    return answer;
}

// Every extended field gets a value that differs from the kernel answer's, so the probe shows
// which source filled them.
standin::RtlVersionAnswer Rtl(DWORD major, DWORD minor, DWORD build, DWORD platform = 2)
{
    standin::RtlVersionAnswer answer;
    answer.major = major;
    answer.minor = minor;
    answer.build = build;
    answer.platformId = platform;
    answer.csdText = u"Service Pack 1";
    answer.servicePackMajor = 1;
    answer.servicePackMinor = 2;
    answer.suiteMask = 0x110;
    answer.productType = 3;
    return answer;
}

enum class RtlState { Present, Hidden, Failing };

struct Expected {
    DWORD major, minor, build, platform;
    const char* text;   // the CSD text the caller gets
    bool fromRtl;       // the extra fields are the RtlGetVersion ones (else kernel32's)
};

struct ChoiceCase {
    const char* name;
    standin::GetVersionExAnswer kernel;
    standin::RtlVersionAnswer rtl;
    RtlState rtlState;
    BOOL result;
    Expected expected;
    // The call line up to its stack text, for the plain and the extended
    // size; "{call}" stands for the API name and the size.
    const char* plainLine;
    const char* extendedLine;
};

const char* const kKernelExtras = "sp=0.0 suite=0x100 product=1";

// The cases trace the choice rule. RtlGetVersion wins when its major.minor.build is newer, and on
// a tie platform 2 beats platform 1. Otherwise the kernel32 answer stays, even when only the
// service pack differs. An all-zero Rtl answer loses. A failed GetVersionEx is answered from
// RtlGetVersion alone. With neither source answering, the result is FALSE and the fields keep
// their fill. The plain-size lines report the kernel extras as zero, since a plain structure
// carries none.
std::vector<ChoiceCase> ChoiceCases()
{
    // GetVersionEx is set to fail with ERROR_ACCESS_DENIED, so no reported version exists.
    standin::GetVersionExAnswer failing = Kernel(6, 2, 9200);
    failing.failWithError = ERROR_ACCESS_DENIED;
    // The version matches the kernel's 10.0.19045 and suite 0x100 and product 1 match its
    // defaults; only the service pack differs, and the kernel answer still stays.
    standin::RtlVersionAnswer sameButServicePack = Rtl(10, 0, 19045);
    sameButServicePack.servicePackMajor = 1;
    sameButServicePack.servicePackMinor = 0;
    sameButServicePack.suiteMask = 0x100;
    sameButServicePack.productType = 1;
    standin::RtlVersionAnswer failingRtl = Rtl(10, 0, 19045);
    failingRtl.status = STATUS_INVALID_PARAMETER;
    // Every Rtl field is zero here, platform included.
    standin::RtlVersionAnswer zeroRtl = Rtl(0, 0, 0, 0);
    zeroRtl.suiteMask = 0;
    zeroRtl.productType = 0;
    (void)kKernelExtras;
    return {
        {"NewerTrueVersionWins", Kernel(6, 2, 9200), Rtl(10, 0, 19045), RtlState::Present, TRUE,
         {10, 0, 19045, 2, "Service Pack 1", true},
         "{call} -> 10.0.19045 platform=2 sp=1.2 suite=0x110 product=3, reported=6.2.9200 platform=2 sp=0.0 suite=0x0 product=0, source=RtlGetVersion",
         "{call} -> 10.0.19045 platform=2 sp=1.2 suite=0x110 product=3, reported=6.2.9200 platform=2 sp=0.0 suite=0x100 product=1, source=RtlGetVersion"},
        {"EqualVersionsKeepKernelAnswer", Kernel(10, 0, 19045), sameButServicePack, RtlState::Present, TRUE,
         {10, 0, 19045, 2, "kernel text", false},
         "{call} -> 10.0.19045 platform=2 sp=0.0 suite=0x0 product=0, reported=10.0.19045 platform=2 sp=0.0 suite=0x0 product=0, source=kernel32",
         "{call} -> 10.0.19045 platform=2 sp=0.0 suite=0x100 product=1, reported=10.0.19045 platform=2 sp=0.0 suite=0x100 product=1, source=kernel32"},
        {"NtPlatformBreaksATie", Kernel(10, 0, 19045, 1), Rtl(10, 0, 19045, 2), RtlState::Present, TRUE,
         {10, 0, 19045, 2, "Service Pack 1", true},
         "{call} -> 10.0.19045 platform=2 sp=1.2 suite=0x110 product=3, reported=10.0.19045 platform=1 sp=0.0 suite=0x0 product=0, source=RtlGetVersion",
         "{call} -> 10.0.19045 platform=2 sp=1.2 suite=0x110 product=3, reported=10.0.19045 platform=1 sp=0.0 suite=0x100 product=1, source=RtlGetVersion"},
        {"FailedGetVersionExAnswersFromRtl", failing, Rtl(10, 0, 19045), RtlState::Present, TRUE,
         {10, 0, 19045, 2, "Service Pack 1", true},
         "{call} -> 10.0.19045 platform=2 sp=1.2 suite=0x110 product=3, reported=<unavailable>, source=RtlGetVersion",
         "{call} -> 10.0.19045 platform=2 sp=1.2 suite=0x110 product=3, reported=<unavailable>, source=RtlGetVersion"},
        {"OlderTrueVersionLoses", Kernel(6, 2, 9200), Rtl(6, 1, 7601), RtlState::Present, TRUE,
         {6, 2, 9200, 2, "kernel text", false},
         "{call} -> 6.2.9200 platform=2 sp=0.0 suite=0x0 product=0, reported=6.2.9200 platform=2 sp=0.0 suite=0x0 product=0, source=kernel32",
         "{call} -> 6.2.9200 platform=2 sp=0.0 suite=0x100 product=1, reported=6.2.9200 platform=2 sp=0.0 suite=0x100 product=1, source=kernel32"},
        {"EmptyTrueVersionLoses", Kernel(6, 2, 9200), zeroRtl, RtlState::Present, TRUE,
         {6, 2, 9200, 2, "kernel text", false},
         "{call} -> 6.2.9200 platform=2 sp=0.0 suite=0x0 product=0, reported=6.2.9200 platform=2 sp=0.0 suite=0x0 product=0, source=kernel32",
         "{call} -> 6.2.9200 platform=2 sp=0.0 suite=0x100 product=1, reported=6.2.9200 platform=2 sp=0.0 suite=0x100 product=1, source=kernel32"},
        {"MissingRtlGivesKernelAnswer", Kernel(6, 2, 9200), Rtl(10, 0, 19045), RtlState::Hidden, TRUE,
         {6, 2, 9200, 2, "kernel text", false},
         "{call} -> 6.2.9200 platform=2 sp=0.0 suite=0x0 product=0, reported=6.2.9200 platform=2 sp=0.0 suite=0x0 product=0, source=kernel32",
         "{call} -> 6.2.9200 platform=2 sp=0.0 suite=0x100 product=1, reported=6.2.9200 platform=2 sp=0.0 suite=0x100 product=1, source=kernel32"},
        {"FailingRtlGivesKernelAnswer", Kernel(6, 2, 9200), failingRtl, RtlState::Failing, TRUE,
         {6, 2, 9200, 2, "kernel text", false},
         "{call} -> 6.2.9200 platform=2 sp=0.0 suite=0x0 product=0, reported=6.2.9200 platform=2 sp=0.0 suite=0x0 product=0, source=kernel32",
         "{call} -> 6.2.9200 platform=2 sp=0.0 suite=0x100 product=1, reported=6.2.9200 platform=2 sp=0.0 suite=0x100 product=1, source=kernel32"},
        {"NeitherAnswers", failing, Rtl(10, 0, 19045), RtlState::Hidden, FALSE,
         {0xABABABAB, 0xABABABAB, 0xABABABAB, 0xABABABAB, nullptr, false},
         "{call} -> 0.0.0 platform=0 sp=0.0 suite=0x0 product=0, reported=<unavailable>, source=kernel32",
         "{call} -> 0.0.0 platform=0 sp=0.0 suite=0x0 product=0, reported=<unavailable>, source=kernel32"},
    };
}

// Replaces the first "{call}" in the line. A line without one makes find return npos, and replace
// then throws std::out_of_range.
std::string Fill(std::string line, const std::string& call)
{
    line.replace(line.find("{call}"), 6, call);
    return line;
}

TEST_F(VersionAnswers, EachSizeGetsTheNewerAnswerAndItsCallLine)
{
    for (const ChoiceCase& c : ChoiceCases()) {
        for (bool wide : {false, true}) {
            for (bool extended : {false, true}) {
                // 148, 156, 276 and 284 are the sizes of OSVERSIONINFOA, OSVERSIONINFOEXA,
                // OSVERSIONINFOW and OSVERSIONINFOEXW.
                const DWORD size = wide ? (extended ? 284 : 276) : (extended ? 156 : 148);
                const std::string call = std::string(wide ? "GetVersionExW" : "GetVersionExA") +
                                         "(size=" + std::to_string(size) + ")";
                SCOPED_TRACE(std::string(c.name) + " " + call);
                // Each combination starts over and reinstalls because a hidden export and the set
                // answers would otherwise carry into the next one.
                StartOver();
                ASSERT_TRUE(InstallVersionHooks(standin_game::Image(), true));
                standin::ClearMessageLines();
                standin::SetGetVersionExAnswer(c.kernel);
                standin::SetRtlVersionAnswer(c.rtl);
                if (c.rtlState == RtlState::Hidden)
                    standin::HideExport("ntdll.dll", "RtlGetVersion");

                Probe probe(size);
                EXPECT_EQ(Query(wide, probe.bytes.data()), c.result);

                const Expected& e = c.expected;
                // Fields sit at offsets 0, 4, 8, 12 and 16: size, major, minor, build and
                // platform. The CSD text follows from offset 20.
                EXPECT_EQ(probe.Field(0), size) << "the size field stays";
                EXPECT_EQ(probe.Field(4), e.major);
                EXPECT_EQ(probe.Field(8), e.minor);
                EXPECT_EQ(probe.Field(12), e.build);
                EXPECT_EQ(probe.Field(16), e.platform);
                // NeitherAnswers has no expected text, so the text is not checked there.
                if (e.text != nullptr) {
                    if (wide) {
                        EXPECT_EQ(probe.WideText(), standin::Widen(e.text));
                    } else {
                        EXPECT_EQ(probe.NarrowText(), e.text);
                    }
                }
                // The extended fields start right after the plain structure: service pack major
                // and minor, then the suite mask as 16-bit words, then the product type as one
                // byte.
                const std::size_t extras = wide ? 276 : 148;
                if (extended && c.result) {
                    const standin::RtlVersionAnswer& r = c.rtl;
                    const standin::GetVersionExAnswer& k = c.kernel;
                    EXPECT_EQ(probe.Word(extras), e.fromRtl ? r.servicePackMajor : k.servicePackMajor);
                    EXPECT_EQ(probe.Word(extras + 2), e.fromRtl ? r.servicePackMinor : k.servicePackMinor);
                    EXPECT_EQ(probe.Word(extras + 4), e.fromRtl ? r.suiteMask : k.suiteMask);
                    EXPECT_EQ(probe.bytes[extras + 6], e.fromRtl ? r.productType : k.productType);
                }
                // The probe is larger than the declared size, and every byte past that size must
                // still hold 0xAB.
                for (std::size_t i = size; i < probe.bytes.size(); ++i)
                    ASSERT_EQ(probe.bytes[i], 0xAB) << "written past the declared size at " << i;

                // Exactly one call line is written per query. Its stack text, if any, must start
                // with ", stack=", and it must carry no "phase=", which marks an early line.
                const std::vector<std::string> lines = CallLines();
                ASSERT_EQ(lines.size(), 1u);
                std::string rest;
                EXPECT_EQ(WithoutStack(lines[0], &rest), Fill(extended ? c.extendedLine : c.plainLine, call));
                EXPECT_TRUE(rest.empty() || rest.rfind(", stack=", 0) == 0) << rest;
                EXPECT_EQ(rest.find("phase="), std::string::npos) << "not an early line";
            }
        }
    }
}

// The ANSI text is the conversion of the Rtl text, at most 127 bytes and terminated; the wide text
// keeps at most 127 units. For example, 100 accented units fit the wide field whole, but their
// narrowed form is cut to its first 127 bytes. A full 128-unit field with no terminator gives 127
// in both forms.
TEST_F(VersionAnswers, ServicePackTextIsConvertedForTheAnsiFormAndCutAt127)
{
    const std::u16string full128(128, u'x');   // RtlGetVersion leaves no terminator
    const std::string accented = standin::Narrow(std::u16string(100, u'\u00e9'));
    struct Case {
        const char* name;
        std::u16string rtlText;
        std::string ansi;
        std::u16string wide;
    } cases[] = {
        {"Cyrillic", u"\u041f\u0430\u043a\u0435\u0442 2", "\xd0\x9f\xd0\xb0\xd0\xba\xd0\xb5\xd1\x82 2",
         u"\u041f\u0430\u043a\u0435\u0442 2"},
        {"UnterminatedFullField", full128, std::string(127, 'x'), std::u16string(127, u'x')},
        {"LongConversionCutByBytes", std::u16string(100, u'\u00e9'), accented.substr(0, 127),
         std::u16string(100, u'\u00e9')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::RtlVersionAnswer rtl = Rtl(10, 0, 19045);
        rtl.csdText = c.rtlText;
        // The fixture's install is reused for every case; only the Rtl answer changes.
        standin::SetRtlVersionAnswer(rtl);
        for (DWORD size : {148u, 156u}) {
            Probe probe(size);
            ASSERT_EQ(standin_game::RunVersionQueryA(probe.bytes.data()), TRUE);
            EXPECT_EQ(probe.NarrowText(), c.ansi);
            // The byte at offset 20 plus the text length must be the terminator.
            EXPECT_EQ(probe.bytes[20 + c.ansi.size()], 0) << "terminated";
        }
        for (DWORD size : {276u, 284u}) {
            Probe probe(size);
            ASSERT_EQ(standin_game::RunVersionQueryW(probe.bytes.data()), TRUE);
            EXPECT_EQ(probe.WideText(), c.wide);
        }
    }
}

TEST_F(VersionAnswers, OtherSizesAndNullArePassedOnUntouched)
{
    struct Case {
        bool wide;
        DWORD size;
        bool null;
    } cases[] = {
        {false, 150, false}, {false, 0, false}, {false, 0xFFFFFFFF, false}, {false, 276, false},
        {false, 0, true},    {true, 150, false}, {true, 0, false},         {true, 0xFFFFFFFF, false},
        {true, 156, false},  {true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wide ? "W" : "A") + " size " + std::to_string(c.size) +
                     (c.null ? " null" : ""));
        StartOver();
        ASSERT_TRUE(InstallVersionHooks(standin_game::Image(), true));
        standin::ClearMessageLines();

        Probe probe(c.size);
        const Probe before = probe;
        EXPECT_EQ(Query(c.wide, c.null ? nullptr : probe.bytes.data()), FALSE);
        EXPECT_EQ(probe.bytes, before.bytes);

        const std::vector<standin::VersionCall> calls = standin::VersionCalls();
        ASSERT_EQ(calls.size(), 1u) << "passed on, and RtlGetVersion not asked";
        EXPECT_EQ(calls[0].function, c.wide ? "GetVersionExW" : "GetVersionExA");
        EXPECT_EQ(calls[0].nullPointer, c.null);
        if (!c.null) {
            // A null pointer has no size field to check.
            EXPECT_EQ(calls[0].size, c.size);
        }
        EXPECT_TRUE(CallLines().empty());
    }
}

TEST_F(VersionAnswers, WithoutPreviousFunctionOtherSizesFailAndValidOnesAnswerFromRtl)
{
    // The hooks called as if their entry had been replaced with no previous
    // function known.
    __atomic_store_n(&previousGetVersionExA, nullptr, __ATOMIC_RELEASE);
    Probe odd(150);
    const Probe before = odd;
    EXPECT_EQ(GetVersionExAHook(reinterpret_cast<LPOSVERSIONINFOA>(odd.bytes.data())), FALSE);
    EXPECT_EQ(GetVersionExAHook(nullptr), FALSE);
    EXPECT_EQ(odd.bytes, before.bytes);
    EXPECT_TRUE(standin::VersionCalls().empty());

    Probe probe(148);
    EXPECT_EQ(GetVersionExAHook(reinterpret_cast<LPOSVERSIONINFOA>(probe.bytes.data())), TRUE);
    EXPECT_EQ(probe.Field(4), 10u);
    EXPECT_EQ(probe.Field(12), 19045u);
    ASSERT_EQ(CallLines().size(), 1u);
    EXPECT_EQ(WithoutStack(CallLines()[0]),
              "GetVersionExA(size=148) -> 10.0.19045 platform=2 sp=0.0 suite=0x100 product=1, "
              "reported=<unavailable>, source=RtlGetVersion");
}

TEST_F(VersionAnswers, WithLoggingOffAnAnswerComposesNothing)
{
    StartOver();
    // Reinstalled with call lines off.
    ASSERT_TRUE(InstallVersionHooks(standin_game::Image(), false));
    standin::ClearMessageLines();
    Probe probe(156);
    // Warm the lookup of RtlGetVersion once; after it the hook itself may not
    // allocate: the line is dropped before any text exists.
    ASSERT_EQ(standin_game::RunVersionQueryA(probe.bytes.data()), TRUE);
    const int allocations = freshcoat_test::AllocationsDuring([&] {
        for (int i = 0; i < 5; ++i)
            standin_game::RunVersionQueryA(probe.bytes.data());
    });
    // Five answered queries after the warm-up may not allocate at all, and no line may appear.
    EXPECT_EQ(allocations, 0);
    EXPECT_TRUE(CallLines().empty());
    EXPECT_EQ(probe.Field(4), 10u) << "still answered";
}

} // namespace
