// Shared pieces of Freshcoat's diagnostic lines: host-relative addresses,
// stack text, API failures, and the sampling rule of runtime lines.
#pragma once

#include "freshcoat/core/messages.h"

#include <atomic>
#include <cstdint>
#include <string>

// The host image range caller offsets are measured against. Recorded by the
// audio installer; base or size 0 means unknown.
void SetHostImageRange(std::uintptr_t base, std::uint32_t size);
std::uintptr_t HostImageBase();
std::uint32_t HostImageSize();

// "unknown" for 0, else "Corvelle.exe+0x" and the offset in hexadecimal.
std::string HostAddressText(std::uint32_t offset);

// Offset in the host image of the return address of the call that entered
// the hook calling this function; 0 when unknown or outside the image.
// Must be called directly from the hook (it skips exactly two frames).
__attribute__((noinline)) std::uint32_t CallerHostOffset();

// Module-relative text of one code address.
std::string FrameText(std::uintptr_t address);
// ", stack=" and up to four frames (innermost first), or empty text.
__attribute__((noinline)) std::string StackText();

// Composes "<operation> failed, gle=<GetLastError()>" when `logEnabled`.
// Reads the last error before anything else can change it.
void ComposeApiFailure(const char* operation, bool logEnabled);

// Limits of sampled runtime lines and elision summaries.
void SetRuntimeLogSampleLimit(std::uint32_t limit); // 0: no limit
std::uint32_t RuntimeLogSampleLimit();
void SetSetterElisionLogging(bool enabled);
bool SetterElisionLogging();

// Counts one event of a sampled line kind and tells whether its line may be
// composed: only while the count before this event is below the limit (or
// the limit is 0). Does nothing and answers false when `logEnabled` is
// false. Never allocates.
bool SampleAllowed(std::atomic<std::uint32_t>& counter, bool logEnabled);

// The elision summaries' shared counter.
std::atomic<std::uint32_t>& ElisionSampleCounter();

// "Elided redundant <api>(<key1>=<pointer>, <key2>=<value>) at <address>",
// gated by the elision log switch and the sample limit. `value2` is
// formatted by the line's stream rules (floats in the default format).
template <class Value>
void ComposeElision(const char* api, const char* key1, const void* value1, const char* key2,
                    const Value& value2, std::uint32_t hostOffset)
{
    if (!SampleAllowed(ElisionSampleCounter(), SetterElisionLogging()))
        return;
    MessageLine line;
    line << "Elided redundant " << api << "(" << key1 << "=" << Pointer(value1) << ", " << key2
         << "=" << value2 << ") at " << HostAddressText(hostOffset);
    line.Emit();
}
