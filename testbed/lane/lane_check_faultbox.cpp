// Faultbox in the game-shaped host: real unhandled exceptions on host
// threads, an access violation and a stack overflow, reach its filter, and
// its real message box opens on the machine's display.
//
// The host's own top-level filter takes Faultbox's place after it is
// installed and calls it, so the check sees what it returns; then it sends
// the crashed thread to a routine that ends it, on a stack of its own, and
// the process lives on to report. A closing thread plays the player: it
// finds each box by its caption, reads it and presses its OK button.

#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_plugins.h"
#include "testbed/lane/lane_report.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace lane {
namespace {

struct Box {
    HWND window = nullptr;
    DWORD threadId = 0;
    std::u16string text;
    std::u16string caption;
};

LPTOP_LEVEL_EXCEPTION_FILTER faultboxFilter = nullptr;

// Written by the closing thread, read by the check between crashes.
std::mutex boxLock;
Box lastBox;
std::atomic<int> boxes{0};
std::atomic<bool> closing{true};
std::atomic<int> boxesWhenFilterReturned{-1};
std::atomic<LONG> filterResult{0};
std::atomic<DWORD> filteredCode{0};

alignas(16) std::uint8_t spareStack[64 * 1024];

constexpr wchar_t kCaption[] = L"Unhandled exception";
// The message box's text control: a dialog item with this identifier, as
// the system's message-box template lays it out.
constexpr int kBoxTextItem = 0xFFFF;

std::u16string WindowText(HWND window)
{
    wchar_t text[512] = {};
    GetWindowTextW(window, text, 512);
    return reinterpret_cast<const char16_t*>(text);
}

// Each box is counted and read before its button is pressed, so the
// count is up to date by the time the box's call returns.
DWORD WINAPI CloseBoxes(void*)
{
    HWND closed = nullptr;
    while (closing.load()) {
        HWND box = FindWindowW(L"#32770", kCaption);
        if (box != nullptr && box != closed && IsWindowVisible(box)) {
            wchar_t text[512] = {};
            GetDlgItemTextW(box, kBoxTextItem, text, 512);
            {
                std::lock_guard<std::mutex> guard(boxLock);
                lastBox.window = box;
                lastBox.threadId = GetWindowThreadProcessId(box, nullptr);
                lastBox.text = reinterpret_cast<const char16_t*>(text);
                lastBox.caption = WindowText(box);
            }
            boxes.fetch_add(1);
            closed = box;
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
        }
        Sleep(20);
    }
    return 0;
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
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 256 * 1024, routine, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    const bool ended = thread && WaitForSingleObject(thread, 120000) == WAIT_OBJECT_0;
    DWORD exitCode = 0;
    if (thread) {
        GetExitCodeThread(thread, &exitCode);
        CloseHandle(thread);
    }
    Box box;
    {
        std::lock_guard<std::mutex> guard(boxLock);
        box = lastBox;
        lastBox = Box{};
    }
    char expectedText[64];
    std::snprintf(expectedText, sizeof expectedText, "Unhandled exception: %lx\nAt address:\t0x", static_cast<unsigned long>(expectedCode));
    const std::u16string prefix(expectedText, expectedText + std::strlen(expectedText));
    const std::string shown(box.text.begin(), box.text.end());
    const std::string caption(box.caption.begin(), box.caption.end());
    Check("Faultbox", std::string(what) + ": the unhandled exception reaches Faultbox's filter, which returns 1 after one box was shown and closed with OK",
          ended && exitCode == 0xC0DE && filteredCode == expectedCode && filterResult == 1 && boxesWhenFilterReturned == 1 &&
              box.window != nullptr && !IsWindow(box.window),
          "thread " + std::string(ended ? "ended" : "did not end") + ", code " + Hex(filteredCode) + ", filter returned " +
              std::to_string(filterResult) + " after " + std::to_string(boxesWhenFilterReturned) + " box(es)" +
              (box.window && IsWindow(box.window) ? ", the box is still open" : ""));
    Check("Faultbox", std::string(what) + ": the box shows the code and address under \"Unhandled exception\"",
          box.text.compare(0, prefix.size(), prefix) == 0 && box.caption == u"Unhandled exception",
          "caption \"" + caption + "\", text \"" + shown + "\"");
    if (boxFromAnotherThread)
        Check("Faultbox", std::string(what) + ": the box is shown from another thread",
              box.threadId != 0 && box.threadId != id);
}

} // namespace

void CheckFaultboxInHost(const std::string& dir)
{
    HMODULE faultbox = LoadChecked(dir, "Faultbox.asi", "Faultbox");
    if (faultbox == nullptr) return;
    faultboxFilter = SetUnhandledExceptionFilter(&HostFilter);
    Check("Faultbox", "its filter is the process's unhandled-exception filter after loading",
          faultboxFilter != nullptr && ModuleAt(reinterpret_cast<std::uintptr_t>(faultboxFilter)) == faultbox);
    closing = true;
    HANDLE closer = CreateThread(nullptr, 0, &CloseBoxes, nullptr, 0, nullptr);
    ExpectFaults("Faultbox: crashes raised on purpose");
    Crash(&AccessViolation, EXCEPTION_ACCESS_VIOLATION, "access violation", false);
    Crash(&StackOverflow, EXCEPTION_STACK_OVERFLOW, "stack overflow", true);
    EndExpectedFaults();
    closing = false;
    if (closer) {
        WaitForSingleObject(closer, 10000);
        CloseHandle(closer);
    }
    SetUnhandledExceptionFilter(faultboxFilter);
}

} // namespace lane
