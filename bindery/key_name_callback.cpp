#include "bindery/key_names.h"

namespace {
WCHAR keyNameBuffer[kKeyNameBufferLength];
}

// Reached from the game's own code, whose stack may be only 4-byte aligned.
extern "C" __attribute__((fastcall, force_align_arg_pointer)) const WCHAR*
KeyNameCallback(std::uint32_t, KeyCode code, std::uint32_t, std::uint32_t)
{
    const char* text = DisplayKeyName(code);
    std::size_t length = 0;
    while (length + 1 < kKeyNameBufferLength && text[length] != '\0') {
        keyNameBuffer[length] = static_cast<WCHAR>(static_cast<unsigned char>(text[length]));
        ++length;
    }
    keyNameBuffer[length] = 0;
    return keyNameBuffer;
}
