// With logging off, the gates on hot paths decide before anything is built:
// no allocation at all. Counted by replacing the global allocation
// functions for this test binary, counting only while a test asks.
#include "freshcoat/core/diagnostics.h"

#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> countingAllocations{false};
std::atomic<int> allocations{0};

void* Allocate(std::size_t size)
{
    if (countingAllocations.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

// Counts allocations made while `work` runs.
template <class Work>
int AllocationsDuring(Work&& work)
{
    allocations.store(0);
    countingAllocations.store(true);
    work();
    countingAllocations.store(false);
    return allocations.load();
}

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
    ElisionSampleCounter().store(16);
    counter.store(16);
    const int pastLimit = AllocationsDuring([&] {
        for (int i = 0; i < 100; ++i) {
            (void)SampleAllowed(counter, true);
            ComposeElision("FMOD::Event setVolume", "event", nullptr, "volume", 0.5f, 0xCE322);
        }
    });
    EXPECT_EQ(pastLimit, 0);
    EXPECT_TRUE(standin::MessageLines().empty());
}

} // namespace
