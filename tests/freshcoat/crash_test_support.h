// Shared set-up of the crash handling tests: a fresh stand-in process with
// the game, Freshcoat's module file in a scratch folder, and the crash
// handlers in their state before any install.
#pragma once

#include "freshcoat/core/crash_handling.h"
#include "testbed/game/game_startup.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/crash_reports_control.h"
#include "testbed/win/exceptions_and_dialogs_control.h"
#include "testbed/win/file_handles_control.h"
#include "testbed/win/libraries_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace crash_test {

inline HMODULE const kFreshcoat = reinterpret_cast<HMODULE>(0x10000000);

// An access violation (a write of address 0) at the game's faulting
// instruction.
struct AccessViolation {
    EXCEPTION_RECORD record{};
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{};

    AccessViolation()
    {
        record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
        record.ExceptionAddress = reinterpret_cast<PVOID>(standin_game::kCrashAddress);
        record.NumberParameters = 2;
        record.ExceptionInformation[0] = 1;
        record.ExceptionInformation[1] = 0;
        context.ContextFlags = CONTEXT_FULL;
        context.Eip = static_cast<DWORD>(standin_game::kCrashAddress);
        pointers.ExceptionRecord = &record;
        pointers.ContextRecord = &context;
    }
    AccessViolation(const AccessViolation&) = delete;
    AccessViolation& operator=(const AccessViolation&) = delete;
};

// A filter of the test's own that only counts, so it neither allocates nor
// locks: the chain end of the tests that watch the crash path itself.
struct CountingFilter {
    static inline std::atomic<int> calls{0};
    static inline std::atomic<DWORD> lastThread{0};
    static inline std::atomic<EXCEPTION_POINTERS*> lastPointers{nullptr};
    static constexpr LONG kAnswer = EXCEPTION_CONTINUE_EXECUTION;

    static LONG WINAPI Filter(EXCEPTION_POINTERS* pointers)
    {
        calls.fetch_add(1);
        lastThread.store(GetCurrentThreadId());
        lastPointers.store(pointers);
        return kAnswer;
    }
    static void Clear()
    {
        calls.store(0);
        lastThread.store(0);
        lastPointers.store(nullptr);
    }
};

// The runtime's handlers as another library would have set them before
// Freshcoat: they count their calls and keep the arguments.
struct PreviousRuntimeHandlers {
    static inline std::atomic<int> invalidParameterCalls{0};
    static inline std::atomic<int> purecallCalls{0};
    static inline std::atomic<bool> argumentsAllZero{false};

    static __attribute__((cdecl)) void InvalidParameter(const WCHAR* expression,
                                                        const WCHAR* function, const WCHAR* file,
                                                        unsigned line, std::uintptr_t reserved)
    {
        invalidParameterCalls.fetch_add(1);
        argumentsAllZero.store(expression == nullptr && function == nullptr && file == nullptr &&
                               line == 0 && reserved == 0);
    }
    static __attribute__((cdecl)) void Purecall() { purecallCalls.fetch_add(1); }
    static void Clear()
    {
        invalidParameterCalls.store(0);
        purecallCalls.store(0);
        argumentsAllZero.store(false);
    }
};

class CrashTest : public ::testing::Test {
protected:
    void SetUp() override { FreshProcess(); }

    // A fresh process: the game, Freshcoat's module file in `folder`, the
    // handlers not installed.
    void FreshProcess(const TempDir* folder = nullptr)
    {
        standin::Reset();
        standin_game::Build();
        standin::RegisterModule(kFreshcoat, (folder ? folder : &dir)->File("Freshcoat.asi"),
                                0x10000000, 0x10001000, nullptr);
        ResetCrashHandling();
        CountingFilter::Clear();
        PreviousRuntimeHandlers::Clear();
    }
    void TearDown() override
    {
        ResetCrashHandling();
        standin::Reset();
        standin::UnregisterModule(kFreshcoat);
    }

    // Rows 11 and 23 as the installer runs them.
    // (Their install lines are cleared: the tests look at the crash's.)
    void InstallBothRows()
    {
        InstallCrashHandling(kFreshcoat);
        InstallSetFilterHook(standin_game::Image());
        standin::ClearMessageLines();
    }

    std::string DumpFile() const { return dir.File("Freshcoat.dmp"); }
    std::string DumpLine(const std::string& reason) const
    {
        return reason + ": crash dump written to " + DumpFile();
    }

    TempDir dir;
};

} // namespace crash_test
