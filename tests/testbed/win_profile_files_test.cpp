// The stand-in's profile (INI) functions against the rules Windows applies.

#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

// Text with embedded NUL bytes, all of it.
template <std::size_t N>
std::string Bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

class ProfileFiles : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }

    std::u16string Write(const std::string& name, const std::string& bytes)
    {
        return standin::Widen(tempDir_.Write(name, bytes));
    }

    TempDir tempDir_;
};

// One row of the string table: file is written as raw bytes, size is the buffer size in WCHARs,
// and expected gives both the copied text and, by its length, the return value.
struct StringCase {
    const char* what;
    std::string file;
    const char16_t* section;
    const char16_t* key;
    const char16_t* defaultText;
    DWORD size;
    std::u16string expected;
    DWORD expectedError;
};

TEST_F(ProfileFiles, StringValuesFollowTheWindowsRules)
{
    // 4 << 20 is 4194304 characters, far more than the 64-unit buffer can hold.
    const std::string big(4u << 20, 'x');
    // Among the rules shown, a repeated key gives its first value, a repeated section name is
    // searched only at its first occurrence, and lines before any section header never match.
    const StringCase cases[] = {
        {"plain", "[S]\nKey=Value\n", u"S", u"Key", u"d", 64, u"Value", ERROR_SUCCESS},
        {"blanks trimmed around lines, names and values",
         "  [ S ]  \r\n \t Key  =  some value \t \r\n", u"S", u"Key", u"d", 64, u"some value",
         ERROR_SUCCESS},
        {"section and key without case", "[sEcT]\nKEY=v\n", u"Sect", u"key", u"d", 64, u"v",
         ERROR_SUCCESS},
        {"first key wins", "[S]\nA=1\nA=2\n", u"S", u"A", u"d", 64, u"1", ERROR_SUCCESS},
        {"only the first section of a name is searched", "[S]\nA=1\n[S]\nB=2\n", u"S", u"B",
         u"d", 64, u"d", ERROR_FILE_NOT_FOUND},
        {"comment lines", "[S]\n;A=1\n; [T]\nA=2\n", u"S", u"A", u"d", 64, u"2", ERROR_SUCCESS},
        {"double quotes removed", "[S]\nA=\" spaced \"\n", u"S", u"A", u"d", 64, u" spaced ",
         ERROR_SUCCESS},
        {"single quotes removed", "[S]\nA='x'\n", u"S", u"A", u"d", 64, u"x", ERROR_SUCCESS},
        {"unmatched quotes kept", "[S]\nA='x\"\n", u"S", u"A", u"d", 64, u"'x\"", ERROR_SUCCESS},
        {"truncated to size-1", "[S]\nA=abcdef\n", u"S", u"A", u"d", 4, u"abc", ERROR_SUCCESS},
        {"carriage returns alone end lines", "[S]\rA=1\rB=2\r", u"S", u"B", u"d", 64, u"2",
         ERROR_SUCCESS},
        {"lines before any section belong to none", "A=1\n[S]\nB=2\n", u"S", u"A", u"d", 64,
         u"d", ERROR_FILE_NOT_FOUND},
        {"key without '=' has an empty value", "[S]\nFlag\n", u"S", u"Flag", u"d", 64, u"",
         ERROR_SUCCESS},
        {"missing section", "[S]\nA=1\n", u"T", u"A", u"def", 64, u"def", ERROR_FILE_NOT_FOUND},
        {"missing key", "[S]\nA=1\n", u"S", u"B", u"def", 64, u"def", ERROR_FILE_NOT_FOUND},
        {"default loses trailing blanks", "[S]\n", u"S", u"A", u"def \t ", 64, u"def",
         ERROR_FILE_NOT_FOUND},
        {"null default is empty", "[S]\n", u"S", u"A", nullptr, 64, u"", ERROR_FILE_NOT_FOUND},
        {"default truncated too", "", u"S", u"A", u"default", 4, u"def", ERROR_FILE_NOT_FOUND},
        {"bytes are 8-bit characters", "[S]\nA=caf\xE9\n", u"S", u"A", u"d", 64, u"caf\u00E9",
         ERROR_SUCCESS},
        {"UTF-8 with its mark", "\xEF\xBB\xBF[S]\nA=caf\xC3\xA9\n", u"S", u"A", u"d", 64,
         u"caf\u00E9", ERROR_SUCCESS},
        {"UTF-16LE with its mark",
         Bytes("\xFF\xFE[\0S\0]\0\n\0A\0=\0\xE9\0"), u"S", u"A", u"d", 64, u"\u00E9",
         ERROR_SUCCESS},
        {"binary garbage and NUL bytes", Bytes("\x01\xFF\0\n[S]\n\0\x02\xFE=\x03\nA=ok\n"),
         u"S", u"A", u"d", 64, u"ok", ERROR_SUCCESS},
        {"a 4 MB line before the key", "[S]\n" + big + "\nA=ok\n", u"S", u"A", u"d", 64, u"ok",
         ERROR_SUCCESS},
        {"a 4 MB value", "[S]\nA=" + big + "\n", u"S", u"A", u"d", 64, std::u16string(63, u'x'),
         ERROR_SUCCESS},
    };
    for (const StringCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string path = Write("case.ini", c.file);
        // Filled with '#' so the comparison shows exactly where the NUL was written; no case
        // passes a size above 64.
        WCHAR buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        // 12345 must not survive the call: success has to set ERROR_SUCCESS, and a missing key
        // ERROR_FILE_NOT_FOUND.
        SetLastError(12345);
        const DWORD result =
            GetPrivateProfileStringW(c.section, c.key, c.defaultText, buffer, c.size, path.c_str());
        EXPECT_EQ(std::u16string(buffer), c.expected);
        // The return value is the number of units copied, without the terminator.
        EXPECT_EQ(result, c.expected.size());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.expectedError));
    }
}

TEST_F(ProfileFiles, NoFileGivesTheDefault)
{
    // A directory named folder.ini must read exactly like a missing file.
    ASSERT_EQ(mkdir(tempDir_.File("folder.ini").c_str(), 0755), 0);
    const std::u16string missing = standin::Widen(tempDir_.File("missing.ini"));
    const std::u16string folder = standin::Widen(tempDir_.File("folder.ini"));
    for (const std::u16string& path : {missing, folder}) {
        SCOPED_TRACE(standin::Narrow(path));
        WCHAR buffer[16] = {};
        SetLastError(0);
        EXPECT_EQ(GetPrivateProfileStringW(u"S", u"A", u"def", buffer, 16, path.c_str()), 3u);
        EXPECT_EQ(std::u16string(buffer), u"def");
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        // In both cases the integer read falls back to its default.
        EXPECT_EQ(GetPrivateProfileIntW(u"S", u"A", 77, path.c_str()), 77u);
    }
}

TEST_F(ProfileFiles, BareFileNamesAreLookedUpInTheWindowsDirectory)
{
    Write("bare.ini", "[S]\nA=5\n");
    // Before the Windows directory is set, the bare name is not found in the temp directory, so
    // the default 1 comes back.
    EXPECT_EQ(GetPrivateProfileIntW(u"S", u"A", 1, u"bare.ini"), 1u);
    standin::SetWindowsDirectory(tempDir_.Path());
    EXPECT_EQ(GetPrivateProfileIntW(u"S", u"A", 1, u"bare.ini"), 5u);
}

TEST_F(ProfileFiles, IntegerValuesConvertLikeTheSystemDoes)
{
    struct IntCase {
        const char* value; // null: key absent
        INT defaultValue;
        UINT expected;
    };
    // Traced examples: "010" gives 10, so a leading zero is not octal here, unlike wcstoul below.
    // 4294967297 wraps to 1 modulo 2^32, -1 becomes 0xFFFFFFFF, "12abc" stops at the letters and
    // "yes" reads 0. An empty value, or quotes around nothing, gives the default.
    const IntCase cases[] = {
        {"42", 7, 42u},           {"\" 42\"", 7, 42u},      {"yes", 7, 0u},
        {"0x10", 7, 16u},         {"0X1f", 7, 31u},         {"010", 7, 10u},
        {"0o17", 7, 15u},         {"0b101", 7, 5u},         {"-1", 7, 0xFFFFFFFFu},
        {"+5", 7, 5u},            {"12abc", 7, 12u},        {"4294967297", 7, 1u},
        {"", 7, 7u},              {"\"\"", 7, 7u},          {"\"3\"", 7, 3u},
        {nullptr, -2, 0xFFFFFFFEu},
    };
    for (const IntCase& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
        // A null value writes an empty line, so the key is absent from the file.
        const std::string entry = c.value != nullptr ? std::string("Key=") + c.value : "";
        const std::u16string path = Write("int.ini", "[Freshcoat]\n" + entry + "\n");
        EXPECT_EQ(GetPrivateProfileIntW(u"Freshcoat", u"Key", c.defaultValue, path.c_str()),
                  c.expected);
    }
}

TEST(WideConversion, WcstoulFollowsTheWindowsRuntime)
{
    struct Case {
        const char16_t* text;
        int base;
        unsigned long expected;
        std::size_t consumed;
    };
    // Base 0 reads 0x as hex and a leading 0 as octal, so 017 is 15, and -1 wraps to 0xFFFFFFFF.
    // The overflowing 99999999999 stops at 0xFFFFFFFF yet consumes all 11 digits. A 0x with no hex
    // digit after it consumes nothing, so end stays at the start.
    const Case cases[] = {
        {u"  0x1F", 0, 31, 6},   {u"017", 0, 15, 3},          {u"17", 0, 17, 2},
        {u"-1", 0, 0xFFFFFFFFul, 2}, {u"+9z", 10, 9, 2},      {u"abc", 0, 0, 0},
        {u"0x", 0, 0, 0},        {u"0xg", 16, 0, 0},          {u"ff", 16, 255, 2},
        {u"99999999999", 0, 0xFFFFFFFFul, 11},                {u"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(standin::Narrow(c.text));
        WCHAR* end = nullptr;
        EXPECT_EQ(standin_wcstoul(c.text, &end, c.base), c.expected);
        // end - text is the number of UTF-16 units that were parsed.
        EXPECT_EQ(static_cast<std::size_t>(end - c.text), c.consumed);
    }
}

} // namespace
