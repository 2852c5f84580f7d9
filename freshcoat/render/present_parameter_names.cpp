/*
 * Maps raw presentation-record values to display names through small value-to-name tables, each
 * searched linearly by one template, and appends the names of set behaviour flags to a message
 * line.
 */
#include "freshcoat/render/present_parameter_names.h"

#include <cstddef>
#include <cstdint>

namespace {

struct NamedValue {
    std::uint32_t value;
    const char* name;
};

constexpr NamedValue kFormats[] = {
    {0, "UNKNOWN"}, {21, "A8R8G8B8"}, {22, "X8R8G8B8"}, {23, "R5G6B5"},
    {71, "D32"},    {75, "D24S8"},    {77, "D24X8"},    {80, "D16"},
};

constexpr NamedValue kSwapEffects[] = {
    {1, "discard"}, {2, "flip"}, {3, "copy"}, {4, "overlay"}, {5, "flipex"},
};

constexpr NamedValue kPresentIntervals[] = {
    {0, "default"}, {1, "one"}, {2, "two"}, {4, "three"}, {8, "four"}, {0x80000000u, "immediate"},
};

// In the order the names are written.
constexpr NamedValue kBehaviourFlags[] = {
    {0x40, "hwvp"}, {0x80, "mixedvp"},      {0x20, "swvp"},
    {0x10, "pure"}, {0x4, "mt"},            {0x2, "fpu-preserve"},
    {0x800, "no-window-changes"},
};

// The first entry whose value matches wins, and a value found in no entry yields the caller's
// fallback: 2 in kSwapEffects gives "flip", while 9 gives the fallback.
template <std::size_t Count>
const char* Find(const NamedValue (&table)[Count], std::uint32_t value, const char* fallback)
{
    for (const NamedValue& entry : table) {
        if (entry.value == value)
            return entry.name;
    }
    return fallback;
}

} // namespace

const char* FormatName(DWORD format)
{
    return Find(kFormats, format, nullptr);
}

const char* SwapEffectName(DWORD swapEffect)
{
    return Find(kSwapEffects, swapEffect, "unknown");
}

const char* PresentIntervalName(UINT interval)
{
    return Find(kPresentIntervals, interval, "custom");
}

void AppendBehaviourFlagNames(MessageLine& line, DWORD behaviourFlags)
{
    bool any = false;
    for (const NamedValue& flag : kBehaviourFlags) {
        // Bits that no entry names are skipped silently, so 0x44 appends "hwvp|mt", and 0x1 on its
        // own appends "0".
        if ((behaviourFlags & flag.value) == 0)
            continue;
        if (any)
            line << '|';
        line << flag.name;
        any = true;
    }
    if (!any)
        line << '0';
}
