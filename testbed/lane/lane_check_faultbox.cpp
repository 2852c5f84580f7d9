// Faultbox in the game-shaped host: real unhandled exceptions on host
// threads, an access violation and a stack overflow, reach its filter.
//
// The host's own top-level filter takes Faultbox's place after it is
// installed and calls it, so the check sees what it returns; then it sends
// the crashed thread to a routine that ends it, on a stack of its own, and
// the process lives on to report.

#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_plugins.h"
#include "testbed/lane/lane_report.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace lane {
namespace {

struct Box {
    DWORD threadId = 0;
    std::u16string text;
    std::u16string caption;
    int answer = 0;
};

using MessageBoxWRoutine = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
MessageBoxWRoutine realMessageBox = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER faultboxFilter = nullptr;

// Written by the crashed thread or Faultbox's box thread; read after the
// crashed thread has ended.
Box lastBox;
std::atomic<int> boxes{0};
std::atomic<int> boxesWhenFilterReturned{-1};
std::atomic<LONG> filterResult{0};
std::atomic<DWORD> filteredCode{0};

alignas(16) std::uint8_t spareStack[64 * 1024];

int WINAPI RecordingMessageBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    lastBox.threadId = GetCurrentThreadId();
    lastBox.text = text ? reinterpret_cast<const char16_t*>(text) : u"";
    lastBox.caption = caption ? reinterpret_cast<const char16_t*>(caption) : u"";
    // Without a display the box is refused at once; no one has to click it.
    lastBox.answer = realMessageBox ? realMessageBox(owner, text, caption, type) : 0;
    boxes.fetch_add(1);
    return lastBox.answer;
}

__attribute__((noreturn)) void EndCrashedThread()
{
    ExitThread(0xC0DE);
}

LONG WINAPI HostFilter(EXCEPTION_POINTERS* pointers)
{
    filteredCode = pointers->ExceptionRecord->ExceptionCode;
    const LONG result = faultboxFilter ? faultboxFilter(pointers) : -2;
    boxesWhenFilterReturned = boxes.load();
    filterResult = result;
    // The crashed thread has no usable stack after an overflow.
    pointers->ContextRecord->Esp = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(spareStack + sizeof spareStack - 64));
    pointers->ContextRecord->Eip = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&EndCrashedThread));
    return EXCEPTION_CONTINUE_EXECUTION;
}

// An address no thread may write: the first page is never mapped.
volatile std::uintptr_t nullPage = 0x10;

DWORD WINAPI AccessViolation(void*)
{
    *reinterpret_cast<volatile int*>(nullPage) = 1;
    return 0;
}

// Recurses until the stack is gone; the depth check never stops it, but
// keeps the compiler from calling the recursion endless.
volatile int depthLimit = 0x7FFFFFFF;

__attribute__((noinline)) int Recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth == depthLimit) return 0;
    return Recurse(depth + 1) + frame[0];
}

DWORD WINAPI StackOverflow(void*)
{
    return static_cast<DWORD>(Recurse(0));
}

void Crash(LPTHREAD_START_ROUTINE routine, DWORD expectedCode, const char* what, bool boxFromAnotherThread)
{
    boxes = 0;
    boxesWhenFilterReturned = -1;
    filterResult = 0;
    filteredCode = 0;
    lastBox = Box{};
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 256 * 1024, routine, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    const bool ended = thread && WaitForSingleObject(thread, 120000) == WAIT_OBJECT_0;
    DWORD exitCode = 0;
    if (thread) {
        GetExitCodeThread(thread, &exitCode);
        CloseHandle(thread);
    }
    char expectedText[64];
    std::snprintf(expectedText, sizeof expectedText, "Unhandled exception: %lx\nAt address:\t0x", static_cast<unsigned long>(expectedCode));
    const std::u16string prefix(expectedText, expectedText + std::strlen(expectedText));
    const std::string shown(lastBox.text.begin(), lastBox.text.end());
    Check("Faultbox", std::string(what) + ": the unhandled exception reaches Faultbox's filter, which returns 1 after one message box call",
          ended && exitCode == 0xC0DE && filteredCode == expectedCode && filterResult == 1 && boxesWhenFilterReturned == 1,
          "thread " + std::string(ended ? "ended" : "did not end") + ", code " + Hex(filteredCode) + ", filter returned " +
              std::to_string(filterResult) + " after " + std::to_string(boxesWhenFilterReturned) + " box call(s)");
    Check("Faultbox", std::string(what) + ": the box shows the code and address under \"Unhandled exception\"",
          lastBox.text.compare(0, prefix.size(), prefix) == 0 && lastBox.caption == u"Unhandled exception", shown);
    if (boxFromAnotherThread)
        Check("Faultbox", std::string(what) + ": the box is shown from another thread",
              lastBox.threadId != 0 && lastBox.threadId != id);
}

} // namespace

void CheckFaultboxInHost(const std::string& dir)
{
    HMODULE faultbox = LoadChecked(dir, "Faultbox.asi", "Faultbox");
    if (faultbox == nullptr) return;
    realMessageBox = reinterpret_cast<MessageBoxWRoutine>(
        ReplaceModuleImport(faultbox, "USER32.dll", "MessageBoxW", reinterpret_cast<void*>(&RecordingMessageBox)));
    Check("Faultbox", "imports MessageBoxW", realMessageBox != nullptr);
    faultboxFilter = SetUnhandledExceptionFilter(&HostFilter);
    Check("Faultbox", "its filter is the process's unhandled-exception filter after loading",
          faultboxFilter != nullptr && ModuleAt(reinterpret_cast<std::uintptr_t>(faultboxFilter)) == faultbox);
    ExpectFaults("Faultbox: crashes raised on purpose");
    Crash(&AccessViolation, EXCEPTION_ACCESS_VIOLATION, "access violation", false);
    Crash(&StackOverflow, EXCEPTION_STACK_OVERFLOW, "stack overflow", true);
    EndExpectedFaults();
    SetUnhandledExceptionFilter(faultboxFilter);
}

} // namespace lane
