/*
 * Formats numbers as report text by printing with snprintf into small fixed buffers.
 */
#include "checker/hex_text.h"

#include <cstdio>

namespace corvelle_check {

std::string HexAddress(std::uint64_t value)
{
    // 24 characters hold "0x", up to 16 hex digits of a 64-bit value, and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string HexBytes(const std::uint8_t* bytes, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02X", bytes[i]);
        // A space goes only between bytes, so a count of 0 gives an empty string.
        if (i != 0) text += ' ';
        text += byte;
    }
    return text;
}

} // namespace corvelle_check
