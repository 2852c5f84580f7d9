// Key names as the bindings file holds them, read by ParseKeyName. A code it
// accepts must survive being saved: the token IniKeyName stores for it reads
// back as the same button (the binding table keeps only the low byte). A
// text it refuses leaves the code alone. Nothing is kept between calls but
// the name table built on first use.
#include "bindery/key_names.h"
#include "tests/fuzz/support/fuzz_support.h"

#include <string>
#include <string_view>

namespace {

constexpr KeyCode kUntouched = 0x5A5A5A5A;

void CheckOneText(std::string_view text)
{
    KeyCode code = kUntouched;
    if (!ParseKeyName(text, code)) {
        FUZZ_REQUIRE(code == kUntouched);
        return;
    }
    FUZZ_REQUIRE(DisplayKeyName(code) != nullptr);
    const std::string token = IniKeyName(code);
    KeyCode again = kUntouched;
    FUZZ_REQUIRE_MSG(ParseKeyName(token, again), "saved token \"" + token + "\" is refused");
    FUZZ_REQUIRE_MSG((again & 0xFF) == (code & 0xFF),
                     "code " + std::to_string(code) + " saved as \"" + token + "\" reads back as " +
                         std::to_string(again));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Builds the name table, which lives as long as the module.
    KeyCode code = 0;
    ParseKeyName("W", code);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const long long blocksBefore = fuzz::LiveHeapBlocks();
    CheckOneText(std::string_view(reinterpret_cast<const char*>(data), size));
    FUZZ_REQUIRE(fuzz::LiveHeapBlocks() == blocksBefore);
    return 0;
}
