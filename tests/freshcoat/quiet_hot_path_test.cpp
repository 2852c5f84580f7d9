// With logging off, the gates on hot paths decide before anything is built:
// no allocation at all.
#include "freshcoat/core/diagnostics.h"

#include "testbed/win/standin_control.h"
#include "tests/freshcoat/allocation_counting.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using freshcoat_test::AllocationsDuring;

// The control case: with setter-elision logging on and the sample limit set to 0, composing one
// elision line must allocate, which shows the counter sees these allocations and makes the zero
// expected in the next test meaningful.
TEST(QuietHotPathTest, CountingSeesAllocationsOfComposedLines)
{
    SetSetterElisionLogging(true);
    SetRuntimeLogSampleLimit(0);
    EXPECT_GT(AllocationsDuring([] {
                  ComposeElision("FMOD::Event setVolume", "event", nullptr, "volume", 0.5f, 0xCE322);
              }),
              0);
}

TEST(QuietHotPathTest, GatesWithLoggingOffDoNotAllocate)
{
    standin::Reset();
    SetHostImageRange(0x400000, 0x3A0000);
    SetRuntimeLogSampleLimit(16);
    std::atomic<std::uint32_t> counter{0};

    SetSetterElisionLogging(false);
    // Each of the four calls runs 100 times with setter-elision logging off, and the whole loop
    // must not allocate even once.
    const int whileOff = AllocationsDuring([&] {
        for (int i = 0; i < 100; ++i) {
            (void)SampleAllowed(counter, false);
            ComposeElision("FMOD::Event setVolume", "event", nullptr, "volume", 0.5f, 0xCE322);
            ComposeApiFailure("ClipCursor", false);
            (void)CallerHostOffset();
        }
    });
    EXPECT_EQ(whileOff, 0);

    // Logging on but past the sample limit: also decided before any text.
    SetSetterElisionLogging(true);
    // The shared elision counter and the local counter both start at the limit of 16, so every
    // sample in the loop is already past it.
    ElisionSampleCounter().store(16);
    counter.store(16);
    const int pastLimit = AllocationsDuring([&] {
        for (int i = 0; i < 100; ++i) {
            (void)SampleAllowed(counter, true);
            ComposeElision("FMOD::Event setVolume", "event", nullptr, "volume", 0.5f, 0xCE322);
        }
    });
    EXPECT_EQ(pastLimit, 0);
    // Nothing was gated through, so no message line may appear either.
    EXPECT_TRUE(standin::MessageLines().empty());
}

} // namespace
