// Numbers in wide text: the C runtime's wcstoul and the profile functions'
// integer reading.

#include "testbed/win/standin_internal.h"
#include "testbed/win/windows_standin.h"

#include <cerrno>
#include <climits>

namespace {

// The value of `c` as a digit in any base up to 36, or 36 when it is none.
// Deviation from the Windows runtime: only ASCII digits are digits here; the
// Windows runtime's wcstoul also accepts the decimal digits of several other
// scripts.
unsigned DigitValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'z')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'Z')
        return c - u'A' + 10;
    return 36;
}

bool IsCrtSpace(WCHAR c)
{
    return c == u' ' || (c >= 0x09 && c <= 0x0D);
}

} // namespace

// The Windows runtime's rules: leading white space, an optional sign, and
// for base 0 a "0x"/"0X" prefix (hexadecimal) or a leading "0" (octal), else
// decimal; base 16 also takes the "0x" prefix. When no digit is converted,
// the result is 0 and *end is the start of the text (also for a bare "0x",
// where other runtimes stop after the "0"). A value above 32 bits gives
// ULONG_MAX with errno ERANGE, whatever the sign; a '-' negates the value
// in unsigned arithmetic.
unsigned long standin_wcstoul(const WCHAR* text, WCHAR** end, int base)
{
    if (end != nullptr)
        *end = const_cast<WCHAR*>(text);
    if (text == nullptr || base < 0 || base == 1 || base > 36) {
        errno = EINVAL;
        return 0;
    }
    const WCHAR* p = text;
    while (IsCrtSpace(*p))
        ++p;
    bool negative = false;
    if (*p == u'-' || *p == u'+')
        negative = *p++ == u'-';
    if (base == 0)
        base = p[0] != u'0' ? 10 : (p[1] == u'x' || p[1] == u'X') ? 16 : 8;
    if (base == 16 && p[0] == u'0' && (p[1] == u'x' || p[1] == u'X'))
        p += 2;

    constexpr unsigned long long kMax = 0xFFFFFFFFull;
    unsigned long long value = 0;
    bool anyDigit = false;
    bool overflow = false;
    for (unsigned digit; (digit = DigitValue(*p)) < static_cast<unsigned>(base); ++p) {
        anyDigit = true;
        value = value * static_cast<unsigned>(base) + digit;
        if (value > kMax) {
            overflow = true;
            value = kMax; // keeps the product from overflowing 64 bits
        }
    }
    if (!anyDigit)
        return 0;
    if (end != nullptr)
        *end = const_cast<WCHAR*>(p);
    if (overflow) {
        errno = ERANGE;
        return ULONG_MAX;
    }
    const auto result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

namespace standin::internal {

// RtlUnicodeStringToInteger with base 0: characters up to the blank are
// skipped, then an optional '+' or '-', then a "0x"/"0X" (hexadecimal),
// "0o"/"0O" (octal) or "0b"/"0B" (binary) prefix, else decimal (a leading 0
// does not mean octal). Conversion stops at the first character that is not
// a digit of the base; the value wraps at 32 bits and a '-' negates it.
DWORD ProfileTextToInteger(const std::u16string& text)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && text[i] <= u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    unsigned base = 10;
    if (i + 1 < n && text[i] == u'0') {
        const WCHAR prefix = text[i + 1];
        if (prefix == u'x' || prefix == u'X')
            base = 16;
        else if (prefix == u'o' || prefix == u'O')
            base = 8;
        else if (prefix == u'b' || prefix == u'B')
            base = 2;
        if (base != 10)
            i += 2;
    }
    std::uint32_t value = 0;
    for (unsigned digit; i < n && (digit = DigitValue(text[i])) < base; ++i)
        value = value * base + digit;
    return negative ? 0u - value : value;
}

} // namespace standin::internal
