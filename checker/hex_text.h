// Numbers as the checker's reports and messages print them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvelle_check {

// "0x40D29A": upper-case hexadecimal without leading zeros.
std::string HexAddress(std::uint64_t value);
// "FF 15 B4 81 63 00"
std::string HexBytes(const std::uint8_t* bytes, std::size_t count);

} // namespace corvelle_check
