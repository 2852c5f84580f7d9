// Calling a window procedure as the system's message dispatcher does.
//
// The dispatcher calls on a stack that keeps only 4-byte alignment and
// relies on EBX, ESI, EDI and EBP coming back, and on the procedure (stdcall)
// removing its four arguments. The procedure here gets marks in those
// registers and what came back is compared with them; a procedure that
// broke any of it is counted (WindowProcedureFaults), and the caller's
// frame is recovered without trusting ESP or EBP, so the test goes on.
//
// Each call keeps its cells in its own frame and the thread's pointer to
// them is saved and restored around the call, so a procedure that calls
// CallWindowProcW, or delivers another message, is checked the same way.
// Deviation from Windows: a C++ exception cannot unwind through the call
// (EBP holds a mark, not a frame pointer, while the procedure runs).

#include "testbed/win/standin_internal.h"
#include "testbed/game/register_marks.h"

#include <atomic>
#include <cstddef>

namespace {

struct ProcedureCells {
    standin_game::RegisterMarks marks;   // EBX, ESI, EDI and EBP go in
    std::uint32_t frame;                 // CallWindowProcedure's EBP
    std::uint32_t expectedEsp;           // ESP after a procedure that keeps stdcall
    std::int32_t stackDifference;        // ESP after the return minus expectedEsp
    std::uint32_t ebx;
    std::uint32_t esi;
    std::uint32_t edi;
    std::uint32_t ebp;
};
static_assert(offsetof(ProcedureCells, marks) == 0 && offsetof(ProcedureCells, frame) == 16 &&
                  offsetof(ProcedureCells, expectedEsp) == 20 &&
                  offsetof(ProcedureCells, stackDifference) == 24 && offsetof(ProcedureCells, ebx) == 28 &&
                  offsetof(ProcedureCells, esi) == 32 && offsetof(ProcedureCells, edi) == 36 &&
                  offsetof(ProcedureCells, ebp) == 40,
              "offsets used by standin_CallWindowProcedure");

thread_local ProcedureCells* currentCells = nullptr;
std::atomic<std::uint32_t> faults{0};

} // namespace

extern "C" __attribute__((cdecl, visibility("hidden"))) LRESULT
standin_CallWindowProcedure(WNDPROC procedure, const std::uint32_t* arguments, ProcedureCells* cells);

extern "C" __attribute__((cdecl, visibility("hidden"), used)) ProcedureCells* standin_WindowProcedureCells()
{
    return currentCells;
}

// standin_CallWindowProcedure(procedure, arguments[4], cells). With the four
// arguments pushed, ESP is 12 more than a multiple of 16 at the call. Once
// the procedure has returned, ESP and EBP are not trusted: the cells come
// back from the thread's pointer, on a stack well below where the procedure
// left ESP, and the frame is taken from them.
asm(R"(
    .text
    .globl standin_CallWindowProcedure
    .hidden standin_CallWindowProcedure
    .type standin_CallWindowProcedure, @function
standin_CallWindowProcedure:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %eax
    movl 12(%ebp), %edx
    movl 16(%ebp), %ecx
    andl $-16, %esp
    subl $4, %esp
    movl %ebp, 16(%ecx)
    movl %esp, 20(%ecx)
    pushl 12(%edx)
    pushl 8(%edx)
    pushl 4(%edx)
    pushl 0(%edx)
    movl 0(%ecx), %ebx
    movl 4(%ecx), %esi
    movl 8(%ecx), %edi
    movl 12(%ecx), %ebp
    call *%eax
    movl %esp, %ecx
    subl $256, %esp
    andl $-16, %esp
    pushl %ecx
    pushl %eax
    subl $8, %esp
    call standin_WindowProcedureCells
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
    ret
    .size standin_CallWindowProcedure, .-standin_CallWindowProcedure
)");

namespace standin {

namespace internal {

LRESULT CallWindowProcedure(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    ProcedureCells cells{};
    cells.marks = standin_game::kCallerMarks;
    const std::uint32_t arguments[4] = {
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window)), message,
        static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam)};
    ProcedureCells* const outer = currentCells;
    currentCells = &cells;
    const LRESULT result = standin_CallWindowProcedure(procedure, arguments, &cells);
    currentCells = outer;
    if (cells.stackDifference != 0 || cells.ebx != cells.marks.ebx || cells.esi != cells.marks.esi ||
        cells.edi != cells.marks.edi || cells.ebp != cells.marks.ebp)
        faults.fetch_add(1);
    return result;
}

void ResetWindowProcedureFaults()
{
    faults.store(0);
}

} // namespace internal

std::uint32_t WindowProcedureFaults()
{
    return faults.load();
}

} // namespace standin
