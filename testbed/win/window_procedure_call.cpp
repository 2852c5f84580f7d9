// Calling a window procedure as the system's message dispatcher does: on a
// stack aligned to 4 bytes only, with marks in EBX, ESI, EDI and EBP that
// must come back and four arguments the procedure (stdcall) must remove
// (strict_call.cpp). A procedure that broke any of it is counted
// (WindowProcedureFaults) and the test goes on.
// Deviation from Windows: a C++ exception cannot unwind through the call
// (EBP holds a mark, not a frame pointer, while the procedure runs).

#include "testbed/win/standin_internal.h"

#include <atomic>

namespace {

std::atomic<std::uint32_t> faults{0};

} // namespace

namespace standin {

namespace internal {

LRESULT CallWindowProcedure(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const std::uint32_t arguments[4] = {
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window)), message,
        static_cast<std::uint32_t>(wParam), static_cast<std::uint32_t>(lParam)};
    bool broken = false;
    const std::uint32_t result = CallStrictly(reinterpret_cast<const void*>(procedure), arguments, 4,
                                              StrictEbp::Marked, &broken);
    if (broken)
        faults.fetch_add(1);
    return static_cast<LRESULT>(result);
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
