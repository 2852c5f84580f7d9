// Numbers in Farsight.ini, read as the C library's atof and atoi read them
// in the "C" locale, whatever locale the game or another plug-in has set
// for the process: the decimal point is always '.', white space is always
// the C locale's.
#pragma once

#include <string_view>

// atof's reading: leading white space skipped, the longest prefix that is
// a decimal or "0x" hexadecimal floating number, an infinity or a NaN is
// converted, and text that starts with no number gives 0. A value too large
// for a double gives +-HUGE_VAL, one too small +-0.
double LeadingNumber(std::string_view text);

// atoi's reading through strtol: leading white space, an optional sign and
// decimal digits; no digits give 0. Out-of-range values stop at the ends of
// long's range instead of being undefined.
long LeadingInteger(std::string_view text);
