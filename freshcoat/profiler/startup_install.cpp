#include "freshcoat/core/import_hooks.h"
#include "freshcoat/profiler/startup_hooks.h"

namespace {

struct StartupHookSpec {
    const char* dll;
    const char* function;
    const void* replacement;
};

const StartupHookSpec kStartupHookSpecs[kStartupHookCount] = {
    {"KERNEL32.dll", "CreateFileA", reinterpret_cast<const void*>(&CreateFileAHook)},
    {"KERNEL32.dll", "CreateFileW", reinterpret_cast<const void*>(&CreateFileWHook)},
    {"KERNEL32.dll", "ReadFile", reinterpret_cast<const void*>(&ReadFileHook)},
    {"KERNEL32.dll", "LoadLibraryA", reinterpret_cast<const void*>(&LoadLibraryAHook)},
    {"KERNEL32.dll", "LoadLibraryW", reinterpret_cast<const void*>(&LoadLibraryWHook)},
    {"USER32.dll", "CreateWindowExA", reinterpret_cast<const void*>(&CreateWindowExAHook)},
    {"USER32.dll", "CreateWindowExW", reinterpret_cast<const void*>(&CreateWindowExWHook)},
};

void StartClockOnce()
{
    LARGE_INTEGER value{};
    std::uint64_t unset = 0;
    if (StartupClock.qpcFrequency.load() == 0 && QueryPerformanceFrequency(&value))
        StartupClock.qpcFrequency.compare_exchange_strong(unset, static_cast<std::uint64_t>(value.QuadPart));
    value.QuadPart = 0;
    unset = 0;
    if (StartupClock.qpcStart.load() == 0 && QueryPerformanceCounter(&value))
        StartupClock.qpcStart.compare_exchange_strong(unset, static_cast<std::uint64_t>(value.QuadPart));
}

} // namespace

void InstallStartupHooks(HMODULE hostImage)
{
    StartClockOnce();
    if (hostImage == nullptr)
        return;
    for (std::size_t i = 0; i < kStartupHookCount; ++i) {
        StartupHookSlot& hook = startupHooks[i];
        if (hook.installed.load())
            continue;
        // The previous function reaches the hook's own slot before the
        // entry switches (the game may call the entry at any moment while
        // the worker hooks it); a slot that already holds one keeps it.
        void* scratch = nullptr;
        void** slot = __atomic_load_n(&hook.previous, __ATOMIC_ACQUIRE) == nullptr ? &hook.previous : &scratch;
        const StartupHookSpec& spec = kStartupHookSpecs[i];
        if (HookImport(hostImage, spec.dll, spec.function, spec.replacement, slot))
            hook.installed.store(true);
    }
}
