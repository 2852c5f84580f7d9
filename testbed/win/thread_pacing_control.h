// Lockstep control of threads that modules start (a worker that polls for
// the life of the process), so a test can run such a loop in simulated
// time, one Sleep at a time, and end it.
//
// A paced thread's Sleep first advances the simulated clock by its argument
// (as every simulated Sleep does) and then parks the thread until the test
// releases it. While it is parked the test may change anything the thread
// reads (keys, pages, the clock) and then let it run to its next Sleep:
// "between this Sleep and the next the player presses Enter" is exact.
//
// Stopping: a thread asked to stop ends inside its next Sleep (at once if it
// is parked): the Sleep does not return, the thread's routine is left as by
// an exception (destructors run, nothing after the Sleep does) and the
// thread finishes with exit code kStoppedThreadExitCode. standin::Reset()
// stops every paced thread this way before it waits for the threads, so a
// paced worker never keeps a test from ending. A thread that never sleeps
// cannot be stopped; a worker that is neither paced nor stopped makes
// Reset() and JoinAllThreads() wait for ever, as they would on Windows.
#pragma once

#include "testbed/win/windows_standin.h"

namespace standin {

constexpr DWORD kStoppedThreadExitCode = 0x5709;

// Threads started through CreateThread while this is on are paced from
// their first instruction on. Off after Reset().
void PaceNewThreads(bool on);
// Paces (or frees) one thread that is already running. A freed thread that
// is parked goes on at once.
void PaceThread(DWORD threadId, bool on);

// Blocks until the paced thread is parked in Sleep, and returns true with
// that Sleep's argument in `milliseconds`; false when the thread has ended
// (or is not paced). As a guard against a hung test it gives up, returning
// false, after 60 seconds of real time.
bool WaitUntilParked(DWORD threadId, DWORD* milliseconds = nullptr);
// Lets a parked thread return from its Sleep; it runs until its next Sleep.
// Does nothing when the thread is not parked.
void Release(DWORD threadId);
// Release, then WaitUntilParked.
bool Step(DWORD threadId, DWORD* milliseconds = nullptr);

// The thread ends at its next Sleep (at once if it is parked), whether or
// not it is paced. Returns at once; JoinAllThreads() then waits for it.
void StopAtNextSleep(DWORD threadId);

} // namespace standin
