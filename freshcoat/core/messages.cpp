#include "freshcoat/core/messages.h"

#include <locale>

MessageLine::MessageLine()
{
    // Lines read the same whatever locale the game or the user selected.
    stream_.imbue(std::locale::classic());
}

MessageLine& MessageLine::operator<<(std::string_view text)
{
    stream_ << text;
    return *this;
}

MessageLine& MessageLine::operator<<(const char* text)
{
    stream_ << (text ? text : "");
    return *this;
}

MessageLine& MessageLine::operator<<(const std::string& text)
{
    stream_ << text;
    return *this;
}

MessageLine& MessageLine::operator<<(char c)
{
    stream_ << c;
    return *this;
}

MessageLine& MessageLine::operator<<(bool value)
{
    stream_ << value;
    return *this;
}

MessageLine& MessageLine::operator<<(int value)
{
    stream_ << value;
    return *this;
}

MessageLine& MessageLine::operator<<(unsigned value)
{
    stream_ << value;
    return *this;
}

MessageLine& MessageLine::operator<<(long value)
{
    stream_ << value;
    return *this;
}

MessageLine& MessageLine::operator<<(unsigned long value)
{
    stream_ << value;
    return *this;
}

MessageLine& MessageLine::operator<<(long long value)
{
    stream_ << value;
    return *this;
}

MessageLine& MessageLine::operator<<(unsigned long long value)
{
    stream_ << value;
    return *this;
}

MessageLine& MessageLine::operator<<(float value)
{
    stream_ << value;
    return *this;
}

MessageLine& MessageLine::operator<<(double value)
{
    stream_ << value;
    return *this;
}

MessageLine& MessageLine::operator<<(HexValue value)
{
    stream_ << std::hex << value.value << std::dec;
    return *this;
}

MessageLine& MessageLine::operator<<(PointerValue value)
{
    // Spelled out digit by digit: the library's own pointer output differs
    // between the builds ("0x" and lower case outside Windows).
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::uint32_t bits = static_cast<std::uint32_t>(value.value);
    char text[8];
    for (int i = 0; i < 8; ++i)
        text[i] = kDigits[(bits >> (28 - 4 * i)) & 0xF];
    stream_.write(text, sizeof text);
    return *this;
}

std::string MessageLine::Text() const
{
    return stream_.str();
}

void MessageLine::Emit()
{
    // A stream that could not grow keeps what fitted and only sets its
    // error state: such a cut line is dropped, never handed on.
    if (stream_.fail())
        return;
    EmitMessage(stream_.view());
}
