// The test program's own operator new, which can fail on request (see
// failing_allocations.h).

#include "tests/bindery/failing_allocations.h"

#include "testbed/game/standin_game.h"
#include "testbed/win/standin_scope.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Shared across threads, hence atomic: the thread chosen to fail (0 means none), the counted
// allocations it may still make, and whether the failure happened.
std::atomic<DWORD> failingThread{0};
std::atomic<long> allocationsLeft{0};
std::atomic<bool> failed{false};

const void* LibraryOf(const void* address)
{
    Dl_info info{};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

// Code of the stand-in libraries allocating through its own templates.
bool FromStandInLibrary(const void* caller)
{
    static const void* const windows = LibraryOf(reinterpret_cast<const void*>(&GetTickCount));
    static const void* const game = LibraryOf(reinterpret_cast<const void*>(&standin_game::Image));
    const void* library = LibraryOf(caller);
    // A caller that dladdr cannot place counts as the program's own.
    return library != nullptr && (library == windows || library == game);
}

void* Allocate(std::size_t size, const void* caller)
{
    const DWORD thread = failingThread.load();
    // fetch_sub returns the count before decrementing, so index 0 fails the next counted
    // allocation and index 2 the third. Because && stops early, only allocations that pass the
    // other checks decrement the counter.
    if (thread != 0 && GetCurrentThreadId() == thread && standin_CodeDepth() == 0 &&
        !FromStandInLibrary(caller) && allocationsLeft.fetch_sub(1) == 0) {
        // Disarms before throwing, so the allocations made while throwing, and all later ones,
        // succeed.
        failingThread.store(0);
        failed.store(true);
        throw std::bad_alloc();
    }
    // malloc(0) may return null, so asking for one byte always gives a non-null result.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr)
        throw std::bad_alloc();
    return memory;
}

} // namespace

void* operator new(std::size_t size)
{
    return Allocate(size, __builtin_return_address(0));
}
void* operator new[](std::size_t size)
{
    return Allocate(size, __builtin_return_address(0));
}
// Every delete form frees with std::free, to match the malloc in Allocate.
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

namespace bindery_test {

void FailAllocation(long index, DWORD thread)
{
    // The flag and the count are reset before the thread is stored, so the armed thread never sees
    // a stale count.
    failed.store(false);
    allocationsLeft.store(index);
    failingThread.store(thread);
}

bool StopFailingAllocations()
{
    failingThread.store(0);
    return failed.exchange(false);
}

} // namespace bindery_test
