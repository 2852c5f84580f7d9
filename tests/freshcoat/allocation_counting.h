// Counting the allocations Freshcoat's code makes, for the whole freshcoat
// test binary (it replaces the global allocation functions once). Only
// allocations made while a test asks are counted, and none the stand-in
// makes for its own records.
#pragma once

#include <atomic>

namespace freshcoat_test {

void StartCountingAllocations();
// Stops counting; returns the allocations seen since the start.
int StopCountingAllocations();
// The allocations seen since the start so far, without stopping (it
// neither allocates nor locks, so it may be read anywhere).
int AllocationsSoFar();

// Counts allocations made while `work` runs (on any thread).
template <class Work>
int AllocationsDuring(Work&& work)
{
    StartCountingAllocations();
    work();
    return StopCountingAllocations();
}

} // namespace freshcoat_test
