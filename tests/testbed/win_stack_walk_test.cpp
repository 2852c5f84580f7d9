// RtlCaptureStackBackTrace at the product's optimisation level.

#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <pthread.h>

namespace {

struct Capture {
    PVOID frames[3] = {};
    USHORT count = 0;
    // Starts non-zero so the test can see the capture write 0 into it.
    ULONG hash = 0xDEADBEEF;
    // The address in the caller that CaptureHere returns to, which frame 1, or frame 0 with skip
    // 1, must equal.
    void* returnAddress = nullptr;
};

__attribute__((noinline)) void CaptureHere(Capture* capture, ULONG skip)
{
    // At most 3 frames are stored, the size of frames.
    capture->count = RtlCaptureStackBackTrace(skip, 3, capture->frames, &capture->hash);
    capture->returnAddress = __builtin_return_address(0);
    asm volatile("" ::: "memory"); // no tail call: this frame must exist
}

TEST(StackWalk, FrameZeroIsTheReturnIntoTheCaller)
{
    Capture capture;
    CaptureHere(&capture, 0);
    ASSERT_GE(capture.count, 2);
    const auto first = reinterpret_cast<std::uintptr_t>(capture.frames[0]);
    const auto function = reinterpret_cast<std::uintptr_t>(&CaptureHere);
    // Frame 0 is a return address inside CaptureHere itself, just after its call to the capture
    // function.
    EXPECT_GT(first, function);
    EXPECT_LT(first - function, 64u); // the call near the start of CaptureHere
    EXPECT_EQ(capture.frames[1], capture.returnAddress);
    EXPECT_EQ(capture.hash, 0u);

    Capture skipped;
    // Skip 1 drops CaptureHere's own frame, so the caller's return address moves into frame 0.
    CaptureHere(&skipped, 1);
    ASSERT_GE(skipped.count, 1);
    EXPECT_EQ(skipped.frames[0], skipped.returnAddress);
}

std::uintptr_t StackTop()
{
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    void* base = nullptr;
    std::size_t size = 0;
    pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
    // pthread_attr_getstack reports the lowest stack address, so base + size is the top of the
    // stack.
    return reinterpret_cast<std::uintptr_t>(base) + size;
}

TEST(StackWalk, BrokenChainsEndTheWalkWithoutFaulting)
{
    // Frames laid out on this stack: [saved frame pointer, return address].
    alignas(16) std::uintptr_t chain[6] = {};
    // at(i) is the address of chain[i], and each link points at the saved-frame-pointer slot of
    // the next pair.
    const auto at = [&chain](int i) { return reinterpret_cast<std::uintptr_t>(&chain[i]); };
    struct Case {
        const char* what;
        std::uintptr_t thirdLink;
        USHORT expected;
    };
    // The walk starts at chain[0], records 0x1111, follows to chain[2], records 0x2222 and then
    // follows thirdLink. Only at(4) leads to a valid pair, which adds 0x3333 before the zero link
    // in chain[4] ends the walk, giving 3 frames. Every other link stops the walk at 2.
    const Case cases[] = {
        {"valid third frame", at(4), 3},
        {"null link", 0, 2},
        {"misaligned link", at(4) + 1, 2},
        {"link back down the stack", at(0), 2},
        {"link above the stack", StackTop() - 4, 2},
        {"link to unmapped memory", 0xFFFFFFF0u, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every slot is rewritten per case, so each walk sees the same chain except for its third
        // link.
        chain[0] = at(2);
        chain[1] = 0x1111;
        chain[2] = c.thirdLink;
        chain[3] = 0x2222;
        chain[4] = 0;
        chain[5] = 0x3333;
        PVOID frames[8] = {};
        // The arguments are the starting frame address, the number of frames to skip, the maximum
        // count and the output array.
        EXPECT_EQ(standin::WalkFramePointers(at(0), 0, 8, frames), c.expected);
        EXPECT_EQ(frames[0], reinterpret_cast<PVOID>(0x1111));
        EXPECT_EQ(frames[1], reinterpret_cast<PVOID>(0x2222));
    }
    chain[2] = at(4);
    PVOID frames[2] = {};
    // Skip 1 drops 0x1111, and the limit of 2 keeps 0x2222 and 0x3333.
    EXPECT_EQ(standin::WalkFramePointers(at(0), 1, 2, frames), 2);
    EXPECT_EQ(frames[0], reinterpret_cast<PVOID>(0x2222));
    // A start address far below the stack yields no frames.
    EXPECT_EQ(standin::WalkFramePointers(0x10, 0, 2, frames), 0);
}

} // namespace
