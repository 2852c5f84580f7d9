// Counting the allocations Freshcoat's code makes, for the whole freshcoat
// test binary (it replaces the global allocation functions once). Only
// allocations made while a test asks are counted, and none the stand-in
// makes for its own records. The same replacement can also refuse
// allocations, to show what Freshcoat does when memory runs out.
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

void StartFailingAllocations();
// Stops refusing; returns the allocations refused since the start.
int StopFailingAllocations();

// Runs `work` while every operator new (plain or array, on any thread)
// throws std::bad_alloc, except those the stand-in makes inside a recording
// scope for its own records. Returns how many allocations were refused, so
// a test can tell that the work did try to allocate. Refusing ends before
// anything `work` throws reaches the caller; keep test assertions out of
// `work` itself, since they allocate too.
template <class Work>
int FailAllocationsDuring(Work&& work)
{
    struct Stop {
        ~Stop() { StopFailingAllocations(); }
    };
    StartFailingAllocations();
    {
        Stop stop;
        work();
    }
    return StopFailingAllocations();
}

} // namespace freshcoat_test
