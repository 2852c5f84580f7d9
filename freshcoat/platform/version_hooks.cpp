#include "freshcoat/platform/version_hooks.h"

#include "freshcoat/core/diagnostics.h"
#include "freshcoat/core/import_hooks.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/platform/early_event_buffer.h"
#include "freshcoat/platform/version_info.h"
#include "host/freshcoat_imports.h"

#include <cstddef>
#include <cstring>
#include <string>

std::atomic<bool> versionHookInstalledA{false};
std::atomic<bool> versionHookInstalledW{false};
void* previousGetVersionExA = nullptr;
void* previousGetVersionExW = nullptr;
std::atomic<bool> versionLogEnabled{false};

namespace {

// Each form's function is called through its own exact type: calling it
// through a pointer of another function type is undefined, even where the
// two pass their argument alike.
using GetVersionExAFunction = BOOL(WINAPI*)(LPOSVERSIONINFOA);
using GetVersionExWFunction = BOOL(WINAPI*)(LPOSVERSIONINFOW);

// The two forms differ in their names, the sizes of their two layouts, the
// width of the service-pack text and the slot of the function they replace.
struct VersionForm {
    const char* dll;
    const char* api;
    DWORD plainSize;
    DWORD extendedSize;
    bool wide;
    void** previousSlot;
    std::atomic<bool>* installed;
};

constexpr VersionForm kAnsiForm{host::freshcoat::kGetVersionExAImport.dll,
                                host::freshcoat::kGetVersionExAImport.name, sizeof(OSVERSIONINFOA),
                                sizeof(OSVERSIONINFOEXA), false,
                                &previousGetVersionExA,  &versionHookInstalledA};
constexpr VersionForm kWideForm{host::freshcoat::kGetVersionExWImport.dll,
                                host::freshcoat::kGetVersionExWImport.name, sizeof(OSVERSIONINFOW),
                                sizeof(OSVERSIONINFOEXW), true,
                                &previousGetVersionExW,  &versionHookInstalledW};

// The layouts share their first five fields; the text follows them, and the
// four extra fields of an extended layout follow the text.
constexpr std::size_t kMajorOffset = 4;
constexpr std::size_t kMinorOffset = 8;
constexpr std::size_t kBuildOffset = 12;
constexpr std::size_t kPlatformOffset = 16;
constexpr std::size_t kTextOffset = 20;

static_assert(offsetof(OSVERSIONINFOA, dwMajorVersion) == kMajorOffset &&
              offsetof(OSVERSIONINFOW, dwPlatformId) == kPlatformOffset &&
              offsetof(OSVERSIONINFOA, szCSDVersion) == kTextOffset &&
              offsetof(OSVERSIONINFOW, szCSDVersion) == kTextOffset);

std::size_t ExtrasOffset(const VersionForm& form)
{
    return form.wide ? offsetof(OSVERSIONINFOEXW, wServicePackMajor)
                     : offsetof(OSVERSIONINFOEXA, wServicePackMajor);
}

template <typename T>
T ReadField(const void* info, std::size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(info) + offset, sizeof value);
    return value;
}

template <typename T>
void WriteField(void* info, std::size_t offset, T value)
{
    std::memcpy(static_cast<unsigned char*>(info) + offset, &value, sizeof value);
}

// The previous function of the form, or null when none is known.
void* Previous(const VersionForm& form)
{
    return __atomic_load_n(form.previousSlot, __ATOMIC_ACQUIRE);
}

BOOL CallPrevious(const VersionForm& form, void* previous, void* info)
{
    if (form.wide)
        return reinterpret_cast<GetVersionExWFunction>(previous)(static_cast<LPOSVERSIONINFOW>(info));
    return reinterpret_cast<GetVersionExAFunction>(previous)(static_cast<LPOSVERSIONINFOA>(info));
}

// What the previous function left in the caller's structure; the extra
// fields only when the caller declared an extended layout.
VersionInfo ReadBack(const VersionForm& form, const void* info, DWORD size)
{
    VersionInfo version;
    version.major = ReadField<DWORD>(info, kMajorOffset);
    version.minor = ReadField<DWORD>(info, kMinorOffset);
    version.build = ReadField<DWORD>(info, kBuildOffset);
    version.platformId = ReadField<DWORD>(info, kPlatformOffset);
    if (size == form.extendedSize) {
        const std::size_t extras = ExtrasOffset(form);
        version.servicePackMajor = ReadField<WORD>(info, extras);
        version.servicePackMinor = ReadField<WORD>(info, extras + 2);
        version.suiteMask = ReadField<WORD>(info, extras + 4);
        version.productType = ReadField<BYTE>(info, extras + 6);
    }
    return version;
}

bool Unknown(const VersionInfo& v)
{
    return v.major == 0 && v.minor == 0 && v.build == 0 && v.platformId == 0 &&
           v.productType == 0 && v.suiteMask == 0;
}

bool SameAnswer(const VersionInfo& a, const VersionInfo& b)
{
    return a.major == b.major && a.minor == b.minor && a.build == b.build &&
           a.platformId == b.platformId && a.servicePackMajor == b.servicePackMajor &&
           a.servicePackMinor == b.servicePackMinor && a.suiteMask == b.suiteMask &&
           a.productType == b.productType;
}

// True when the system's true version is the answer rather than what the
// previous GetVersionEx reported.
bool TrueVersionWins(const VersionInfo& truth, const VersionInfo& reported)
{
    if (Unknown(truth))
        return false;
    if (Unknown(reported))
        return true;
    if (truth.major != reported.major)
        return truth.major > reported.major;
    if (truth.minor != reported.minor)
        return truth.minor > reported.minor;
    if (truth.build != reported.build)
        return truth.build > reported.build;
    return truth.platformId == VER_PLATFORM_WIN32_NT && reported.platformId != VER_PLATFORM_WIN32_NT;
}

// Writes the answer over the caller's structure of a size checked before:
// every byte after the size field is cleared first, never one past it.
void FillAnswer(const VersionForm& form, void* info, DWORD size, const VersionInfo& answer,
                const WCHAR (&csdText)[kCsdTextCapacity])
{
    std::memset(static_cast<unsigned char*>(info) + kMajorOffset, 0, size - kMajorOffset);
    WriteField<DWORD>(info, kMajorOffset, answer.major);
    WriteField<DWORD>(info, kMinorOffset, answer.minor);
    WriteField<DWORD>(info, kBuildOffset, answer.build);
    WriteField<DWORD>(info, kPlatformOffset, answer.platformId);
    if (form.wide) {
        // The true version's text is at most 127 units and terminated.
        std::memcpy(static_cast<unsigned char*>(info) + kTextOffset, csdText, sizeof csdText);
    } else {
        // Converted whole, then cut to 127 bytes as lstrcpynA with 128
        // would; a text the system cannot convert reads as empty.
        char converted[kCsdTextCapacity * 4] = {};
        const int length = WideCharToMultiByte(CP_ACP, 0, csdText, -1, converted,
                                               static_cast<int>(sizeof converted), nullptr, nullptr);
        if (length <= 0)
            converted[0] = 0;
        char* text = reinterpret_cast<char*>(static_cast<unsigned char*>(info) + kTextOffset);
        std::size_t i = 0;
        for (; i + 1 < kCsdTextCapacity && converted[i] != 0; ++i)
            text[i] = converted[i];
        text[i] = 0;
    }
    if (size == form.extendedSize) {
        const std::size_t extras = ExtrasOffset(form);
        WriteField<WORD>(info, extras, answer.servicePackMajor);
        WriteField<WORD>(info, extras + 2, answer.servicePackMinor);
        WriteField<WORD>(info, extras + 4, answer.suiteMask);
        WriteField<BYTE>(info, extras + 6, answer.productType);
    }
}

// The call line goes to the early buffer while the early phase lasts;
// afterwards it is composed only with LogVersionCalls. The decision and
// the push happen under the buffer's lock (BufferIfEarly), so a line that
// misses the flush is treated as one composed after it.
__attribute__((noinline)) void ComposeCallLine(const VersionForm& form, DWORD size,
                                               const VersionInfo& answer, const VersionInfo& reported,
                                               bool reportedValid, bool fromTrueVersion)
{
    const bool early = !earlyPhaseOver.load();
    if (!early && !versionLogEnabled.load())
        return;
    MessageLine line;
    line << form.api << "(size=" << static_cast<unsigned long>(size) << ") -> " << VersionText(answer);
    if (reportedValid)
        line << ", reported=" << VersionText(reported);
    else
        line << ", reported=<unavailable>";
    line << ", source=" << (fromTrueVersion ? "RtlGetVersion" : "kernel32") << StackText();
    if (early) {
        std::string text = line.Text();
        std::string buffered = text + ", phase=prelogger";
        if (BufferIfEarly(buffered))
            return;
        // The phase ended while the line was built: it is a line of the
        // running phase now.
        if (!versionLogEnabled.load())
            return;
        EmitMessage(text);
        return;
    }
    line.Emit();
}

BOOL Answer(const VersionForm& form, void* info)
{
    void* const previous = Previous(form);
    if (info == nullptr)
        return previous ? CallPrevious(form, previous, info) : FALSE;
    const DWORD size = ReadField<DWORD>(info, 0);
    if (size != form.plainSize && size != form.extendedSize)
        return previous ? CallPrevious(form, previous, info) : FALSE;

    bool reportedValid = false;
    VersionInfo reported;
    if (previous != nullptr && CallPrevious(form, previous, info) != FALSE) {
        reportedValid = true;
        reported = ReadBack(form, info, size);
    }
    // The game sees the last error the system's call left, not one that
    // the true-version query or composing left behind.
    const DWORD error = GetLastError();

    VersionInfo truth;
    WCHAR csdText[kCsdTextCapacity] = {};
    if (!QueryTrueVersion(truth, csdText)) {
        ComposeCallLine(form, size, reported, reported, reportedValid, false);
        SetLastError(error);
        return reportedValid ? TRUE : FALSE;
    }
    const bool useTruth = TrueVersionWins(truth, reported);
    const VersionInfo& answer = useTruth ? truth : reported;
    if (reportedValid && SameAnswer(answer, reported)) {
        ComposeCallLine(form, size, reported, reported, true, false);
        SetLastError(error);
        return TRUE;
    }
    FillAnswer(form, info, size, answer, csdText);
    ComposeCallLine(form, size, answer, reported, reportedValid, true);
    SetLastError(error);
    return TRUE;
}

// Hooks the form's entry unless a pass already did. The previous pointer
// is handed to the slot before the entry switches (HookImport's order)
// when the slot is still empty; a slot that holds one keeps it.
bool HookVersionEntry(HMODULE hostImage, const VersionForm& form)
{
    if (form.installed->load())
        return true;
    void* scratch = nullptr;
    void** slot = __atomic_load_n(form.previousSlot, __ATOMIC_ACQUIRE) == nullptr ? form.previousSlot : &scratch;
    const void* replacement = form.wide ? reinterpret_cast<const void*>(&GetVersionExWHook)
                                        : reinterpret_cast<const void*>(&GetVersionExAHook);
    if (!HookImport(hostImage, form.dll, form.api, replacement, slot))
        return false;
    form.installed->store(true);
    return true;
}

void FlushEarlyEvents()
{
    EarlyEvents taken = TakeEarlyEvents();
    if (versionLogEnabled.load()) {
        if (!taken.lines.empty()) {
            MessageLine line;
            line << "Flushing " << static_cast<unsigned long>(taken.lines.size())
                 << " buffered early GetVersionEx event(s)";
            line.Emit();
        }
        if (taken.dropped != 0) {
            MessageLine line;
            line << "Dropped " << static_cast<unsigned long>(taken.dropped)
                 << " buffered early GetVersionEx event(s) due to queue saturation";
            line.Emit();
        }
    }
    // Composed whatever LogVersionCalls says: they were composed in full
    // before anyone knew it.
    for (const std::string& line : taken.lines)
        EmitMessage(line);
}

} // namespace

BOOL WINAPI GetVersionExAHook(LPOSVERSIONINFOA info)
{
    return Answer(kAnsiForm, info);
}

BOOL WINAPI GetVersionExWHook(LPOSVERSIONINFOW info)
{
    return Answer(kWideForm, info);
}

void HookVersionEntriesEarly(HMODULE hostImage)
{
    if (hostImage == nullptr)
        return;
    HookVersionEntry(hostImage, kAnsiForm);
    HookVersionEntry(hostImage, kWideForm);
}

bool InstallVersionHooks(HMODULE hostImage, bool logVersionCalls)
{
    versionLogEnabled.store(logVersionCalls);
    earlyPhaseOver.store(true);
    bool both = false;
    if (hostImage != nullptr) {
        const bool ansi = HookVersionEntry(hostImage, kAnsiForm);
        const bool wide = HookVersionEntry(hostImage, kWideForm);
        both = ansi && wide;
    }
    FlushEarlyEvents();
    if (!both)
        return false;
    MessageLine line;
    line << "Installed GetVersionEx modernization hooks (RtlGetVersion-backed, log_calls="
         << (logVersionCalls ? "on" : "off") << ")";
    line.Emit();
    return true;
}
