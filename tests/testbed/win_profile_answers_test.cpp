// Profile queries answered by a test's callback in place of a file: the
// answer must come out of the profile functions exactly as the same value
// read from a file would.

#include "testbed/win/file_handles_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

class ProfileAnswers : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }

    // Every query is answered with `value` (nothing: the key is absent).
    void AnswerAll(std::optional<std::u16string> value)
    {
        // The lambda holds this and its own copy of value, so it keeps answering with that text
        // until it is replaced or reset.
        standin::AnswerProfileQueries([this, value](const standin::ProfileQuery& query) {
            queries_.push_back(query);
            return value;
        });
    }

    std::u16string FileWith(const std::string& line)
    {
        // Writes the given line under [Sect] into file.ini and returns that file's path widened to
        // UTF-16.
        return standin::Widen(tempDir_.Write("file.ini", "[Sect]\n" + line + "\n"));
    }

    TempDir tempDir_;
    std::vector<standin::ProfileQuery> queries_;
};

// Value texts a file line can hold, each answered and read from a file.
const char* const kValues[] = {
    "42",     " 42 ",   "\"7\"",  "'x y'",  "\"\"",       "0x1F",       "0X1f", "010",
    "0o17",   "0b101",  "-1",     "+5",     "12abc",      "4294967297", "yes",  "",
    "\t-0x8", "\"3",    "2147483648",       "0xFFFFFFFFF", "- 4",       "  \"  9 \"  ",
};

TEST_F(ProfileAnswers, AnsweredValuesReadAsTheSameValueInAFile)
{
    for (const char* value : kValues) {
        SCOPED_TRACE(std::string("value [") + value + "]");
        const std::u16string path = FileWith(std::string("Key=") + value);
        // Eight units hold at most seven characters, so longer values also compare how they are
        // truncated.
        WCHAR fromFile[8] = {};
        // Answers are switched off here, so both reads below come from the file.
        standin::AnswerProfileQueries(nullptr);
        const UINT fileNumber = GetPrivateProfileIntW(u"Sect", u"Key", 77, path.c_str());
        const DWORD fileCopied = GetPrivateProfileStringW(u"Sect", u"Key", u"d", fromFile, 8, path.c_str());

        AnswerAll(standin::Widen(value));
        WCHAR answered[8] = {};
        // Once answers are on, the file name plays no part and only the answered text decides the
        // result.
        EXPECT_EQ(GetPrivateProfileIntW(u"Sect", u"Key", 77, u"unused.ini"), fileNumber);
        // 0xDEAD before the call shows that an answered string sets ERROR_SUCCESS itself, as a key
        // found in a file does.
        SetLastError(0xDEAD);
        EXPECT_EQ(GetPrivateProfileStringW(u"Sect", u"Key", u"d", answered, 8, u"unused.ini"), fileCopied);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        // All eight units are compared, including those past the terminator, which start as zero
        // in both buffers.
        EXPECT_EQ(std::u16string(answered, 8), std::u16string(fromFile, 8));
    }
}

TEST_F(ProfileAnswers, TheAnswererSeesEachQueryAndNoFileIsRead)
{
    const std::u16string path = FileWith("Key=5");
    AnswerAll(u"9");
    WCHAR buffer[4] = {};
    // The file holds 5 but the answer 9 wins, and the key Other, which the file lacks, is answered
    // as well.
    EXPECT_EQ(GetPrivateProfileIntW(u"Sect", u"Key", -3, path.c_str()), 9u);
    EXPECT_EQ(GetPrivateProfileStringW(u"Sect", u"Other", nullptr, buffer, 4, path.c_str()), 1u);
    EXPECT_EQ(std::u16string(buffer), u"9");
    ASSERT_EQ(queries_.size(), 2u);
    EXPECT_EQ(queries_[0].section, u"Sect");
    EXPECT_EQ(queries_[0].key, u"Key");
    EXPECT_TRUE(queries_[0].integer);
    EXPECT_EQ(queries_[0].defaultValue, -3);
    EXPECT_EQ(queries_[1].key, u"Other");
    EXPECT_FALSE(queries_[1].integer);
    // A null default reaches the answerer as empty text.
    EXPECT_EQ(queries_[1].defaultText, u"");
    // No file was opened for either query.
    EXPECT_TRUE(standin::FileOpenCalls().empty());
}

TEST_F(ProfileAnswers, NoAnswerGivesTheDefaultAsAMissingKeyDoes)
{
    AnswerAll(std::nullopt);
    // The absent answer yields the default -2, returned as the UINT 0xFFFFFFFE.
    EXPECT_EQ(GetPrivateProfileIntW(u"Sect", u"Key", -2, u"x.ini"), 0xFFFFFFFEu);
    WCHAR buffer[16] = {};
    SetLastError(0);
    // The default loses its trailing blanks, so 3 units are copied, and the last error is
    // ERROR_FILE_NOT_FOUND as for a key missing from a file; the answerer still sees the untrimmed
    // default.
    EXPECT_EQ(GetPrivateProfileStringW(u"Sect", u"Key", u"def  ", buffer, 16, u"x.ini"), 3u);
    EXPECT_EQ(std::u16string(buffer), u"def");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(queries_.size(), 2u);
    EXPECT_EQ(queries_[1].defaultText, u"def  ");
}

TEST_F(ProfileAnswers, LongAnswersAreCutToTheBufferAndTerminated)
{
    AnswerAll(u"abcdefgh");
    WCHAR buffer[6] = {u'#', u'#', u'#', u'#', u'#', u'#'};
    // With size 4, three characters and a NUL are written and the last two '#' stay; the returned
    // count excludes the NUL.
    EXPECT_EQ(GetPrivateProfileStringW(u"S", u"K", u"", buffer, 4, u"x.ini"), 3u);
    EXPECT_EQ(std::u16string(buffer, 6), std::u16string(u"abc\0##", 6));
    // A zero size or a null buffer copies nothing and returns 0.
    EXPECT_EQ(GetPrivateProfileStringW(u"S", u"K", u"", buffer, 0, u"x.ini"), 0u);
    EXPECT_EQ(GetPrivateProfileStringW(u"S", u"K", u"", nullptr, 4, u"x.ini"), 0u);
    // Text no file line could hold still reaches the caller as it is.
    AnswerAll(std::u16string(u"a\0b\nc", 5));
    // All 5 units, NUL and newline included, are copied and followed by a terminator.
    EXPECT_EQ(GetPrivateProfileStringW(u"S", u"K", u"", buffer, 6, u"x.ini"), 5u);
    EXPECT_EQ(std::u16string(buffer, 6), std::u16string(u"a\0b\nc\0", 6));
}

TEST_F(ProfileAnswers, ListsStillComeFromTheFileAndResetEndsTheAnswers)
{
    const std::u16string path = FileWith("Key=5");
    AnswerAll(u"9");
    WCHAR buffer[16] = {};
    // A null key lists key names, each ending in a NUL, with one more NUL at the end; the count of
    // 4 covers Key and its NUL but not the final one.
    EXPECT_EQ(GetPrivateProfileStringW(u"Sect", nullptr, u"", buffer, 16, path.c_str()), 4u);
    EXPECT_EQ(std::u16string(buffer, 5), std::u16string(u"Key\0\0", 5));
    // Listing key names never asks the answerer.
    EXPECT_TRUE(queries_.empty());

    standin::Reset();
    // After Reset the file's own value 5 is read, and the removed callback logs nothing.
    EXPECT_EQ(GetPrivateProfileIntW(u"Sect", u"Key", 0, path.c_str()), 5u);
    EXPECT_TRUE(queries_.empty());
}

} // namespace
