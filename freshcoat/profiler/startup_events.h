// Pieces the profiler's replacements share: the clock, the names they were
// given, file classes, the slowest values and the detail events.
//
// The stack texts skip a fixed number of frames, so the routines that make
// them are never inlined and call the stack-text routine directly, never in
// tail position: a frame the optimiser merged or dropped would shift the
// first frame shown.
#pragma once

#include "freshcoat/profiler/startup_state.h"
#include "winapi/winapi.h"

#include <atomic>
#include <cstdint>
#include <string>

// QueryPerformanceCounter, 0 when it fails.
std::uint64_t ReadStartupCounter();
// (t1 - t0) * 1000 / frequency in 64 bits, cut to 32; 0 when the frequency
// is unknown or the counter went back.
std::uint32_t ElapsedMs(std::uint64_t t0, std::uint64_t t1);

// The name a call was given, as narrow text in the process's code page:
// null, empty or unconvertible names are empty. A wide name is converted
// only when first asked for, so a call that needs no name converts nothing.
class CallName {
public:
    explicit CallName(const char* text) : narrow_(text) {}
    explicit CallName(const WCHAR* text) : wide_(text) {}
    CallName(const CallName&) = delete;
    CallName& operator=(const CallName&) = delete;

    const std::string& Text();

private:
    const char* narrow_ = nullptr;
    const WCHAR* wide_ = nullptr;
    bool made_ = false;
    std::string text_;
};

// A wide text converted with the process's code page; empty for null, empty,
// unpaired surrogates or a failed conversion.
std::string WideToAnsi(const WCHAR* text);

// The part after the last backslash or slash.
std::string BaseName(const std::string& path);
// 1 shader blob, 2 game text, 3 global texture, 0 none.
int FileClassOf(const std::string& path);
const char* FileClassText(int fileClass);
// The libraries whose loads get a stack event: user32.dll and d3d9.dll.
bool IsStackedLibrary(const std::string& name);

// Raises `slot` to ms (never lowers it) and, when ms is still its value,
// names it after this call under the profiler's lock.
void UpdateSlowest(std::atomic<std::uint32_t>& slot, std::string& nameSlot, CallName& name,
                   std::uint32_t ms) noexcept;

// ", stack=" and the frames RtlCaptureStackBackTrace gives for the counts
// (frame 0 being the return address into this routine's caller), or empty.
__attribute__((noinline, noipa)) std::string StartupStackText(ULONG framesToSkip,
                                                             ULONG framesToCapture) noexcept;

// "Startup <what> took <ms> ms[: <name>]" in detail mode at or above the
// threshold.
void TookEvent(const char* what, std::uint32_t ms, CallName& name) noexcept;
// "Startup read completed: <count> bytes" in detail mode with threshold 0.
void ReadEvent(DWORD count) noexcept;
// The first open of each file class in detail mode, with the stack of the
// game code that called the replacement (which must call this directly).
__attribute__((noinline, noipa)) void ClassStackEvent(CallName& name) noexcept;
// "Startup dll load stack for <name><stack>".
void DllStackEvent(CallName& name, const std::string& stack) noexcept;

// Buffers the text until the profiler is configured, or composes it when it
// is; decided again under the lock, so nothing lands in the buffer after
// the flush took it.
void BufferOrCompose(std::string text) noexcept;
