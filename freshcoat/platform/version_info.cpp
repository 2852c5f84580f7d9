#include "freshcoat/platform/version_info.h"

#include "freshcoat/core/messages.h"

#include <atomic>
#include <cstring>

namespace {

// NTSTATUS is a LONG; the lean Windows headers do not name it.
using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

std::atomic<bool> rtlGetVersionResolved{false};
std::atomic<RtlGetVersionFunction> rtlGetVersionEntry{nullptr};

// No lock: the first callers may each look the entry up, but every lookup
// gives the same answer, and the version hooks run on game threads that may
// hold the system's loader lock, where waiting for another thread that
// itself needs that lock would never end.
RtlGetVersionFunction RtlGetVersionEntry()
{
    if (rtlGetVersionResolved.load(std::memory_order_acquire))
        return rtlGetVersionEntry.load(std::memory_order_relaxed);
    RtlGetVersionFunction entry = nullptr;
    if (HMODULE ntdll = GetModuleHandleW(WTEXT("ntdll.dll")))
        entry = reinterpret_cast<RtlGetVersionFunction>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    rtlGetVersionEntry.store(entry, std::memory_order_relaxed);
    rtlGetVersionResolved.store(true, std::memory_order_release);
    return entry;
}

} // namespace

bool QueryTrueVersion(VersionInfo& version, WCHAR (&csdText)[kCsdTextCapacity])
{
    const RtlGetVersionFunction rtlGetVersion = RtlGetVersionEntry();
    if (rtlGetVersion == nullptr)
        return false;
    OSVERSIONINFOEXW info;
    std::memset(&info, 0, sizeof info);
    info.dwOSVersionInfoSize = sizeof info;
    if (rtlGetVersion(reinterpret_cast<OSVERSIONINFOW*>(&info)) < 0)
        return false;
    version.major = info.dwMajorVersion;
    version.minor = info.dwMinorVersion;
    version.build = info.dwBuildNumber;
    version.platformId = info.dwPlatformId;
    version.servicePackMajor = info.wServicePackMajor;
    version.servicePackMinor = info.wServicePackMinor;
    version.suiteMask = info.wSuiteMask;
    version.productType = info.wProductType;
    version.reserved = info.wReserved;
    // The system need not terminate a text that fills the whole field.
    std::size_t length = 0;
    while (length + 1 < kCsdTextCapacity && info.szCSDVersion[length] != 0)
        ++length;
    std::memcpy(csdText, info.szCSDVersion, length * sizeof(WCHAR));
    csdText[length] = 0;
    return true;
}

std::string VersionText(const VersionInfo& version)
{
    MessageLine text;
    text << version.major << "." << version.minor << "." << version.build
         << " platform=" << version.platformId << " sp=" << unsigned{version.servicePackMajor}
         << "." << unsigned{version.servicePackMinor} << " suite=0x" << Hex(version.suiteMask)
         << " product=" << unsigned{version.productType};
    return text.Text();
}

void ForgetRtlGetVersionEntry()
{
    rtlGetVersionResolved.store(false, std::memory_order_release);
    rtlGetVersionEntry.store(nullptr, std::memory_order_relaxed);
}
