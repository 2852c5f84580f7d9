// The stand-in's version answers and text conversion: the sizes Windows
// accepts, the fields each layout gets, and WideCharToMultiByte's length
// rules.

#include "testbed/game/game_versions.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/versions_control.h"

#include "tests/support/version_block.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

namespace {

class Versions : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
};

using Block = VersionBlock;

TEST_F(Versions, GetVersionExAcceptsOnlyItsTwoLayoutsAndFillsOnlyTheirFields)
{
    standin::GetVersionExAnswer answer;
    answer.major = 6;
    answer.minor = 3;
    answer.build = 9600;
    answer.csdText = u"Service Pack 9";
    answer.servicePackMajor = 9;
    answer.suiteMask = 0x300;
    answer.productType = 3;
    // Every GetVersionEx call in the loop below gets this answer.
    standin::SetGetVersionExAnswer(answer);
    // Each size is accepted only by its own variant, 148 and 156 for A and 276 and 284 for W; near
    // misses, the other variant's sizes, 0 and the largest DWORD are refused.
    struct Case {
        bool wide;
        DWORD size;
        BOOL result;
    } cases[] = {
        {false, 148, TRUE}, {false, 156, TRUE}, {false, 276, FALSE}, {false, 150, FALSE},
        {false, 0, FALSE},  {false, 0xFFFFFFFF, FALSE},
        {true, 276, TRUE},  {true, 284, TRUE},  {true, 148, FALSE},  {true, 156, FALSE},
        {true, 0, FALSE},   {true, 0xFFFFFFFF, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wide ? "W " : "A ") + std::to_string(c.size));
        Block block(c.size);
        SetLastError(0);
        const BOOL result = c.wide ? GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(block.bytes.data()))
                                   : GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(block.bytes.data()));
        ASSERT_EQ(result, c.result);
        // The size field is never rewritten, whether the call succeeds or not.
        EXPECT_EQ(block.Field(0), c.size);
        if (!result) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            EXPECT_TRUE(block.UntouchedFrom(4));
            continue;
        }
        EXPECT_EQ(block.Field(4), 6u);
        EXPECT_EQ(block.Field(8), 3u);
        EXPECT_EQ(block.Field(12), 9600u);
        EXPECT_EQ(block.Field(16), 2u);
        if (c.wide) {
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(block.bytes.data() + 20)), u"Service Pack 9");
        } else {
            EXPECT_STREQ(reinterpret_cast<const char*>(block.bytes.data() + 20), "Service Pack 9");
        }
        // The plain layouts end at 148 (A: 20 bytes of numbers plus 128 one-byte chars) and 276
        // (W: 128 two-byte chars); the extended ones add 8 bytes, giving 156 and 284.
        const std::size_t extras = c.wide ? 276 : 148;
        if (c.size == extras) {
            EXPECT_TRUE(block.UntouchedFrom(extras)) << "the plain layout ends before the extra fields";
        } else {
            EXPECT_EQ(block.Field(extras), 9u);                 // service pack 9.0
            EXPECT_EQ(block.Field(extras + 4), 0x0003'0300u);   // suite, product, reserved 0
            EXPECT_TRUE(block.UntouchedFrom(c.size));
        }
    }
    // A null pointer is refused rather than read through.
    EXPECT_EQ(GetVersionExA(nullptr), FALSE);
}

TEST_F(Versions, GetVersionExCanFailWithAGivenError)
{
    standin::GetVersionExAnswer answer;
    // With failWithError set, GetVersionExA fails with that error even for a valid 148-byte block.
    answer.failWithError = ERROR_ACCESS_DENIED;
    standin::SetGetVersionExAnswer(answer);
    Block block(148);
    EXPECT_EQ(GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(block.bytes.data())), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(block.UntouchedFrom(4));
}

TEST_F(Versions, RtlGetVersionAnswersWithItsStatusAndMayLeaveTheTextUnterminated)
{
    standin::RtlVersionAnswer answer;
    // 128 characters fill the whole text field, leaving no room for a terminator; the comparison
    // below therefore takes exactly 128.
    answer.csdText = std::u16string(128, u'q');
    answer.servicePackMinor = 4;
    standin::SetRtlVersionAnswer(answer);
    Block full(284);
    ASSERT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(full.bytes.data())), STATUS_SUCCESS);
    // Version numbers and build are left unset in this answer, yet 10 and 19045 are expected.
    EXPECT_EQ(full.Field(4), 10u);
    EXPECT_EQ(full.Field(12), 19045u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(full.bytes.data() + 20), 128),
              std::u16string(128, u'q'));
    // The 4-byte read at 276 covers service pack major in its low half (0) and minor in its high
    // half (4).
    EXPECT_EQ(full.Field(276), 0x0004'0000u);
    EXPECT_TRUE(full.UntouchedFrom(284));

    // Only 276 and 284 are accepted; any other size gets STATUS_INVALID_PARAMETER and the block
    // stays as it was.
    for (DWORD size : {148u, 156u, 0u, 280u}) {
        Block block(size);
        EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(block.bytes.data())), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(block.UntouchedFrom(4));
    }

    // A failing status is returned as given, again without writing the block.
    answer.status = static_cast<NTSTATUS>(0xC0000001L);
    standin::SetRtlVersionAnswer(answer);
    Block failed(276);
    EXPECT_EQ(RtlGetVersion(reinterpret_cast<PRTL_OSVERSIONINFOW>(failed.bytes.data())), answer.status);
    EXPECT_TRUE(failed.UntouchedFrom(4));
    // Six calls were logged: the full one, the four refused sizes and the failed one.
    EXPECT_EQ(standin::VersionCalls().size(), 6u);
}

TEST_F(Versions, WideCharToMultiByteFollowsTheLengthRules)
{
    const char16_t text[] = u"a\u00e9\u20ac";   // 1 + 2 + 3 bytes in UTF-8
    char out[16];
    // Lengths count UTF-8 bytes: -1 converts the terminator too, 6 + 1 = 7, while an explicit
    // length of 3 characters gives 6 with no terminator; a 6-byte buffer is one short of 7.
    struct Case {
        const char* name;
        UINT codePage;
        int wideLength;
        int size;
        int result;
        DWORD error;
    } cases[] = {
        {"TerminatorCounted", CP_ACP, -1, 16, 7, 0},
        {"ExplicitLength", CP_UTF8, 3, 16, 6, 0},
        {"SizeZeroAsksForTheSize", CP_ACP, -1, 0, 7, 0},
        {"ShortBuffer", CP_ACP, -1, 6, 0, ERROR_INSUFFICIENT_BUFFER},
        {"EmptyInput", CP_ACP, 0, 16, 0, ERROR_INVALID_PARAMETER},
        {"OtherCodePage", 1252, -1, 16, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0x55 fill marks bytes the call did not write.
        std::memset(out, 0x55, sizeof out);
        SetLastError(0);
        // A zero size passes a null buffer, asking only for the needed length.
        const int result = WideCharToMultiByte(c.codePage, 0, text, c.wideLength, c.size ? out : nullptr,
                                               c.size, nullptr, nullptr);
        EXPECT_EQ(result, c.result);
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        // The expected bytes are the text's UTF-8 plus its terminator, cut to the result length.
        if (c.result > 0 && c.size > 0) {
            EXPECT_EQ(std::string(out, static_cast<std::size_t>(c.result)),
                      std::string("a\xc3\xa9\xe2\x82\xac\0", static_cast<std::size_t>(c.result)));
        }
    }
    // The short buffer got the whole characters that fit, no half of one.
    std::memset(out, 0x55, sizeof out);
    // 5 bytes hold a (1 byte) and the 2-byte character, 3 in all; the 3-byte one would need 6, so
    // it is left out and the call still fails.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 5, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(out, 3), "a\xc3\xa9");
    EXPECT_EQ(out[3], 0x55);
    // CP_UTF8 refuses a default character, as Windows does.
    BOOL used = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 16, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // CP_ACP accepts a default character and reports it unused, since every character converted.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, 16, "?", &used), 7);
    EXPECT_EQ(used, FALSE);
}

TEST_F(Versions, TheGameQueriesThroughItsImportEntriesWithoutFaults)
{
    standin_game::Build();
    OSVERSIONINFOEXA a{};
    a.dwOSVersionInfoSize = sizeof a;
    OSVERSIONINFOW w{};
    w.dwOSVersionInfoSize = sizeof w;
    EXPECT_EQ(standin_game::RunVersionQueryA(&a), TRUE);
    EXPECT_EQ(standin_game::RunVersionQueryW(&w), TRUE);
    EXPECT_EQ(standin_game::RunVersionQueryA(nullptr), FALSE);
    EXPECT_EQ(a.dwBuildNumber, 9200u);
    EXPECT_EQ(a.wSuiteMask, 0x100);
    EXPECT_EQ(w.dwMinorVersion, 2u);
    const auto calls = standin::VersionCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].function, "GetVersionExA");
    // 156 is the extended A structure's size, set from sizeof before the query.
    EXPECT_EQ(calls[0].size, 156u);
    EXPECT_EQ(calls[1].function, "GetVersionExW");
    EXPECT_TRUE(calls[2].nullPointer);
    EXPECT_EQ(standin_game::VersionQueryFaults(), 0u);
}

} // namespace
