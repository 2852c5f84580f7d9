// RtlCaptureStackBackTrace: a walk of the x86 frame-pointer (EBP) chain.
//
// Each frame of code built with frame pointers starts with push ebp /
// mov ebp, esp, so [ebp] is the caller's frame pointer and [ebp+4] the
// return address into the caller. The walk starts in
// RtlCaptureStackBackTrace's own frame, whose return address is the one
// into the function that called it: frame 0 with nothing skipped, as on
// Windows.
//
// A frame is only read when it lies wholly inside the calling thread's
// stack, and each next frame pointer must be 4-byte aligned and above the
// current one. A chain broken by code built without frame pointers (or by
// garbage) therefore ends the walk early instead of faulting.
//
// Deviation from Windows: the hash is always 0.

#include "testbed/win/standin_control.h"

#include <pthread.h>

namespace {

struct StackRange {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0; // one past the last byte
};

// Looked up once per thread: pthread_getattr_np reads the memory map for
// the main thread, which is too slow for every capture.
StackRange CurrentStack()
{
    thread_local StackRange range;
    thread_local bool known = false;
    if (!known) {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            void* base = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attributes, &base, &size) == 0) {
                range.low = reinterpret_cast<std::uintptr_t>(base);
                range.high = range.low + size;
                // A stack that ends at the top of the address space wraps
                // to 0; keep the last byte reachable by comparisons below.
                if (range.high < range.low)
                    range.high = ~std::uintptr_t(0);
            }
            pthread_attr_destroy(&attributes);
        }
        known = true;
    }
    return range;
}

bool FrameInside(const StackRange& stack, std::uintptr_t frame)
{
    return frame >= stack.low && frame < stack.high && stack.high - frame >= 8;
}

} // namespace

namespace standin {

USHORT WalkFramePointers(std::uintptr_t framePointer, ULONG framesToSkip, ULONG framesToCapture,
                         PVOID* frames)
{
    if (frames == nullptr || framesToCapture == 0)
        return 0;
    const StackRange stack = CurrentStack();
    USHORT captured = 0;
    ULONG index = 0;
    std::uintptr_t frame = framePointer;
    while (captured < framesToCapture && captured < 0xFFFF) {
        if (frame == 0 || (frame & 3) != 0 || !FrameInside(stack, frame))
            break;
        const auto* words = reinterpret_cast<const std::uintptr_t*>(frame);
        const std::uintptr_t returnAddress = words[1];
        if (returnAddress == 0)
            break;
        if (index >= framesToSkip)
            frames[captured++] = reinterpret_cast<PVOID>(returnAddress);
        ++index;
        const std::uintptr_t next = words[0];
        if (next <= frame)
            break;
        frame = next;
    }
    return captured;
}

} // namespace standin

namespace {
thread_local std::uint32_t capturesOnThisThread = 0;
} // namespace

std::uint32_t standin::StackCapturesOnThisThread()
{
    return capturesOnThisThread;
}

__attribute__((noinline)) USHORT WINAPI RtlCaptureStackBackTrace(ULONG framesToSkip,
                                                                 ULONG framesToCapture,
                                                                 PVOID* backTrace,
                                                                 PULONG backTraceHash)
{
    ++capturesOnThisThread;
    if (backTraceHash != nullptr)
        *backTraceHash = 0;
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const USHORT captured =
        standin::WalkFramePointers(frame, framesToSkip, framesToCapture, backTrace);
    // Keeps this frame alive until the walk is over (no tail call into the
    // walker, which would replace this frame with its own).
    asm volatile("" ::: "memory");
    return captured;
}
