// The installer runs on its own thread, and every thread has its own x87
// control word, so the main thread's word cannot be changed from here with
// fldcw. Instead the main thread is stopped, its saved floating-point
// context is edited and written back, and it is let go: it resumes
// computing with the new precision, all other bits as they were.
//
// The context carries the x87 state twice: the legacy FSAVE-style area
// (FloatSave) and the FXSAVE image (ExtendedRegisters, control word in its
// first 16 bits). Which of the two the system loads when the thread
// resumes depends on the system: a 32-bit process on 64-bit Windows (WOW64)
// has its x87 state kept as the FXSAVE image and FloatSave derived from
// it, so setting FloatSave alone may change nothing. Both are set, each
// keeping its own other bits. (GetThreadContext under WOW64 also wants
// THREAD_QUERY_INFORMATION, hence that right.) The test bed imitates these
// calls over its own threads; the Windows side, WOW64 included, is not
// exercised there.
//
// While the main thread is suspended it may hold any lock of the process,
// the heap's among them: between SuspendThread and ResumeThread nothing here
// allocates, locks or composes a line, and every path after a successful
// SuspendThread reaches ResumeThread. The context (716 bytes) lives on this
// thread's stack and is prepared before the suspension.

#include "freshcoat/platform/fpu_precision.h"

#include "freshcoat/core/messages.h"
#include "freshcoat/core/startup_state.h"

#include <cstdint>
#include <cstring>

namespace {

// Precision control is bits 8-9 of the hardware control word: 00 = 24-bit,
// 10 = 53-bit, 11 = 64-bit mantissa. (The C runtime's _controlfp names the
// same settings _PC_24 = 0x20000, _PC_53 = 0x10000, _PC_64 = 0 in its own
// abstract encoding, which is not the hardware's.)
constexpr std::uint16_t kPrecisionMask = 0x0300;

struct PrecisionChoice {
    std::uint16_t bits;
    const char* name;
};

bool ChoiceFor(PrecisionMode mode, PrecisionChoice* choice)
{
    switch (mode) {
    case PrecisionMode::Single:
        *choice = {0x0000, "single24"};
        return true;
    case PrecisionMode::Double:
        *choice = {0x0200, "double53"};
        return true;
    case PrecisionMode::Extended:
        *choice = {0x0300, "extended64"};
        return true;
    default:
        return false;
    }
}

std::uint16_t WithPrecision(std::uint16_t word, std::uint16_t bits)
{
    return static_cast<std::uint16_t>((word & ~kPrecisionMask) | bits);
}

void SetOwnPrecision(std::uint16_t bits)
{
    std::uint16_t word = 0;
    asm volatile("fnstcw %0" : "=m"(word));
    word = WithPrecision(word, bits);
    asm volatile("fldcw %0" : : "m"(word));
}

// The call that failed and the last error right after it, or what was
// wrong with what a call gave; nothing failed while `call` is null.
struct Failure {
    const char* call = nullptr;
    DWORD error = 0;
    const char* problem = nullptr;
    void Note(const char* failedCall)
    {
        if (call == nullptr) {
            error = GetLastError();
            call = failedCall;
        }
    }
    void NoteUnusable(const char* givingCall, const char* what)
    {
        if (call == nullptr) {
            call = givingCall;
            problem = what;
        }
    }
};

// Edits the suspended thread's context. Runs between SuspendThread and
// ResumeThread: Windows calls and this stack frame only.
// SuspendThread may return before the thread has actually stopped;
// GetThreadContext waits for that, so it comes first.
void EditSuspendedContext(HANDLE thread, CONTEXT& context, std::uint16_t bits, Failure& failure)
{
    if (!GetThreadContext(thread, &context)) {
        failure.Note("GetThreadContext");
        return;
    }
    const std::uint16_t legacyWord = static_cast<std::uint16_t>(context.FloatSave.ControlWord);
    std::uint16_t imageWord = 0;
    std::memcpy(&imageWord, context.ExtendedRegisters, sizeof imageWord);
    // A control word of 0 (every exception unmasked) is no thread's real
    // state: the context came back without the x87 state, as Wine gives it
    // for a thread waiting in a system call. Written back, it would unmask
    // every floating-point exception of the game's main thread.
    if (legacyWord == 0 || imageWord == 0) {
        failure.NoteUnusable("GetThreadContext", "returned no x87 control word");
        return;
    }
    context.FloatSave.ControlWord =
        (context.FloatSave.ControlWord & 0xFFFF0000ul) | WithPrecision(legacyWord, bits);
    imageWord = WithPrecision(imageWord, bits);
    std::memcpy(context.ExtendedRegisters, &imageWord, sizeof imageWord);
    if (!SetThreadContext(thread, &context))
        failure.Note("SetThreadContext");
}

// Returns the failure, if any; the word was set when none.
Failure SetMainThreadPrecision(DWORD threadId, std::uint16_t bits)
{
    Failure failure;
    CONTEXT context;
    std::memset(&context, 0, sizeof context);
    context.ContextFlags = CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS;

    const DWORD access =
        THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION;
    HANDLE thread = OpenThread(access, FALSE, threadId);
    if (thread == nullptr) {
        failure.Note("OpenThread");
        return failure;
    }
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
        failure.Note("SuspendThread");
    } else {
        EditSuspendedContext(thread, context, bits, failure);
        if (ResumeThread(thread) == static_cast<DWORD>(-1))
            failure.Note("ResumeThread");
    }
    CloseHandle(thread);
    return failure;
}

} // namespace

void ApplyFpuPrecision(PrecisionMode mode)
{
    PrecisionChoice choice{};
    if (!ChoiceFor(mode, &choice))
        return;
    const DWORD target = mainThreadId.load();
    if (target == GetCurrentThreadId()) {
        SetOwnPrecision(choice.bits);
    } else {
        const Failure failure = SetMainThreadPrecision(target, choice.bits);
        if (failure.call != nullptr) {
            MessageLine line;
            line << "Failed to apply main-thread FPU precision mode: " << choice.name << " ("
                 << failure.call;
            if (failure.problem != nullptr)
                line << " " << failure.problem << ")";
            else
                line << " failed, gle=" << static_cast<unsigned long>(failure.error) << ")";
            line.Emit();
            return;
        }
    }
    MessageLine line;
    line << "Applied main-thread FPU precision mode: " << choice.name
         << " (startup only; game code may override it later)";
    line.Emit();
}
