// Guarded reads and calls: how a fault inside the guard is survived.
//
// RunGuarded keeps a recovery record (GuardFrame) in its own stack frame
// and takes a resume point in it with __builtin_setjmp: word 0 the frame
// pointer, word 1 the resume address, word 2 the stack pointer, which is
// all that __builtin_longjmp puts back. That is enough because GCC saves
// every callee-saved register in the prologue of a function that contains
// __builtin_setjmp and treats them all as clobbered at the resume point, so
// whatever the body left in the registers does not matter. Coming back
// through the resume point, RunGuarded unlinks its record and answers false.
// Only the way a fault reaches the record differs between the two builds,
// and all of that is in the one #ifdef below.
//
// Windows. GCC has no __try, so RunGuarded does what the compiler's __try
// does on x86: its record starts with an exception registration record
// (chain link, handler) and is pushed onto the thread's handler chain at
// fs:[0] while the body runs. The system calls GuardHandler only for an
// exception that no handler inside the body took, after those handlers
// (innermost first), so the game's own handlers keep working inside the
// guard. GuardHandler has the system unwind the frames between the fault
// and the record (RtlUnwind calls their handlers with the unwinding flag,
// as for an __except, and leaves the record at the head of the chain), then
// jumps to the resume point with __builtin_longjmp, abandoning the
// dispatcher's frames below it as an __except handler does. The record lies
// on the thread's own stack, as the dispatcher requires, and the chain stays
// whole (the dispatcher's chain validation finds the system's final handler
// behind it). The module has no load-configuration directory and so no
// SafeSEH table: Windows accepts a handler anywhere in its code (a handler
// table added to the image later would have to list GuardHandler). Nothing
// process-wide is installed and no thread-local storage is used: the
// dispatcher hands the handler its own record.
// A vectored handler was the other candidate. It sees every exception
// first, before the handlers of the code inside the guard, so it would cut
// short a game routine that handles its own faults, and resuming from it
// would leave the game's registration records of the abandoned frames at
// the head of the chain.
//
// Test bed. A synchronous fault arrives as a signal (SIGSEGV, SIGBUS,
// SIGILL, SIGFPE). A handler installed once per process finds the thread's
// armed record through a thread-specific key (no allocation in the
// handler), unblocks the signal the kernel blocked for the handler and
// jumps to the resume point with __builtin_longjmp, as GuardHandler does
// after its unwind. (Writing the resume point into the interrupted context
// and returning from the handler instead is not reliable under qemu-i386
// when several threads fault at once.) A fault on a thread without an armed
// record goes to the handler that was there before, or gets the default
// action.

#include "bindery/guarded_access.h"

#include "host/bindery.h"
#include "winapi/winapi.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

namespace {

struct GuardFrame {
    // Windows: an exception registration record (link to the next record,
    // handler). Test bed: the record of the enclosing guard, if any.
    GuardFrame* next;
    void* handler;
    // __builtin_setjmp's buffer (five words), typed as both GCC and clang
    // take it.
    void* resume[5];
};

#ifdef _WIN32

GuardFrame* ChainHead()
{
    GuardFrame* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void SetChainHead(GuardFrame* head)
{
    asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// Called by the exception dispatcher with the system's x86 handler
// arguments; the stack may be aligned to 4 bytes only.
__attribute__((cdecl, force_align_arg_pointer, noinline)) EXCEPTION_DISPOSITION GuardHandler(
    EXCEPTION_RECORD* record, void* establisherFrame, CONTEXT*, void*)
{
    // During an unwind (a guard further out, or the system's exit unwind)
    // the record only lets the unwind pass.
    if ((record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) != 0)
        return ExceptionContinueSearch;
    // Kept in memory: see below.
    GuardFrame* volatile frame = static_cast<GuardFrame*>(establisherFrame);
    // On x86 the target address only names the exception address of a
    // record RtlUnwind makes itself when given none; it returns to its
    // caller.
    RtlUnwind(establisherFrame, nullptr, record, nullptr);
    // It returns through a context captured on entry that restores the frame
    // and stack pointers but not necessarily EBX, ESI and EDI, so nothing
    // may be taken from those after the call.
    asm volatile("" : : : "ebx", "esi", "edi", "memory");
    __builtin_longjmp(frame->resume, 1);
}

void PrepareFrame(GuardFrame* frame)
{
    frame->next = ChainHead();
    frame->handler = reinterpret_cast<void*>(&GuardHandler);
}

void Arm(GuardFrame* frame)
{
    SetChainHead(frame);
}

// After a fault the unwind has left `frame` at the head of the chain, as a
// normal return has.
void Disarm(GuardFrame* frame)
{
    SetChainHead(frame->next);
}

#else

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

pthread_key_t armedFrameKey;
struct sigaction previousActions[kFaultSignalCount];

// A fault that no guard on this thread expects: what would have happened
// without this module.
void PassOn(int signal, siginfo_t* info, void* context)
{
    for (int i = 0; i < kFaultSignalCount; ++i) {
        if (kFaultSignals[i] != signal)
            continue;
        const struct sigaction& previous = previousActions[i];
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
        } else {
            // The faulting instruction runs again and gets the default
            // action (a fault cannot be ignored).
            struct sigaction defaultAction {};
            defaultAction.sa_handler = SIG_DFL;
            sigaction(signal, &defaultAction, nullptr);
        }
        return;
    }
}

void OnFault(int signal, siginfo_t* info, void* context)
{
    const auto* frame = static_cast<const GuardFrame*>(pthread_getspecific(armedFrameKey));
    if (frame == nullptr) {
        PassOn(signal, info, context);
        return;
    }
    // Leaving the handler without returning from it: the kernel's blocking
    // of the signal for the handler's time must be undone here.
    sigset_t delivered;
    sigemptyset(&delivered);
    sigaddset(&delivered, signal);
    pthread_sigmask(SIG_UNBLOCK, &delivered, nullptr);
    __builtin_longjmp(const_cast<void**>(frame->resume), 1);
}

bool InstallFaultHandler()
{
    pthread_key_create(&armedFrameKey, nullptr);
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < kFaultSignalCount; ++i)
        sigaction(kFaultSignals[i], &action, &previousActions[i]);
    return true;
}

void PrepareFrame(GuardFrame* frame)
{
    static const bool installed = InstallFaultHandler();
    (void)installed;
    frame->next = static_cast<GuardFrame*>(pthread_getspecific(armedFrameKey));
    frame->handler = nullptr;
}

void Arm(GuardFrame* frame)
{
    pthread_setspecific(armedFrameKey, frame);
}

void Disarm(GuardFrame* frame)
{
    pthread_setspecific(armedFrameKey, frame->next);
}

#endif

struct ReadRequest {
    std::uintptr_t address;
    std::uint32_t value;
};

__attribute__((noinline)) void ReadBody(void* context)
{
    auto* request = static_cast<ReadRequest*>(context);
    request->value = *reinterpret_cast<const volatile std::uint32_t*>(request->address);
}

struct MemberCallRequest {
    std::uintptr_t routine;
    void* object;
};

__attribute__((noinline)) void MemberCallBody(void* context)
{
    const auto* request = static_cast<const MemberCallRequest*>(context);
    reinterpret_cast<host::bindery::TorchSwitchFn>(request->routine)(request->object);
}

} // namespace

// Never inlined or cloned: the resume point must belong to a frame of its
// own whose registers GCC restores itself.
__attribute__((noinline, noclone)) bool RunGuarded(void (*body)(void*), void* context)
{
    GuardFrame frame;
    // Everything the resume path reads from the record is written before
    // the resume point is taken.
    PrepareFrame(&frame);
    if (__builtin_setjmp(frame.resume) != 0) {
        Disarm(&frame);
        return false;
    }
    Arm(&frame);
    body(context);
    Disarm(&frame);
    return true;
}

bool GuardedRead32(std::uintptr_t address, std::uint32_t& value)
{
    ReadRequest request{address, 0};
    if (!RunGuarded(&ReadBody, &request))
        return false;
    value = request.value;
    return true;
}

bool GuardedMemberCall(std::uintptr_t routine, void* object)
{
    MemberCallRequest request{routine, object};
    return RunGuarded(&MemberCallBody, &request);
}
