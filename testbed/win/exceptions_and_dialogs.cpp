// The process's top-level exception filter and modal message boxes.

#include "testbed/win/exceptions_and_dialogs_control.h"
#include "testbed/win/standin_internal.h"
#include "testbed/game/register_marks.h"

#include <atomic>
#include <mutex>

static_assert(sizeof(EXCEPTION_RECORD) == 80, "EXCEPTION_RECORD keeps its 32-bit Windows size");
static_assert(sizeof(FLOATING_SAVE_AREA) == 112, "FLOATING_SAVE_AREA keeps its 32-bit Windows size");
static_assert(sizeof(CONTEXT) == 0x2CC, "CONTEXT keeps its 32-bit Windows size");
static_assert(offsetof(CONTEXT, Eip) == 0xB8, "CONTEXT's Eip where 32-bit Windows has it");
static_assert(sizeof(EXCEPTION_POINTERS) == 8, "two 32-bit pointers");

namespace {

struct DialogState {
    std::mutex lock;
    std::vector<LPTOP_LEVEL_EXCEPTION_FILTER> filterCalls;
    std::vector<standin::MessageBoxRecord> boxes;
    int answer = IDOK;
    int failures = 0;
};

// Created on first use and never destroyed (see standin_internal.h).
DialogState& State()
{
    static DialogState* state = new DialogState;
    return *state;
}

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> currentFilter{nullptr};

// Set while this thread runs the filter of a stack overflow it raised.
thread_local bool stackExhausted = false;

// ---- Calling the filter as the system does ----------------------------------
// The system calls the filter on the faulting thread's stack, which keeps
// only 4-byte alignment, and relies on EBX, ESI, EDI and EBP coming back.
// Each call gets a caller of its own, so a filter that raises again, or
// waits on another thread that raises, is checked like any other and no
// lock is held while it runs.
standin::FilterCallReport lastFilterCall;

LONG CallFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter, EXCEPTION_POINTERS* pointers)
{
    // ESP 4 more than a multiple of 16 at the call, as the system leaves it.
    const standin_game::StrictCallOutcome outcome = standin_game::CallLikeTheGame(
        reinterpret_cast<std::uintptr_t>(filter), false,
        {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointers))}, 0, 4);
    standin::FilterCallReport report;
    // Reported as ESP after the call against what stdcall leaves, so an
    // argument left behind reads -4.
    report.stackDifference = -outcome.stackLeft;
    report.registersKept = outcome.marksKept;
    report.made = true;
    std::lock_guard<std::mutex> stateGuard(State().lock);
    lastFilterCall = report;
    return static_cast<LONG>(outcome.result);
}

std::u16string Copy(LPCWSTR text)
{
    return text ? std::u16string(text) : std::u16string();
}

} // namespace

STANDIN_API LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter)
{
    DialogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.filterCalls.push_back(filter);
    return currentFilter.exchange(filter);
}

STANDIN_API int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    standin::MessageBoxRecord record;
    record.owner = owner;
    record.text = Copy(text);
    record.caption = Copy(caption);
    record.textNull = text == nullptr;
    record.captionNull = caption == nullptr;
    record.type = type;
    record.threadId = GetCurrentThreadId();

    DialogState& state = State();
    DWORD error = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (stackExhausted) {
            error = ERROR_STACK_OVERFLOW;
        } else if ((type & MB_TYPEMASK) > MB_CANCELTRYCONTINUE) {
            error = ERROR_INVALID_MSGBOX_STYLE;
        } else if (state.failures > 0) {
            --state.failures;
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
        record.answer = error == ERROR_SUCCESS ? state.answer : 0;
        state.boxes.push_back(record);
    }
    if (error != ERROR_SUCCESS) SetLastError(error);
    return record.answer;
}

namespace standin {

LPTOP_LEVEL_EXCEPTION_FILTER CurrentUnhandledExceptionFilter()
{
    return currentFilter.load();
}

std::vector<LPTOP_LEVEL_EXCEPTION_FILTER> UnhandledExceptionFilterCalls()
{
    DialogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.filterCalls;
}

LONG RaiseUnhandledException(EXCEPTION_POINTERS* pointers)
{
    // The filter runs without the lock held: it may show a box or set
    // another filter, as a real one may.
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = currentFilter.load();
    if (filter == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    const bool overflow = pointers != nullptr && pointers->ExceptionRecord != nullptr &&
                          pointers->ExceptionRecord->ExceptionCode == EXCEPTION_STACK_OVERFLOW;
    const bool wasExhausted = stackExhausted;
    stackExhausted = stackExhausted || overflow;
    const LONG answer = CallFilter(filter, pointers);
    stackExhausted = wasExhausted;
    return answer;
}

FilterCallReport LastFilterCall()
{
    DialogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return lastFilterCall;
}

std::vector<MessageBoxRecord> MessageBoxes()
{
    DialogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.boxes;
}

void SetMessageBoxAnswer(int answer)
{
    DialogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.answer = answer;
}

void FailNextMessageBox(int count)
{
    DialogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failures = count;
}

namespace internal {

void ResetExceptionsAndDialogs()
{
    DialogState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    currentFilter.store(nullptr);
    lastFilterCall = {};
    state.filterCalls.clear();
    state.boxes.clear();
    state.answer = IDOK;
    state.failures = 0;
}

} // namespace internal
} // namespace standin
