/*
 * Holds process-wide diagnostic settings in atomics and turns code addresses into text for log
 * lines. The host image range is published base-last, so CallerHostOffset can measure a hook's
 * return address against it without a lock. StackText captures up to four return addresses and
 * hands each to FrameText, which names the containing module and the offset inside it.
 * SampleAllowed pairs a per-kind saturating counter with the shared limit.
 */
#include "freshcoat/core/diagnostics.h"

#include "freshcoat/core/pe_image.h"
#include "winapi/winapi.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace {

std::atomic<std::uintptr_t> hostImageBase{0};
std::atomic<std::uint32_t> hostImageSize{0};

// The settings' default until the installer publishes the configured limit.
std::atomic<std::uint32_t> runtimeLogSampleLimit{16};
std::atomic<bool> setterElisionLogging{false};
std::atomic<std::uint32_t> elisionSampleCounter{0};

std::string HexText(std::uint32_t value)
{
    // Eight hex digits hold any 32-bit value, so to_chars always fits; it writes lowercase with no
    // leading zeros, e.g. 0x4A3F0 becomes "4a3f0".
    char digits[8];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
    return std::string(digits, result.ptr);
}

// The part of a module path after its last directory separator.
std::string FileNamePart(const char* path, std::size_t length)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (path[i] == '\\' || path[i] == '/')
            start = i + 1;
    }
    return std::string(path + start, length - start);
}

} // namespace

void SetHostImageRange(std::uintptr_t base, std::uint32_t size)
{
    hostImageSize.store(size, std::memory_order_relaxed);
    // Base goes last with release: a reader that loads a nonzero base by acquire, as
    // CallerHostOffset does before the size, also sees the size stored with it.
    hostImageBase.store(base, std::memory_order_release);
}

std::uintptr_t HostImageBase()
{
    return hostImageBase.load(std::memory_order_acquire);
}

std::uint32_t HostImageSize()
{
    return hostImageSize.load(std::memory_order_acquire);
}

std::string HostAddressText(std::uint32_t offset)
{
    if (offset == 0)
        return "unknown";
    return "Corvelle.exe+0x" + HexText(offset);
}

__attribute__((noinline)) std::uint32_t CallerHostOffset()
{
    const std::uintptr_t base = HostImageBase();
    const std::uint32_t size = HostImageSize();
    if (base == 0 || size == 0)
        return 0;
    // Frame 0 is this function, frame 1 the hook: the one captured address
    // is where the hook will return to in its caller.
    PVOID frame = nullptr;
    if (RtlCaptureStackBackTrace(2, 1, &frame, nullptr) == 0 || frame == nullptr)
        return 0;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(frame);
    // Unsigned subtraction after the base check: with base 0x400000 and size 0x200000, address
    // 0x401234 gives offset 0x1234, while 0x600000 and above give 0.
    if (address >= base && address - base < size)
        return static_cast<std::uint32_t>(address - base);
    return 0;
}

std::string FrameText(std::uintptr_t address)
{
    HMODULE module = nullptr;
    // The module's reference count is left unchanged; an address inside no loaded module comes
    // back as bare hexadecimal.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(address), &module) ||
        module == nullptr)
        return "0x" + HexText(static_cast<std::uint32_t>(address));

    char path[MAX_PATH] = {};
    GetModuleFileNameA(module, path, MAX_PATH);
    // A path cut at the buffer's size may lack its terminator.
    const void* terminator = std::memchr(path, '\0', MAX_PATH);
    const std::size_t length =
        terminator ? static_cast<const char*>(terminator) - path : std::size_t{MAX_PATH};
    std::string text = FileNamePart(path, length);

    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(module);
    if (const auto image = OpenPeImage(base)) {
        // The offset is added only for an address past the base and within the size OpenPeImage
        // reports; otherwise the file name stands alone.
        if (address > base && address - base < image->size)
            text += "+0x" + HexText(static_cast<std::uint32_t>(address - base));
    }
    return text;
}

__attribute__((noinline)) std::string StackText()
{
    PVOID frames[4] = {};
    // Skipping one frame drops StackText itself, which noinline keeps as its own frame, so the
    // first entry is the return address in its caller.
    const USHORT captured = RtlCaptureStackBackTrace(1, 4, frames, nullptr);
    if (captured == 0)
        return std::string();
    std::string text = ", stack=";
    for (USHORT i = 0; i < captured && i < 4; ++i) {
        if (i != 0)
            text += " <- ";
        text += FrameText(reinterpret_cast<std::uintptr_t>(frames[i]));
    }
    return text;
}

void ComposeApiFailure(const char* operation, bool logEnabled)
{
    const DWORD error = GetLastError();
    if (!logEnabled)
        return;
    MessageLine line;
    line << operation << " failed, gle=" << static_cast<unsigned long>(error);
    line.Emit();
}

void SetRuntimeLogSampleLimit(std::uint32_t limit)
{
    runtimeLogSampleLimit.store(limit, std::memory_order_relaxed);
}

std::uint32_t RuntimeLogSampleLimit()
{
    return runtimeLogSampleLimit.load(std::memory_order_relaxed);
}

void SetSetterElisionLogging(bool enabled)
{
    setterElisionLogging.store(enabled, std::memory_order_relaxed);
}

bool SetterElisionLogging()
{
    return setterElisionLogging.load(std::memory_order_relaxed);
}

bool SampleAllowed(std::atomic<std::uint32_t>& counter, bool logEnabled)
{
    if (!logEnabled)
        return false;
    // The count stops at its maximum instead of wrapping, so an API past
    // its limit stays silent however long the game runs.
    std::uint32_t before = counter.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads before on a lost race or a spurious failure; the loop ends
    // once the increment lands or the count sits at its maximum.
    while (before != std::numeric_limits<std::uint32_t>::max() &&
           !counter.compare_exchange_weak(before, before + 1, std::memory_order_relaxed)) {
    }
    const std::uint32_t limit = RuntimeLogSampleLimit();
    // before counts earlier events: with limit 16, the events seen at counts 0 to 15 compose, the
    // seventeenth and later do not.
    return limit == 0 || before < limit;
}

std::atomic<std::uint32_t>& ElisionSampleCounter()
{
    return elisionSampleCounter;
}
