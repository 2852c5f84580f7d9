// Driving Bindery's worker thread while the stand-in paces it, one Sleep at
// a time, in the unit tests and in the scenario with the loaded module.
#pragma once

#include "testbed/win/thread_pacing_control.h"

#include <gtest/gtest.h>

#include <vector>

namespace bindery_test {

// Lets the parked worker run one pass; returns the pauses that ended it: a
// pass that acted pauses 150 ms and then 50 ms more, so it takes two steps.
inline std::vector<DWORD> WorkerPass(DWORD worker)
{
    std::vector<DWORD> sleeps;
    DWORD slept = 0;
    EXPECT_TRUE(standin::Step(worker, &slept));
    sleeps.push_back(slept);
    if (slept == 150) {
        EXPECT_TRUE(standin::Step(worker, &slept));
        sleeps.push_back(slept);
    }
    return sleeps;
}

} // namespace bindery_test
