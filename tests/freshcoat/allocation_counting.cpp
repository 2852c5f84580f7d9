#include "tests/freshcoat/allocation_counting.h"

#include "testbed/win/standin_control.h"

#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> countingAllocations{false};
std::atomic<int> allocations{0};
std::atomic<bool> failingAllocations{false};
std::atomic<int> refusedAllocations{0};

void* Allocate(std::size_t size)
{
    if (countingAllocations.load(std::memory_order_relaxed) && !standin::InsideRecording())
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (failingAllocations.load(std::memory_order_relaxed) && !standin::InsideRecording()) {
        refusedAllocations.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    // malloc(0) may return null, so a zero-byte request asks for one byte instead; after that, a
    // null result can only mean malloc failed, and it throws.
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

namespace freshcoat_test {

void StartCountingAllocations()
{
    allocations.store(0);
    countingAllocations.store(true);
}

int StopCountingAllocations()
{
    countingAllocations.store(false);
    return allocations.load();
}

int AllocationsSoFar()
{
    return allocations.load();
}

void StartFailingAllocations()
{
    refusedAllocations.store(0);
    failingAllocations.store(true);
}

int StopFailingAllocations()
{
    failingAllocations.store(false);
    return refusedAllocations.load();
}

} // namespace freshcoat_test
