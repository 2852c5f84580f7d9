// The process's top-level exception filter and modal message boxes.

#include "testbed/win/exceptions_and_dialogs_control.h"
#include "testbed/win/standin_internal.h"

#include <xbyak/xbyak.h>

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
// A routine made once calls it that way and notes what came back.
struct FilterCallCells {
    std::uint32_t expectedEsp;      // ESP the filter must leave (stdcall, one argument)
    std::int32_t stackDifference;
    std::uint32_t entryEsp;
    std::uint32_t ebx;
    std::uint32_t esi;
    std::uint32_t edi;
    std::uint32_t ebp;
};
FilterCallCells filterCallCells{};
// The cells serve one call at a time.
std::recursive_mutex filterCallLock;
thread_local int filterCallDepth = 0;

constexpr std::uint32_t kEbxSentinel = 0x5EB05EB0;
constexpr std::uint32_t kEsiSentinel = 0x51E051E0;
constexpr std::uint32_t kEdiSentinel = 0x7ED17ED1;
constexpr std::uint32_t kEbpSentinel = 0xEB9EB9E0;

using FilterCaller = LONG(__attribute__((cdecl)) *)(LPTOP_LEVEL_EXCEPTION_FILTER, EXCEPTION_POINTERS*);

FilterCaller MakeFilterCaller()
{
    using namespace Xbyak::util;
    static Xbyak::CodeGenerator* code = [] {
        auto* c = new Xbyak::CodeGenerator(256);
        FilterCallCells* cells = &filterCallCells;
        const auto at = [cells](const void* field) { return reinterpret_cast<std::uintptr_t>(field); };
        c->push(ebp);
        c->mov(ebp, esp);
        c->push(ebx);
        c->push(esi);
        c->push(edi);
        c->mov(eax, ptr[ebp + 8]);    // the filter
        c->mov(edx, ptr[ebp + 12]);   // its argument
        // 4 bytes off a 16-byte boundary at the call; the caller's EBP
        // waits on the stack just above the argument.
        c->and_(esp, -16);
        c->sub(esp, 4);
        c->push(ebp);
        c->mov(ptr[at(&cells->expectedEsp)], esp);
        c->push(edx);
        c->mov(ebx, kEbxSentinel);
        c->mov(esi, kEsiSentinel);
        c->mov(edi, kEdiSentinel);
        c->mov(ebp, kEbpSentinel);
        c->call(eax);
        c->mov(edx, esp);
        c->sub(edx, ptr[at(&cells->expectedEsp)]);
        c->mov(ecx, at(cells));
        c->mov(ptr[ecx + offsetof(FilterCallCells, stackDifference)], edx);
        c->mov(ptr[ecx + offsetof(FilterCallCells, ebx)], ebx);
        c->mov(ptr[ecx + offsetof(FilterCallCells, esi)], esi);
        c->mov(ptr[ecx + offsetof(FilterCallCells, edi)], edi);
        c->mov(ptr[ecx + offsetof(FilterCallCells, ebp)], ebp);
        c->mov(edx, ptr[at(&cells->expectedEsp)]);
        c->mov(ebp, ptr[edx]);
        c->lea(esp, ptr[ebp - 12]);
        c->pop(edi);
        c->pop(esi);
        c->pop(ebx);
        c->pop(ebp);
        c->ret();
        c->ready();
        return c;
    }();
    return code->getCode<FilterCaller>();
}

standin::FilterCallReport lastFilterCall;

LONG CallFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter, EXCEPTION_POINTERS* pointers)
{
    // A filter that raises again on its thread is called directly: the
    // cells hold the outer call's state.
    if (filterCallDepth > 0)
        return filter(pointers);
    std::lock_guard<std::recursive_mutex> guard(filterCallLock);
    ++filterCallDepth;
    filterCallCells = {};
    const LONG answer = MakeFilterCaller()(filter, pointers);
    --filterCallDepth;
    standin::FilterCallReport report;
    report.stackDifference = filterCallCells.stackDifference;
    report.registersKept = filterCallCells.ebx == kEbxSentinel && filterCallCells.esi == kEsiSentinel &&
                           filterCallCells.edi == kEdiSentinel && filterCallCells.ebp == kEbpSentinel;
    report.made = true;
    std::lock_guard<std::mutex> stateGuard(State().lock);
    lastFilterCall = report;
    return answer;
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
