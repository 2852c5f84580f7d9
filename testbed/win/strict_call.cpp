// Calling module code as the system does: a thread's start routine, a
// window procedure.
//
// The system calls on a stack that keeps only 4-byte alignment, relies on
// EBX, ESI, EDI and EBP coming back and on a stdcall callee removing its
// arguments. The callee gets marks in EBX, ESI and EDI (and, for a window
// procedure, in EBP) and what came back is compared with them; the caller's
// frame is recovered without trusting ESP or EBP, so the test goes on.
//
// Each call keeps its cells in its own frame and the thread's pointer to
// them is saved and restored around the call, so a callee that makes
// another such call (a procedure calling CallWindowProcW, a thread routine
// delivering a message) is checked the same way.
//
// While EBP stays the frame pointer, unwinding passes through the call as
// through compiled code (a thread stopped at a Sleep ends by an exception).
// With a mark in EBP it cannot.

#include "testbed/win/standin_internal.h"
#include "testbed/game/register_marks.h"

#include <cstddef>

namespace {

struct StrictCallCells {
    standin_game::RegisterMarks marks;   // EBX, ESI, EDI (and EBP when marked) go in
    std::uint32_t frame;                 // standin_CallStrictly's EBP
    std::uint32_t expectedEsp;           // ESP after a callee that keeps stdcall
    std::int32_t stackDifference;        // ESP after the return minus expectedEsp
    std::uint32_t ebx;
    std::uint32_t esi;
    std::uint32_t edi;
    std::uint32_t ebp;
    const std::uint32_t* arguments;
    std::uint32_t argumentCount;
    std::uint32_t markEbp;               // nonzero: EBP holds marks.ebp during the call
};
static_assert(offsetof(StrictCallCells, marks) == 0 && offsetof(StrictCallCells, frame) == 16 &&
                  offsetof(StrictCallCells, expectedEsp) == 20 && offsetof(StrictCallCells, stackDifference) == 24 &&
                  offsetof(StrictCallCells, ebx) == 28 && offsetof(StrictCallCells, esi) == 32 &&
                  offsetof(StrictCallCells, edi) == 36 && offsetof(StrictCallCells, ebp) == 40 &&
                  offsetof(StrictCallCells, arguments) == 44 && offsetof(StrictCallCells, argumentCount) == 48 &&
                  offsetof(StrictCallCells, markEbp) == 52,
              "offsets used by standin_CallStrictly");

thread_local StrictCallCells* currentCells = nullptr;

} // namespace

extern "C" __attribute__((cdecl, visibility("hidden"))) std::uint32_t standin_CallStrictly(const void* target,
                                                                                           StrictCallCells* cells);

extern "C" __attribute__((cdecl, visibility("hidden"), used)) StrictCallCells* standin_StrictCallCells()
{
    return currentCells;
}

// standin_CallStrictly(target, cells). The arguments are copied below a
// 16-byte boundary less 4, so ESP is 12 more than a multiple of 16 at the
// call whatever their number. Once the callee has returned, ESP and EBP are
// not trusted: the cells come back from the thread's pointer, on a stack
// well below where the callee left ESP, and the frame is taken from them.
asm(R"(
    .text
    .globl standin_CallStrictly
    .hidden standin_CallStrictly
    .type standin_CallStrictly, @function
standin_CallStrictly:
    .cfi_startproc
    pushl %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset %ebp, -8
    movl %esp, %ebp
    .cfi_def_cfa_register %ebp
    pushl %ebx
    .cfi_offset %ebx, -12
    pushl %esi
    .cfi_offset %esi, -16
    pushl %edi
    .cfi_offset %edi, -20
    movl 12(%ebp), %ecx
    movl 48(%ecx), %edx
    leal 0(,%edx,4), %eax
    subl %eax, %esp
    andl $-16, %esp
    subl $4, %esp
    movl %ebp, 16(%ecx)
    addl %esp, %eax
    movl %eax, 20(%ecx)
    movl 44(%ecx), %esi
    testl %edx, %edx
    jz 2f
1:
    movl -4(%esi,%edx,4), %eax
    movl %eax, -4(%esp,%edx,4)
    decl %edx
    jnz 1b
2:
    movl 8(%ebp), %eax
    movl 0(%ecx), %ebx
    movl 4(%ecx), %esi
    movl 8(%ecx), %edi
    cmpl $0, 52(%ecx)
    je 3f
    movl 12(%ecx), %ebp
3:
    call *%eax
    movl %esp, %ecx
    subl $256, %esp
    andl $-16, %esp
    pushl %ecx
    pushl %eax
    subl $8, %esp
    call standin_StrictCallCells
    movl %eax, %ecx
    movl 8(%esp), %eax
    movl 12(%esp), %edx
    movl %ebx, 28(%ecx)
    movl %esi, 32(%ecx)
    movl %edi, 36(%ecx)
    movl %ebp, 40(%ecx)
    subl 20(%ecx), %edx
    movl %edx, 24(%ecx)
    movl 16(%ecx), %ebp
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    .cfi_def_cfa %esp, 4
    ret
    .cfi_endproc
    .size standin_CallStrictly, .-standin_CallStrictly
)");

namespace standin::internal {

StrictCallReport CallStrictlyReporting(const void* target, const std::uint32_t* arguments, std::uint32_t count,
                                       StrictEbp ebp)
{
    StrictCallCells cells{};
    cells.marks = standin_game::kCallerMarks;
    cells.arguments = arguments;
    cells.argumentCount = count;
    cells.markEbp = ebp == StrictEbp::Marked ? 1 : 0;
    // Put back on the way out, an exception that ends a thread included.
    struct Nesting {
        StrictCallCells* outer = currentCells;
        ~Nesting() { currentCells = outer; }
    } nesting;
    currentCells = &cells;
    StrictCallReport report;
    report.result = standin_CallStrictly(target, &cells);
    const std::uint32_t expectedEbp = ebp == StrictEbp::Marked ? cells.marks.ebp : cells.frame;
    report.stackDifference = cells.stackDifference;
    report.registersKept = cells.ebx == cells.marks.ebx && cells.esi == cells.marks.esi &&
                           cells.edi == cells.marks.edi && cells.ebp == expectedEbp;
    return report;
}

std::uint32_t CallStrictly(const void* target, const std::uint32_t* arguments, std::uint32_t count,
                           StrictEbp ebp, bool* broken)
{
    const StrictCallReport report = CallStrictlyReporting(target, arguments, count, ebp);
    *broken = report.stackDifference != 0 || !report.registersKept;
    return report.result;
}

} // namespace standin::internal
