/*
 * Skips the C locale's own white space and checks for a sign or digit before strtol runs, so the
 * process locale never decides where a number starts; " x" reads nothing and returns 0.
 */
#include "bindery/c_locale_number.h"

#include <cstdlib>

namespace {

bool IsCLocaleSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool StartsNumber(char c)
{
    return c == '+' || c == '-' || (c >= '0' && c <= '9');
}

} // namespace

long CLocaleStrtol(const char* text, char** end, int base)
{
    const char* cursor = text;
    while (IsCLocaleSpace(*cursor))
        ++cursor;
    if (!StartsNumber(*cursor)) {
        if (end != nullptr)
            *end = const_cast<char*>(text);
        return 0;
    }
    char* stop = nullptr;
    const long value = std::strtol(cursor, &stop, base);
    // No digits after the sign: nothing was read, as strtol reports it.
    if (end != nullptr)
        *end = stop == cursor ? const_cast<char*>(text) : stop;
    return value;
}
