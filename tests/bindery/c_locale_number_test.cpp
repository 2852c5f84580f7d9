#include "bindery/c_locale_number.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <string>

namespace {

// What the C library's strtol gives in the "C" locale (the tests run in
// it), with where it stopped and whether it overflowed.
struct Reading {
    long value;
    long stop;
    bool overflow;
    bool operator==(const Reading&) const = default;
};

template <class Convert>
Reading Read(const std::string& text, int base, Convert convert)
{
    char* end = nullptr;
    errno = 0;
    const long value = convert(text.c_str(), &end, base);
    return {value, static_cast<long>(end - text.c_str()), errno == ERANGE};
}

TEST(CLocaleNumber, ReadsAsStrtolReadsInTheCLocale)
{
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    const char* const texts[] = {
        "", "5", "48", " 48", "\t\n\v\f\r 7", "+5", "-5", "- 5", "+", "-", " +", "+-5", "5x",
        "0x1F", "-0x1F", "0X", "0x", "0xg", "010", "08", "0b1", "2147483647", "2147483648",
        "-2147483648", "-2147483649", "99999999999999999999", "  -0", "\xA0" "5", "\x85" "5",
        "x5", ".5", "0", "00000000000000000000000042",
    };
    for (const int base : {0, 10}) {
        for (const char* text : texts) {
            SCOPED_TRACE(std::string("\"") + text + "\" base " + std::to_string(base));
            EXPECT_EQ(Read(text, base, CLocaleStrtol), Read(text, base, std::strtol));
        }
    }
    // A null end pointer is allowed, as for strtol.
    EXPECT_EQ(CLocaleStrtol(" 12", nullptr, 10), 12);
}

} // namespace
