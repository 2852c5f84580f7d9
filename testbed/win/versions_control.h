// Steering the stand-in's version answers (versions.cpp) and reading the
// calls they got.
#pragma once

#include "testbed/win/windows_standin.h"

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// What GetVersionExA/W report. A fresh process (Reset) answers as Windows
// 10 does to a program without a compatibility manifest: 6.2.9200,
// platform 2, no service pack, suite 0x100, product type 1, empty CSD text.
struct GetVersionExAnswer {
    DWORD major = 6;
    DWORD minor = 2;
    DWORD build = 9200;
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    std::u16string csdText;      // cut to 127 units when written
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD suiteMask = 0x100;
    BYTE productType = 1;
    // Fails every call with this last error instead (0: answer).
    DWORD failWithError = 0;
};
void SetGetVersionExAnswer(const GetVersionExAnswer& answer);

// What RtlGetVersion reports. A fresh process: 10.0.19045, platform 2, no
// service pack, suite 0x100, product type 1, empty CSD text, status 0.
struct RtlVersionAnswer {
    DWORD major = 10;
    DWORD minor = 0;
    DWORD build = 19045;
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    // Up to 128 units; a text of 128 units is written without terminator.
    std::u16string csdText;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD suiteMask = 0x100;
    BYTE productType = 1;
    // A negative status is returned without touching the structure.
    NTSTATUS status = STATUS_SUCCESS;
};
void SetRtlVersionAnswer(const RtlVersionAnswer& answer);

// One call of GetVersionExA, GetVersionExW or RtlGetVersion: the size field
// it found (0 for a null pointer) and what it returned (BOOL, or NTSTATUS).
struct VersionCall {
    std::string function;
    DWORD size = 0;
    bool nullPointer = false;
    std::int32_t result = 0;
};
// The first 65536 calls since Reset, in order.
std::vector<VersionCall> VersionCalls();

} // namespace standin
