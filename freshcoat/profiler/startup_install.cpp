#include "freshcoat/core/import_hooks.h"
#include "freshcoat/profiler/startup_hooks.h"
#include "host/freshcoat_imports.h"

#include <iterator>

namespace {

static_assert(std::size(host::freshcoat::kStartupImports) == kStartupHookCount);

// Beside the imports they replace, slot by slot.
const void* const kStartupReplacements[kStartupHookCount] = {
    reinterpret_cast<const void*>(&CreateFileAHook),
    reinterpret_cast<const void*>(&CreateFileWHook),
    reinterpret_cast<const void*>(&ReadFileHook),
    reinterpret_cast<const void*>(&LoadLibraryAHook),
    reinterpret_cast<const void*>(&LoadLibraryWHook),
    reinterpret_cast<const void*>(&CreateWindowExAHook),
    reinterpret_cast<const void*>(&CreateWindowExWHook),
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
        const host::freshcoat::ImportName& import = host::freshcoat::kStartupImports[i];
        if (HookImport(hostImage, import.dll, import.name, kStartupReplacements[i], slot))
            hook.installed.store(true);
    }
}
