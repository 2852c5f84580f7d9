// Numbers in Farsight.ini read as atof and atoi read them in the "C"
// locale, and the same in any locale the game may have set.
#include "farsight/number_text.h"

#include "tests/farsight/farsight_fixture.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace farsight_test {
namespace {

// The same double, with NaNs equal whatever their payload but not their sign.
bool SameNumber(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

const char* const kNumberTexts[] = {
    "0.1", "0.5", "1.0", "  1.5abc", "\t\v\f\r\n2.5", "+.5", "-.5", "+x", "-x", "+", "-", ".", "", "+-1", "-+1", "++1",
    "--1", "+ 1", "1e999", "-1e999", "1e-999", "-1e-999", "1.8e308", "1.7976931348623157e308", "2e-324", "1e-310",
    "4.9e-324", "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000001",
    "100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
    "0.0000001e-320", "123456789e-330", "1e99999999999999999999", "1e-99999999999999999999", "0x1p3", "0X1P3",
    "+0x1p3", "-0x1p3", "0x", "-0x", "0xg", "0x.", "0x.8", "0x1p", "0x1p-", "0x-1", "0x+1", "0x1p1024", "0x1p-1075",
    "0x1p-1074", "-0x1p99999", "0x0.0000001p-1070", "nan", "-nan", "+nan", "NaN", "nan(12)", "nan(", "inf", "-inf",
    "+inf", "INF", "infinity", "Infinit", "infx", "-0", "+0", "0", "00", "1e", "1e+", "1e-", "1E5", "1e+5x", "1.",
    "1.e3", ".e3", "e3", "1,5", "0,1", "3.4028236e38", "1e-45", "0.0099999", "  -2.5e-3;",
};

TEST(NumberText, LeadingNumberIsStrtodOfTheCLocale)
{
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    for (const char* text : kNumberTexts) {
        const double expected = std::strtod(text, nullptr);
        const double got = LeadingNumber(text);
        EXPECT_TRUE(SameNumber(got, expected)) << '"' << text << "\" gave " << got << ", strtod " << expected;
    }
}

TEST(NumberText, LeadingIntegerIsStrtolOfTheCLocale)
{
    const char* const texts[] = {
        "0", "2", "-1", "+7", " \t12x", "1.9", "-2147483648", "-2147483649", "2147483647", "2147483648",
        "99999999999", "-99999999999", "+-1", "-+1", "+", "-", "", "x", "0x10", "1e3", "+ 1", "007", "-0",
    };
    for (const char* text : texts)
        EXPECT_EQ(LeadingInteger(text), std::strtol(text, nullptr, 10)) << '"' << text << '"';
}

// Texts built from the characters numbers are made of, against the C
// library's own reading.
TEST(NumberText, GeneratedTextsReadAsTheCLibraryReadsThem)
{
    const std::string alphabet = "0123456789..eEpPxX+-+- \tinfatyINFATYn()";
    std::mt19937 random(20261215);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 12);
    for (int i = 0; i < 100000; ++i) {
        std::string text;
        for (int n = length(random); n > 0; --n)
            text.push_back(alphabet[pick(random)]);
        // Numbers start often with a digit or "0x": give those their share.
        if (i % 3 == 1)
            text.insert(0, "0x");
        else if (i % 3 == 2)
            text.insert(0, "1");
        const double expected = std::strtod(text.c_str(), nullptr);
        ASSERT_TRUE(SameNumber(LeadingNumber(text), expected)) << '"' << text << "\" strtod " << expected;
        ASSERT_EQ(LeadingInteger(text), std::strtol(text.c_str(), nullptr, 10)) << '"' << text << '"';
    }
}

// A scratch directory holding a de_DE locale compiled by localedef, made
// once per test program; empty when localedef could not make it.
const std::string& CompiledLocaleDir()
{
    static TempDir* dir = new TempDir;
    static const std::string made = [] {
        const std::string command = "localedef -i de_DE -f UTF-8 '" + dir->File("de_DE.UTF-8") + "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0 ? dir->Path() : std::string();
    }();
    return made;
}

// A locale whose decimal point is a comma, for the life of the object: an
// installed one if there is one, else one compiled with localedef. Active()
// is false where neither can be had.
class CommaLocale {
public:
    CommaLocale()
    {
        const char* const names[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8", "fr_FR"};
        for (const char* name : names)
            if (Try(name))
                return;
        if (CompiledLocaleDir().empty())
            return;
        ::setenv("LOCPATH", CompiledLocaleDir().c_str(), 1);
        locpathSet_ = true;
        Try("de_DE.UTF-8");
    }
    ~CommaLocale()
    {
        std::setlocale(LC_ALL, "C");
        if (locpathSet_)
            ::unsetenv("LOCPATH");
    }
    bool Active() const { return active_; }

private:
    bool Try(const char* name)
    {
        if (std::setlocale(LC_ALL, name) != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") == 0)
            active_ = true;
        else
            std::setlocale(LC_ALL, "C");
        return active_;
    }

    bool locpathSet_ = false;
    bool active_ = false;
};

TEST(NumberText, ACommaLocaleChangesNothing)
{
    std::vector<double> numbers;
    std::vector<long> integers;
    for (const char* text : kNumberTexts) {
        numbers.push_back(std::strtod(text, nullptr));
        integers.push_back(std::strtol(text, nullptr, 10));
    }

    CommaLocale comma;
    if (!comma.Active())
        GTEST_SKIP() << "no locale with a decimal comma is installed and localedef could not make one";
    // The fault this guards against is there: the C library now stops at '.'.
    ASSERT_EQ(std::strtod("0.5", nullptr), 0.0);

    for (std::size_t i = 0; i < std::size(kNumberTexts); ++i) {
        EXPECT_TRUE(SameNumber(LeadingNumber(kNumberTexts[i]), numbers[i])) << '"' << kNumberTexts[i] << '"';
        EXPECT_EQ(LeadingInteger(kNumberTexts[i]), integers[i]) << '"' << kNumberTexts[i] << '"';
    }
}

using CommaLocaleSettings = FarsightTest;

TEST_F(CommaLocaleSettings, FileReadsAsInTheCLocale)
{
    WriteIni("[Farsight]\ncl_FixedCrosshairSpread=0.1\ncl_CameraYSensitivity=0.5\ncl_CrosshairMode= 2\n"
             "cl_AltCameraYAxis=1\n");
    CommaLocale comma;
    if (!comma.Active())
        GTEST_SKIP() << "no locale with a decimal comma is installed and localedef could not make one";
    LoadFarsightSettings();
    EXPECT_EQ(FarsightSettings.fixedCrosshairSpread, 0.1f);
    EXPECT_EQ(FarsightSettings.cameraYSensitivity, 0.5f);
    EXPECT_EQ(FarsightSettings.crosshairMode, 2);
    EXPECT_TRUE(FarsightSettings.altCameraYAxis);
}

} // namespace
} // namespace farsight_test
