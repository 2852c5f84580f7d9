// Composing Freshcoat's diagnostic lines.
//
// A line is built in memory from pieces with the classic "C" formatting
// rules and handed to EmitMessage, the one function every line passes
// through. Freshcoat has no destination for lines: the product drops them.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

// Shown after a literal "0x": lower-case hexadecimal, no leading zeros.
struct HexValue {
    std::uint32_t value;
};
inline HexValue Hex(std::uint32_t value) { return HexValue{value}; }
// A handle or pointer the same way, as the 32-bit number the game holds.
inline HexValue HexAddress(const void* value)
{
    return HexValue{static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(value))};
}

// A pointer as the stream's pointer format on Windows prints it: eight
// upper-case, zero-padded hexadecimal digits, no prefix.
struct PointerValue {
    std::uintptr_t value;
};
inline PointerValue Pointer(const void* value)
{
    return PointerValue{reinterpret_cast<std::uintptr_t>(value)};
}
inline PointerValue Pointer(std::uintptr_t value) { return PointerValue{value}; }

// The end of every composed line.
void EmitMessage(std::string_view line);

class MessageLine {
public:
    MessageLine();
    MessageLine(const MessageLine&) = delete;
    MessageLine& operator=(const MessageLine&) = delete;

    MessageLine& operator<<(std::string_view text);
    MessageLine& operator<<(const char* text);
    MessageLine& operator<<(const std::string& text);
    MessageLine& operator<<(char c);
    MessageLine& operator<<(bool value); // as 1 or 0, like the stream
    MessageLine& operator<<(int value);
    MessageLine& operator<<(unsigned value);
    MessageLine& operator<<(long value);
    MessageLine& operator<<(unsigned long value);
    MessageLine& operator<<(long long value);
    MessageLine& operator<<(unsigned long long value);
    MessageLine& operator<<(float value);
    MessageLine& operator<<(double value);
    MessageLine& operator<<(HexValue value);
    MessageLine& operator<<(PointerValue value);

    std::string Text() const;
    // Hands the line to EmitMessage.
    void Emit();

private:
    std::ostringstream stream_;
};

// Composes one line and hands it on; a line that cannot be composed for want
// of memory is dropped. Used where the caller is the game's own code, which
// has no handler for an exception unwinding into it.
template <class Compose>
void ComposeQuietly(Compose&& compose) noexcept
{
    try {
        MessageLine line;
        compose(line);
        line.Emit();
    } catch (...) {
    }
}
