// GetVersionExA/W and RtlGetVersion with answers a test sets, and
// WideCharToMultiByte.
//
// GetVersionExA accepts the sizes 148 and 156, GetVersionExW 276 and 284,
// RtlGetVersion 276 and 284; any other size fails (GetVersionEx: FALSE with
// ERROR_INSUFFICIENT_BUFFER; RtlGetVersion: STATUS_INVALID_PARAMETER) and
// changes nothing. A call fills only the fields of the layout its size
// names; the size field itself is never written.
//
// Deviations from Windows:
// - A null structure fails (FALSE with ERROR_NOACCESS, or
//   STATUS_INVALID_PARAMETER) where Windows would fault.
// - GetVersionExA's CSD text is UTF-8, not the ANSI code page.
// - WideCharToMultiByte knows CP_ACP and CP_UTF8 only, and both give UTF-8
//   (any other code page: ERROR_INVALID_PARAMETER). Every character is
//   representable, so the default character is never used
//   (*usedDefaultChar becomes FALSE for CP_ACP); an unpaired surrogate
//   becomes U+FFFD. Flags are not checked. A buffer too short gets the whole
//   characters that fit before the call fails with ERROR_INSUFFICIENT_BUFFER.

#include "testbed/win/standin_internal.h"
#include "testbed/win/versions_control.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

struct VersionState {
    std::mutex lock;
    standin::GetVersionExAnswer getVersionEx;
    standin::RtlVersionAnswer rtlVersion;
    standin::internal::KeptRecords<standin::VersionCall, 65536> calls;
};

// Created on first use and never destroyed (see standin_internal.h).
VersionState& State()
{
    static VersionState* state = new VersionState;
    return *state;
}

void Record(const char* function, const void* info, std::int32_t result)
{
    standin::VersionCall call;
    call.function = function;
    call.nullPointer = info == nullptr;
    call.result = result;
    if (info != nullptr)
        std::memcpy(&call.size, info, sizeof call.size);
    VersionState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.calls.Add(call);
}

// The fields every layout has, then the text, then the four extra fields of
// an extended layout.
template <typename Plain, typename Extended, typename Char, typename Answer>
void Fill(void* info, DWORD size, const Answer& answer, const std::basic_string<Char>& text,
          bool terminateFullText)
{
    auto* plain = static_cast<Plain*>(info);
    plain->dwMajorVersion = answer.major;
    plain->dwMinorVersion = answer.minor;
    plain->dwBuildNumber = answer.build;
    plain->dwPlatformId = answer.platformId;
    std::fill(std::begin(plain->szCSDVersion), std::end(plain->szCSDVersion), Char{0});
    const std::size_t room = terminateFullText ? 127 : 128;
    std::copy_n(text.begin(), std::min(text.size(), room), plain->szCSDVersion);
    if (size == sizeof(Extended)) {
        auto* extended = static_cast<Extended*>(info);
        extended->wServicePackMajor = answer.servicePackMajor;
        extended->wServicePackMinor = answer.servicePackMinor;
        extended->wSuiteMask = answer.suiteMask;
        extended->wProductType = answer.productType;
        extended->wReserved = 0;
    }
}

template <typename Plain, typename Extended, bool Wide>
BOOL GetVersionExFor(const char* function, void* info)
{
    standin::RecordingScope recording;
    DWORD size = 0;
    if (info != nullptr)
        std::memcpy(&size, info, sizeof size);
    standin::GetVersionExAnswer answer;
    {
        VersionState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        answer = state.getVersionEx;
    }
    DWORD error = 0;
    if (info == nullptr)
        error = ERROR_NOACCESS;
    else if (size != sizeof(Plain) && size != sizeof(Extended))
        error = ERROR_INSUFFICIENT_BUFFER;
    else
        error = answer.failWithError;
    if (error != 0) {
        Record(function, info, FALSE);
        SetLastError(error);
        return FALSE;
    }
    if constexpr (Wide)
        Fill<Plain, Extended, char16_t>(info, size, answer, answer.csdText, true);
    else
        Fill<Plain, Extended, char>(info, size, answer, standin::Narrow(answer.csdText), true);
    Record(function, info, TRUE);
    return TRUE;
}

int WideToUtf8(UINT codePage, LPCWSTR wideText, int wideLength, LPSTR text, int size,
               LPCSTR defaultChar, BOOL* usedDefaultChar)
{
    if ((codePage != CP_ACP && codePage != CP_UTF8) || wideText == nullptr || wideLength == 0 ||
        wideLength < -1 || size < 0 || (size > 0 && text == nullptr) ||
        (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::size_t length = 0;
    if (wideLength == -1) {
        while (wideText[length] != 0)
            ++length;
        ++length;   // the terminator is converted too
    } else {
        length = static_cast<std::size_t>(wideLength);
    }
    if (usedDefaultChar != nullptr)
        *usedDefaultChar = FALSE;
    // Converted character by character, so a short buffer gets whole ones.
    std::string converted;
    std::vector<std::size_t> ends;
    {
        standin::RecordingScope recording;
        converted = standin::Narrow(std::u16string(wideText, wideText + length));
        std::size_t at = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const char16_t c = wideText[i];
            std::size_t units = 1;
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && wideText[i + 1] >= 0xDC00 &&
                wideText[i + 1] <= 0xDFFF)
                units = 2;
            at += standin::Narrow(std::u16string(wideText + i, wideText + i + units)).size();
            ends.push_back(at);
            i += units - 1;
        }
    }
    if (size == 0)
        return static_cast<int>(converted.size());
    if (converted.size() > static_cast<std::size_t>(size)) {
        std::size_t fits = 0;
        for (std::size_t end : ends)
            if (end <= static_cast<std::size_t>(size))
                fits = end;
        std::memcpy(text, converted.data(), fits);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(text, converted.data(), converted.size());
    return static_cast<int>(converted.size());
}

} // namespace

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info)
{
    return GetVersionExFor<OSVERSIONINFOA, OSVERSIONINFOEXA, false>("GetVersionExA", info);
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info)
{
    return GetVersionExFor<OSVERSIONINFOW, OSVERSIONINFOEXW, true>("GetVersionExW", info);
}

NTSTATUS WINAPI RtlGetVersion(PRTL_OSVERSIONINFOW info)
{
    standin::RecordingScope recording;
    standin::RtlVersionAnswer answer;
    {
        VersionState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        answer = state.rtlVersion;
    }
    DWORD size = 0;
    if (info != nullptr)
        std::memcpy(&size, info, sizeof size);
    NTSTATUS status = answer.status;
    if (info == nullptr || (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)))
        status = STATUS_INVALID_PARAMETER;
    else if (status >= 0)
        Fill<OSVERSIONINFOW, OSVERSIONINFOEXW, char16_t>(info, size, answer, answer.csdText, false);
    Record("RtlGetVersion", info, status);
    return status;
}

int WINAPI WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR wideText, int wideLength, LPSTR text,
                               int size, LPCSTR defaultChar, BOOL* usedDefaultChar)
{
    return WideToUtf8(codePage, wideText, wideLength, text, size, defaultChar, usedDefaultChar);
}

namespace standin {

void SetGetVersionExAnswer(const GetVersionExAnswer& answer)
{
    VersionState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.getVersionEx = answer;
}

void SetRtlVersionAnswer(const RtlVersionAnswer& answer)
{
    VersionState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.rtlVersion = answer;
}

std::vector<VersionCall> VersionCalls()
{
    VersionState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.calls.Copy();
}

void internal::ResetVersions()
{
    VersionState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.getVersionEx = GetVersionExAnswer{};
    state.rtlVersion = RtlVersionAnswer{};
    state.calls.Clear();
}

} // namespace standin
