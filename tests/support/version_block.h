// A caller's version structure at the start of a larger block whose every
// byte starts as 0xAB, so a write past the size the caller declared shows.
#pragma once

#include "winapi/winapi.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string>

struct VersionBlock {
    // The service-pack text's offset in all four layouts.
    static constexpr std::size_t kTextOffset = 20;
    static constexpr unsigned char kFill = 0xAB;

    std::array<unsigned char, 400> bytes;

    explicit VersionBlock(DWORD size)
    {
        bytes.fill(kFill);
        std::memcpy(bytes.data(), &size, sizeof size);
    }
    DWORD Field(std::size_t offset) const
    {
        DWORD value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    WORD Word(std::size_t offset) const
    {
        WORD value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    bool UntouchedFrom(std::size_t offset) const
    {
        for (std::size_t i = offset; i < bytes.size(); ++i)
            if (bytes[i] != kFill)
                return false;
        return true;
    }
    std::string NarrowText() const
    {
        const char* text = reinterpret_cast<const char*>(bytes.data() + kTextOffset);
        return std::string(text, strnlen(text, 128));
    }
    std::u16string WideText() const
    {
        std::u16string text;
        for (std::size_t i = 0; i < 128; ++i) {
            char16_t c;
            std::memcpy(&c, bytes.data() + kTextOffset + 2 * i, 2);
            if (c == 0)
                break;
            text.push_back(c);
        }
        return text;
    }
};
