// The calling thread's x87 control word, read and loaded directly, so a
// test sees exactly what the processor will round with.
#pragma once

#include <cstdint>

inline std::uint16_t ControlWord()
{
    std::uint16_t word = 0;
    asm volatile("fnstcw %0" : "=m"(word));
    return word;
}

inline void LoadControlWord(std::uint16_t word)
{
    asm volatile("fldcw %0" : : "m"(word));
}
