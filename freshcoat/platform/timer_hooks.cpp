#include "freshcoat/platform/timer_hooks.h"

#include "freshcoat/core/import_hooks.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/core/startup_state.h"
#include "freshcoat/platform/timer_switches.h"
#include "host/freshcoat_imports.h"

#include <cstdint>

void* previousSleep = nullptr;

namespace {

// Longer sleeps are left to the system: its lateness matters less there,
// and a busy wait would hold the processor for long.
constexpr DWORD kLongestSpunSleepMs = 4;

using SleepRoutine = void(WINAPI*)(DWORD milliseconds);

// False when the counter fails; a failed read would otherwise look like a
// counter standing at 0.
bool ReadCounter(std::uint64_t& value)
{
    LARGE_INTEGER counter{};
    if (!QueryPerformanceCounter(&counter))
        return false;
    value = static_cast<std::uint64_t>(counter.QuadPart);
    return true;
}

// The game pins itself to one processor unless the affinity patch widened
// its request; a thread spinning there would keep the very threads it waits
// for (those the game yields to with Sleep) from running. A mask that
// cannot be read counts as one processor.
bool MayUseOneProcessorOnly()
{
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask))
        return true;
    return processMask != 0 && (processMask & (processMask - 1)) == 0;
}

// Busy wait of `milliseconds` on the counter; false (having waited for
// part of it at most) when the counter cannot be used.
bool SpinFor(DWORD milliseconds, std::uint64_t frequency)
{
    std::uint64_t start = 0;
    if (frequency == 0 || !ReadCounter(start))
        return false;
    const std::uint64_t deadline = start + std::uint64_t(milliseconds) * frequency / 1000u;
    std::uint64_t now = start;
    while (now < deadline) {
        __builtin_ia32_pause();
        if (!ReadCounter(now))
            return false;
    }
    return true;
}

} // namespace

DWORD WINAPI TickCountHook()
{
    const std::uint64_t frequency = InstallTimeBase.qpcFrequency.load(std::memory_order_relaxed);
    const std::uint64_t atInstall = InstallTimeBase.qpcAtInstall.load(std::memory_order_relaxed);
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const auto now = static_cast<std::uint64_t>(counter.QuadPart);

    DWORD result = 0;
    if (frequency != 0 && now >= atInstall)
        result = static_cast<DWORD>((now - atInstall) * 1000u / frequency);

    if (timerLogEnabled.load(std::memory_order_relaxed)) {
        MessageLine line;
        line << "GetTickCount -> " << static_cast<unsigned>(result);
        line.Emit();
    }
    return result;
}

void WINAPI SleepHook(DWORD milliseconds)
{
    const auto previous = reinterpret_cast<SleepRoutine>(__atomic_load_n(&previousSleep, __ATOMIC_ACQUIRE));
    if (previous == nullptr)
        return;
    const bool shortSleepOnMainThread = spinFixEnabled.load() && milliseconds != 0 &&
                                        milliseconds <= kLongestSpunSleepMs &&
                                        GetCurrentThreadId() == spinFixThreadId.load();
    if (!shortSleepOnMainThread || MayUseOneProcessorOnly() ||
        !SpinFor(milliseconds, InstallTimeBase.qpcFrequency.load())) {
        previous(milliseconds);
    }
}

void InstallTickCountHook(HMODULE hostImage)
{
    HookImportLogged(hostImage, host::freshcoat::kGetTickCountImport, reinterpret_cast<const void*>(&TickCountHook),
                     nullptr);
}

void InstallSleepHook(HMODULE hostImage)
{
    HookImportLogged(hostImage, host::freshcoat::kSleepImport, reinterpret_cast<const void*>(&SleepHook),
                     &previousSleep);
}
