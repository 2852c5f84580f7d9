// std::from_chars does the conversion: it never looks at the locale. What
// it does differently from strtod (no sign '+', no "0x", nothing written
// on overflow or underflow) is settled here, so both builds read a value
// the same everywhere.

#include "farsight/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsSign(char c)
{
    return c == '+' || c == '-';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char LowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Skips the C locale's white space and one sign; `negative` tells which.
const char* SkipSpaceAndSign(const char* p, const char* end, bool& negative)
{
    while (p < end && IsSpace(*p))
        ++p;
    negative = false;
    if (p < end && IsSign(*p)) {
        negative = *p == '-';
        ++p;
    }
    return p;
}

// For a number from_chars found out of range in [first, last) (its digits,
// point and exponent, no sign): whether it lies above the range rather
// than below it. The order of magnitude only needs the right sign, as an
// out-of-range value is hundreds of powers away from 1.
bool AboveRange(const char* first, const char* last, bool hex)
{
    const char exponentMark = hex ? 'p' : 'e';
    std::int64_t integerDigits = 0;     // before the point, leading zeros not counted
    std::int64_t fractionZeros = 0;     // after the point, before the first other digit
    bool point = false;
    bool significant = false;
    const char* p = first;
    for (; p < last && LowerAscii(*p) != exponentMark; ++p) {
        if (*p == '.') {
            point = true;
        } else if (!point) {
            if (significant || *p != '0') {
                significant = true;
                ++integerDigits;
            }
        } else if (!significant) {
            if (*p == '0')
                ++fractionZeros;
            else
                significant = true;
        }
    }
    std::int64_t order = integerDigits > 0 ? integerDigits - 1 : -(fractionZeros + 1);
    if (hex)
        order *= 4;   // hexadecimal digits, binary exponent

    std::int64_t exponent = 0;
    if (p < last) {
        ++p;
        bool negative = false;
        if (p < last && IsSign(*p)) {
            negative = *p == '-';
            ++p;
        }
        constexpr std::int64_t kEnough = 100000000;
        for (; p < last && IsDigit(*p); ++p)
            if (exponent < kEnough)
                exponent = exponent * 10 + (*p - '0');
        if (negative)
            exponent = -exponent;
    }
    return order + exponent >= 0;
}

double Signed(double value, bool negative)
{
    return negative ? -value : value;
}

} // namespace

double LeadingNumber(std::string_view text)
{
    const char* const end = text.data() + text.size();
    bool negative = false;
    const char* p = SkipSpaceAndSign(text.data(), end, negative);
    // A second sign is no number; from_chars would take a '-' here.
    if (p == end || IsSign(*p))
        return 0.0;

    bool hex = false;
    if (end - p >= 2 && p[0] == '0' && LowerAscii(p[1]) == 'x') {
        // Without hexadecimal digits after it, "0x" reads as the 0 alone
        // (from_chars would also take a sign, "inf" or "nan" there).
        if (end - p == 2 || !(IsHexDigit(p[2]) || p[2] == '.'))
            return Signed(0.0, negative);
        p += 2;
        hex = true;
    }

    double value = 0.0;
    const std::from_chars_result result =
        std::from_chars(p, end, value, hex ? std::chars_format::hex : std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range)
        value = AboveRange(p, result.ptr, hex) ? HUGE_VAL : 0.0;
    else if (result.ec != std::errc{})
        return hex ? Signed(0.0, negative) : 0.0;
    return Signed(value, negative);
}

long LeadingInteger(std::string_view text)
{
    const char* const end = text.data() + text.size();
    bool negative = false;
    const char* p = SkipSpaceAndSign(text.data(), end, negative);
    if (p == end || !IsDigit(*p))
        return 0;
    // from_chars takes the '-' itself, so that the lowest long converts.
    long value = 0;
    const std::from_chars_result result = std::from_chars(negative ? p - 1 : p, end, value, 10);
    if (result.ec == std::errc::result_out_of_range)
        return negative ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
    return value;
}
