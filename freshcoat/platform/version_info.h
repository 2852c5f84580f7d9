// The system's true version, asked of ntdll's RtlGetVersion, which answers
// without the compatibility shims that make GetVersionEx report an older
// system to programs without a manifest.
#pragma once

#include "winapi/winapi.h"

#include <cstdint>
#include <string>

// The compact version record the GetVersionEx answers are compared and
// described with.
struct VersionInfo {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint32_t platformId = 0;
    std::uint16_t servicePackMajor = 0;
    std::uint16_t servicePackMinor = 0;
    std::uint16_t suiteMask = 0;
    std::uint8_t productType = 0;
    std::uint8_t reserved = 0;
};

// The longest service-pack text a version structure holds, terminator
// included (128 characters of either width).
constexpr std::size_t kCsdTextCapacity = 128;

// Asks RtlGetVersion with a zeroed RTL_OSVERSIONINFOEXW of size 284. On
// success fills `version` and `csdText` (at most 127 units, always
// terminated, even when the system's text filled all 128 units). False, with
// both untouched, when RtlGetVersion is missing or answers a negative status.
bool QueryTrueVersion(VersionInfo& version, WCHAR (&csdText)[kCsdTextCapacity]);

// "<major>.<minor>.<build> platform=<id> sp=<major>.<minor> suite=0x<mask>
// product=<type>"
std::string VersionText(const VersionInfo& version);

// RtlGetVersion is looked up at run time (the product must not import it,
// since ntdll exports it only on NT systems) and the lookup is kept. This
// forgets the kept lookup, so the next query looks again: a fresh process's
// state, for tests.
void ForgetRtlGetVersionEntry();
