// The process affinity behind the stand-in GetProcessAffinityMask and
// SetProcessAffinityMask: settable masks, the Set calls as they came, and
// scripted failures of Get.
//
// After standin::Reset() the process may run on processors 0 to 7: process
// mask 0xFF, system mask 0xFF, no records, no armed failure.
#pragma once

#include "testbed/win/windows_standin.h"

#include <cstddef>
#include <vector>

namespace standin {

// What GetProcessAffinityMask answers from now on; a successful
// SetProcessAffinityMask changes the process mask. Both 0 is what Windows
// answers when the process has threads in several processor groups (and
// it then refuses every SetProcessAffinityMask, as the stand-in does,
// since no mask is a subset of 0).
void SetAffinityMasks(DWORD_PTR processMask, DWORD_PTR systemMask);
DWORD_PTR ProcessAffinityMask();

// The next `count` GetProcessAffinityMask calls fail with `error` and
// leave the caller's variables alone.
void FailNextGetProcessAffinityMask(int count = 1, DWORD error = ERROR_ACCESS_DENIED);
// GetProcessAffinityMask calls since Reset, failed ones included.
int GetProcessAffinityMaskCalls();

struct SetAffinityCall {
    HANDLE process = nullptr;
    DWORD_PTR mask = 0;
    BOOL result = FALSE;
    DWORD error = ERROR_SUCCESS; // the last error a refused call set
};
// The first kKeptAffinityRecords SetProcessAffinityMask calls since Reset.
constexpr std::size_t kKeptAffinityRecords = 65536;
std::vector<SetAffinityCall> SetAffinityCalls();

} // namespace standin
