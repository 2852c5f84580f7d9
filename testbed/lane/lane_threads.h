// Every thread that starts in the process is recorded from the runtime's
// DllMain (DLL_THREAD_ATTACH, on the new thread itself) with a handle that
// keeps its exit code, and the address it started at, so a check can find
// the threads a plug-in started however quickly they end.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace lane {

struct StartedThread {
    DWORD id = 0;
    HANDLE handle = nullptr;
    std::uintptr_t start = 0;
};

void NoteThreadStart();
// Threads whose start address lies in `module`, in start order.
std::vector<StartedThread> ThreadsStartedIn(HMODULE module);

// Every thread that ends is noted from the runtime's DllMain too
// (DLL_THREAD_DETACH, on the ending thread, once its routine returned).
void NoteThreadEnd();
// Whether a thread that started in [begin, end) has ended, read without a
// lock or a system call, so a thread can wait for it in its own code.
bool ThreadEndedIn(std::uintptr_t begin, std::uintptr_t end);

} // namespace lane
