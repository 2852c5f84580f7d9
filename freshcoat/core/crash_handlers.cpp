// The handlers the system and the C runtime call when the game fails, and
// the replacement of the game's SetUnhandledExceptionFilter.
#include "freshcoat/core/crash_guard.h"
#include "freshcoat/core/crash_handling.h"

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* exceptionPointers)
{
    const CrashHandlerScope scope;
    if (!scope.Entered())
        return EXCEPTION_CONTINUE_SEARCH;
    WriteCrashDump(exceptionPointers, "Unhandled exception");
    // A game that passed back the filter it got has made Freshcoat's its
    // own again: calling it would only come back here.
    const LPTOP_LEVEL_EXCEPTION_FILTER chained = crashHandling.chainedFilter.load();
    if (chained == nullptr || chained == crashHandling.ownFilter.load() || chained == &CrashFilter)
        return EXCEPTION_CONTINUE_SEARCH;
    return chained(exceptionPointers);
}

__attribute__((cdecl)) void InvalidParameterHandler(const WCHAR*, const WCHAR*, const WCHAR*,
                                                    unsigned, std::uintptr_t)
{
    const CrashHandlerScope scope;
    if (!scope.Entered())
        return;
    WriteCrashDump(nullptr, "CRT invalid parameter");
    // The runtime's release builds report no texts: the previous handler
    // gets none either.
    const RuntimeInvalidParameterHandlerFunction previous =
        crashHandling.previousInvalidParameterHandler.load();
    if (previous != nullptr && previous != &InvalidParameterHandler)
        previous(nullptr, nullptr, nullptr, 0, 0);
}

__attribute__((cdecl)) void PurecallHandler()
{
    const CrashHandlerScope scope;
    if (!scope.Entered())
        return;
    WriteCrashDump(nullptr, "CRT purecall");
    const RuntimePurecallHandlerFunction previous = crashHandling.previousPurecallHandler.load();
    if (previous != nullptr && previous != &PurecallHandler)
        previous();
}

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetFilterHook(LPTOP_LEVEL_EXCEPTION_FILTER filter)
{
    crashHandling.chainedFilter.store(filter);
    const LPTOP_LEVEL_EXCEPTION_FILTER own = crashHandling.ownFilter.load();
    return own != nullptr ? own : &CrashFilter;
}
