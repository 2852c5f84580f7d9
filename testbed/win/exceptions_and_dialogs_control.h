// What a test can observe and steer of the stand-in's top-level exception
// filter and message boxes.
#pragma once

#include "testbed/win/windows_standin.h"

#include <cstdint>
#include <string>
#include <vector>

namespace standin {

// ---- Top-level exception filter ---------------------------------------------
// The filter the last SetUnhandledExceptionFilter call installed (null:
// none). Reset() puts it back to none.
LPTOP_LEVEL_EXCEPTION_FILTER CurrentUnhandledExceptionFilter();
// Every filter passed to SetUnhandledExceptionFilter since Reset, in order.
std::vector<LPTOP_LEVEL_EXCEPTION_FILTER> UnhandledExceptionFilterCalls();
// What the system does with an exception that no handler took: it calls
// the current top-level filter with the exception's pointers, on the
// faulting thread, and acts on its answer. Returns that answer, or
// EXCEPTION_CONTINUE_SEARCH when no filter is set (Windows would then run
// its own error reporting and end the process). For EXCEPTION_STACK_OVERFLOW
// the faulting thread counts as out of stack while its filter runs: no
// message box can be shown on it.
// The filter is called as the system calls it: stdcall, on a stack only
// 4-byte aligned, with EBX, ESI, EDI and EBP holding values it must give
// back. (Deviation: the stand-in calls filters of different threads one
// at a time.)
LONG RaiseUnhandledException(EXCEPTION_POINTERS* pointers);
// What came back from the last filter RaiseUnhandledException called.
struct FilterCallReport {
    bool made = false;                 // a filter was called since Reset
    std::int32_t stackDifference = 0;  // ESP after the call minus what stdcall leaves; 0 = balanced
    bool registersKept = false;        // EBX, ESI, EDI and EBP as before the call
};
FilterCallReport LastFilterCall();

// ---- Message boxes -----------------------------------------------------------
struct MessageBoxRecord {
    HWND owner = nullptr;
    std::u16string text;        // empty when the text pointer was null
    std::u16string caption;     // empty when the caption pointer was null
    bool textNull = false;
    bool captionNull = false;
    UINT type = 0;
    DWORD threadId = 0;         // the thread the box was modal to
    int answer = 0;             // what MessageBoxW returned
};
// Every MessageBoxW call since Reset, shown or failed, in order.
std::vector<MessageBoxRecord> MessageBoxes();
// The button the player presses on the boxes that follow (IDOK, as if the
// player pressed OK, unless set; Reset puts IDOK back).
void SetMessageBoxAnswer(int answer);
// The next `count` boxes cannot be shown: MessageBoxW returns 0 with
// ERROR_NOT_ENOUGH_MEMORY.
void FailNextMessageBox(int count = 1);

} // namespace standin
