// What a test can observe and steer of OpenThread, SuspendThread,
// ResumeThread, GetThreadContext and SetThreadContext (thread_context.cpp).
#pragma once

#include "testbed/win/windows_standin.h"

#include <cstdint>
#include <vector>

namespace standin {

enum class ThreadControlCall { Open, Suspend, Resume, GetContext, SetContext, Close };

// One call, in the order the calls were made (across all threads).
struct ThreadControlRecord {
    ThreadControlCall call = ThreadControlCall::Open;
    // The thread the call was about: OpenThread's id argument, else the
    // thread behind the handle (0 for a handle the layer does not know).
    DWORD threadId = 0;
    HANDLE handle = nullptr;       // what OpenThread returned, else the handle passed
    DWORD access = 0;              // OpenThread's desired access
    DWORD contextFlags = 0;        // Get/SetThreadContext: ContextFlags as passed
    // GetThreadContext: the words it filled in; SetThreadContext: the words
    // the caller passed (low 16 bits of FloatSave.ControlWord, and bytes 0-1
    // of ExtendedRegisters), whether or not the flags selected them.
    WORD floatControlWord = 0;
    WORD extendedControlWord = 0;
    // OpenThread: the handle value; Suspend/ResumeThread: the previous
    // suspend count or 0xFFFFFFFF; the others: TRUE or FALSE.
    DWORD result = 0;
    DWORD lastError = 0;           // what the call set on failure, else 0
    // The value of the probe (SetThreadControlProbe) at the end of the call
    // (SuspendThread: once the thread has stopped), for ResumeThread before
    // the thread is let go; 0 without a probe.
    std::uint64_t probe = 0;
};

// The calls since Reset. The first kThreadControlRecordLimit are kept;
// recording allocates nothing (a suspended thread may hold the heap's lock).
constexpr std::size_t kThreadControlRecordLimit = 256;
std::vector<ThreadControlRecord> ThreadControlCalls();

// The next call of that kind fails with `error` (and changes nothing).
// For Close, the next CloseHandle of a handle from OpenThread fails and
// the handle stays open.
void FailNextThreadControl(ThreadControlCall call, DWORD error);

// The next GetThreadContext succeeds but leaves the floating-point parts it
// was asked for all zero, as Wine answers for a thread that waits inside a
// system call (it then drops what SetThreadContext writes there).
void EmptyNextThreadContext();

// Called (on the calling thread, inside each recorded call) to stamp the
// record; a test installs, say, a reader of its allocation counter and
// compares the stamps of SuspendThread and ResumeThread. It must not
// allocate or lock. Null (the default after Reset) stamps 0.
void SetThreadControlProbe(std::uint64_t (*probe)());

// Handles from OpenThread not closed yet.
int OpenThreadHandleCount();
// The suspend count of a live thread (0 for an unknown one).
DWORD ThreadSuspendCount(DWORD threadId);

} // namespace standin
