/*
 * Passes the game's timeBeginPeriod and timeEndPeriod through to the functions their import
 * entries held before, read from the slots the install fills, and composes each result only with
 * platformLogEnabled. A timeEndPeriod of the period Freshcoat obtained is answered as success
 * without reaching the system, so that period stays in force.
 */
#include "freshcoat/platform/timer_period_hooks.h"

#include "freshcoat/core/import_hooks.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/platform/platform_switches.h"
#include "freshcoat/platform/process_settings.h"
#include "host/freshcoat_imports.h"

void* previousTimeBeginPeriod = nullptr;
void* previousTimeEndPeriod = nullptr;

namespace {

using TimePeriodFunction = MMRESULT(WINAPI*)(UINT period);

// Success is returned for a blocked end; can't-do while a slot is empty.
constexpr MMRESULT kTimerNoError = 0;    // TIMERR_NOERROR
constexpr MMRESULT kTimerNoCanDo = 97;   // TIMERR_NOCANDO

TimePeriodFunction Previous(void** slot)
{
    // An acquire load, so a pointer the install stores from another thread is read whole.
    return reinterpret_cast<TimePeriodFunction>(__atomic_load_n(slot, __ATOMIC_ACQUIRE));
}

void ComposeResult(const char* function, UINT period, MMRESULT result)
{
    MessageLine line;
    line << function << "(" << period << ") -> mmresult=" << result;
    line.Emit();
}

} // namespace

MMRESULT WINAPI TimeBeginPeriodHook(UINT period)
{
    const TimePeriodFunction previous = Previous(&previousTimeBeginPeriod);
    if (previous == nullptr)
        return kTimerNoCanDo;
    // The period goes through unchanged and the system's result is returned as it is.
    const MMRESULT result = previous(period);
    if (platformLogEnabled.load())
        ComposeResult("timeBeginPeriod", period, result);
    return result;
}

MMRESULT WINAPI TimeEndPeriodHook(UINT period)
{
    const TimePeriodFunction previous = Previous(&previousTimeEndPeriod);
    if (previous == nullptr)
        return kTimerNoCanDo;
    const std::uint32_t requested = requestedTimerPeriodMs.load();
    // Only an exact match is blocked: with 1 ms requested, timeEndPeriod(1) returns success at
    // once, while timeEndPeriod(2) reaches the system.
    if (requested != 0 && period == requested) {
        if (platformLogEnabled.load()) {
            MessageLine line;
            line << "Blocked timeEndPeriod(" << period << ") to preserve Freshcoat timer resolution";
            line.Emit();
        }
        return kTimerNoError;
    }
    const MMRESULT result = previous(period);
    if (platformLogEnabled.load())
        ComposeResult("timeEndPeriod", period, result);
    return result;
}

void InstallTimerPeriodHooks(HMODULE hostImage)
{
    // Entry 0 is timeBeginPeriod and entry 1 timeEndPeriod, each with its own slot.
    HookImportLogged(hostImage, host::freshcoat::kTimerPeriodImports[0],
                     reinterpret_cast<const void*>(&TimeBeginPeriodHook), &previousTimeBeginPeriod);
    HookImportLogged(hostImage, host::freshcoat::kTimerPeriodImports[1],
                     reinterpret_cast<const void*>(&TimeEndPeriodHook), &previousTimeEndPeriod);
}
