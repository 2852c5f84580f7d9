#include "freshcoat/profiler/startup_events.h"

#include <cstddef>

namespace {

// A lone half of a surrogate pair names nothing the code page can hold; the
// name counts as unconvertible rather than as whatever replacement
// character one system or another would put in its place.
bool HasUnpairedSurrogate(const WCHAR* text)
{
    for (std::size_t i = 0; text[i] != 0; ++i) {
        const auto unit = static_cast<std::uint16_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const auto next = static_cast<std::uint16_t>(text[i + 1]);
            if (next < 0xDC00 || next > 0xDFFF)
                return true;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return true;
        }
    }
    return false;
}

} // namespace

std::string WideToAnsi(const WCHAR* text)
{
    if (text == nullptr || text[0] == 0 || HasUnpairedSurrogate(text))
        return std::string();
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string converted(static_cast<std::size_t>(size), '\0');
    const int written =
        WideCharToMultiByte(CP_ACP, 0, text, -1, &converted[0], size, nullptr, nullptr);
    if (written <= 0)
        return std::string();
    // The count includes the terminator.
    converted.resize(static_cast<std::size_t>(written - 1));
    return converted;
}

const std::string& CallName::Text()
{
    if (!made_) {
        if (narrow_ != nullptr)
            text_ = narrow_;
        else if (wide_ != nullptr)
            text_ = WideToAnsi(wide_);
        made_ = true;
    }
    return text_;
}
