/*
 * Keeps two records filled from the runtime's DllMain. Started threads go into a mutex-guarded
 * list with a duplicated handle each, so their exit codes outlive them. Start addresses of ended
 * threads go into a fixed array of atomics that ThreadEndedIn reads without locking. Both records
 * match a thread to a module by its start address.
 */
#include "testbed/lane/lane_threads.h"

#include <psapi.h>

#include <atomic>
#include <mutex>

namespace lane {
namespace {

// Guards only the started list; the ended slots are atomics.
std::mutex lock;
std::vector<StartedThread>& Started()
{
    // A function-local static is built on first use, whenever the first attach arrives.
    static std::vector<StartedThread> threads;
    return threads;
}

std::uintptr_t StartAddress(HANDLE thread)
{
    using Query = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    // Resolved once on first use; a failed lookup makes every start address 0.
    static const Query query =
        reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    constexpr int kThreadQuerySetWin32StartAddress = 9;
    std::uintptr_t start = 0;
    // On failure the address is 0, which falls in no module range above 0.
    if (query == nullptr || query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) != 0)
        return 0;
    return start;
}

// Start addresses of ended threads, in the order they ended (the first
// kEndedSlots); a slot reads 0 until its thread has written it.
constexpr int kEndedSlots = 256;
std::atomic<std::uintptr_t> endedStarts[kEndedSlots];
std::atomic<int> ended{0};

} // namespace

void NoteThreadEnd()
{
    const std::uintptr_t start = StartAddress(GetCurrentThread());
    // fetch_add gives each ending thread its own slot. Beyond 256 the count keeps rising but the
    // address is dropped.
    const int slot = ended.fetch_add(1);
    if (slot < kEndedSlots) endedStarts[slot].store(start);
}

bool ThreadEndedIn(std::uintptr_t begin, std::uintptr_t end)
{
    const int count = ended.load();
    for (int slot = 0; slot < count && slot < kEndedSlots; ++slot) {
        // A counted slot not yet stored still reads 0, so it matches nothing until written.
        const std::uintptr_t start = endedStarts[slot].load();
        if (start >= begin && start < end) return true;
    }
    return false;
}

void NoteThreadStart()
{
    StartedThread thread;
    thread.id = GetCurrentThreadId();
    // The handle is never closed here, which keeps the exit code readable after the thread ends.
    // If duplication fails, the thread goes unrecorded.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread.handle,
                         SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0))
        return;
    thread.start = StartAddress(thread.handle);
    std::lock_guard<std::mutex> guard(lock);
    Started().push_back(thread);
}

std::vector<StartedThread> ThreadsStartedIn(HMODULE module)
{
    MODULEINFO info{};
    if (!GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info)) return {};
    const auto begin = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
    std::vector<StartedThread> found;
    std::lock_guard<std::mutex> guard(lock);
    for (const StartedThread& thread : Started())
        if (thread.start >= begin && thread.start < begin + info.SizeOfImage) found.push_back(thread);
    return found;
}

} // namespace lane
