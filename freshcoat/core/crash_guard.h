// Who is inside Freshcoat's crash handlers, and who writes the dump.
//
// Both are kept in fixed arrays of atomics: the handlers may run with a
// damaged heap and must not wait on a lock another thread holds. Thread
// ids stand in for thread-local variables, which a library loaded while the
// process runs cannot count on and which this build's runtime allocates on
// a thread's first use.
#pragma once

#include "winapi/winapi.h"

// Marks the calling thread as inside a crash handler for one scope. A
// thread that is already inside one (a chained handler that calls back into
// Freshcoat's, a fault while the dump is written) does not enter again, and
// neither does a thread that finds every place taken: both must neither
// write nor chain, or the same failure would run the same path for ever.
class CrashHandlerScope {
public:
    CrashHandlerScope();
    ~CrashHandlerScope();
    CrashHandlerScope(const CrashHandlerScope&) = delete;
    CrashHandlerScope& operator=(const CrashHandlerScope&) = delete;

    bool Entered() const { return slot_ >= 0; }

private:
    int slot_ = -1;
};

// Makes the calling thread the one dump writer for one scope. Another
// thread writing already: waits for it in rounds of Sleep(1), for
// kDumpWriterWaitMs at most, and then goes without. The calling thread
// already writing: goes without at once.
class DumpWriterScope {
public:
    DumpWriterScope();
    ~DumpWriterScope();
    DumpWriterScope(const DumpWriterScope&) = delete;
    DumpWriterScope& operator=(const DumpWriterScope&) = delete;

    bool Held() const { return held_; }

private:
    bool held_ = false;
};

// Long enough for a normal dump of the game; short enough that a writer
// stuck for good (its thread suspended by the system while the process
// ends) does not keep the other crashing threads from their chains.
constexpr DWORD kDumpWriterWaitMs = 5000;

// Threads that can be inside the handlers at once.
constexpr int kCrashHandlerThreads = 16;

// Forgets every thread inside and the writer (the test bed's fresh start).
void ResetCrashGuards();
