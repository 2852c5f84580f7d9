// GetVersionExA/W answered by Freshcoat's hooks for a caller whose structure
// may declare any size (or be missing), while the system's GetVersionEx and
// RtlGetVersion answer whatever the input makes them answer.
//
// Input layout (little-endian; missing bytes read as 0):
//   byte     form and phase: bit 0 wide (W) form; bit 1 null structure;
//            bit 2 no previous GetVersionEx known; bit 3 the installer's
//            pass runs after the early calls; bit 4 LogVersionCalls;
//            bit 5 the system's GetVersionEx fails
//   byte     size choice (mod 8): 0, 148, 150, 156, 276, 284, 0xFFFFFFFF,
//            or the dword that follows
//   dword    size when the choice is 7 (always taken)
//   byte     what fills the caller's buffer before each call
//   byte     early calls (mod 24), before the installer's pass
//   byte     calls after the pass (mod 4), when there is one
//   GetVersionEx's report: dword major, minor, build, platform id; word
//            service pack major, minor, suite mask; byte product type;
//            dword last error of a failure (0 becomes 31); byte text
//            length (mod 141) and that many 16-bit units
//   RtlGetVersion's report: the same fields up to the product type; byte
//            status choice (mod 4: success, the dword below as it is,
//            invalid parameter, the dword below made negative); dword
//            status; byte text length (mod 141) and its 16-bit units
//
// What must hold for every call: a null structure and a size that is not
// one of the form's two layouts go to the system's function untouched (the
// buffer, which then holds only the size field, keeps its bytes) and no
// line is composed; a known size keeps its size field, gets a text
// terminated within 128 units and holds exactly the answer the choice rules
// give (checked here by a chooser of the target's own against the system's
// two reports); the last error is the one the system's GetVersionEx left;
// the early buffer holds at most 16 lines and counts the ones pushed out.
#include "freshcoat/platform/early_event_buffer.h"
#include "freshcoat/platform/version_hooks.h"
#include "freshcoat/platform/version_info.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/versions_control.h"
#include "tests/fuzz/support/fuzz_support.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr DWORD kPlainA = 148;
constexpr DWORD kExtendedA = 156;
constexpr DWORD kPlainW = 276;
constexpr DWORD kExtendedW = 284;
constexpr DWORD kSizeChoices[] = {0, kPlainA, 150, kExtendedA, kPlainW, kExtendedW, 0xFFFFFFFFu};
// Last error set before each call; a hook that answers without the
// system's GetVersionEx leaves it as it is.
constexpr DWORD kErrorBefore = 0x1234;
// ERROR_GEN_FAILURE, for a failure whose input names no error.
constexpr DWORD kGeneralFailure = 31;

struct Report {
    DWORD major = 0, minor = 0, build = 0, platformId = 0;
    WORD servicePackMajor = 0, servicePackMinor = 0, suiteMask = 0;
    BYTE productType = 0;
};

bool operator==(const Report& a, const Report& b)
{
    return std::tie(a.major, a.minor, a.build, a.platformId, a.servicePackMajor, a.servicePackMinor,
                    a.suiteMask, a.productType) ==
           std::tie(b.major, b.minor, b.build, b.platformId, b.servicePackMajor, b.servicePackMinor,
                    b.suiteMask, b.productType);
}

Report ReadReport(fuzz::InputReader& in)
{
    Report r;
    r.major = in.Dword();
    r.minor = in.Dword();
    r.build = in.Dword();
    r.platformId = in.Dword();
    r.servicePackMajor = in.Word();
    r.servicePackMinor = in.Word();
    r.suiteMask = in.Word();
    r.productType = in.Byte();
    return r;
}

// The eight version fields of either stand-in answer (GetVersionEx's or
// RtlGetVersion's).
template <typename Answer>
void SetReportFields(const Report& r, Answer& answer)
{
    answer.major = r.major;
    answer.minor = r.minor;
    answer.build = r.build;
    answer.platformId = r.platformId;
    answer.servicePackMajor = r.servicePackMajor;
    answer.servicePackMinor = r.servicePackMinor;
    answer.suiteMask = r.suiteMask;
    answer.productType = r.productType;
}

std::u16string ReadText(fuzz::InputReader& in)
{
    const std::size_t length = in.Byte() % 141;
    std::u16string text;
    for (std::size_t i = 0; i < length; ++i)
        text.push_back(static_cast<char16_t>(in.Word()));
    return text;
}

// Nothing told about the system: every field that decides is zero.
bool Blank(const Report& r)
{
    return r.major == 0 && r.minor == 0 && r.build == 0 && r.platformId == 0 && r.productType == 0 &&
           r.suiteMask == 0;
}

// The newer of the two reports; on a tie of the version numbers the true
// one only when it alone is an NT platform.
bool TruthChosen(const Report& truth, const Report& reported)
{
    if (Blank(truth))
        return false;
    if (Blank(reported))
        return true;
    const auto t = std::make_tuple(truth.major, truth.minor, truth.build);
    const auto r = std::make_tuple(reported.major, reported.minor, reported.build);
    if (t != r)
        return t > r;
    return truth.platformId == 2 && reported.platformId != 2;
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The structure filled from `answer` with RtlGetVersion's text, as the
// layouts place the fields: zeros wherever nothing is written.
std::vector<std::uint8_t> FilledStructure(bool wide, DWORD size, const Report& answer,
                                          const std::u16string& rtlText)
{
    std::vector<std::uint8_t> bytes(size, 0);
    Put32(bytes, 0, size);
    Put32(bytes, 4, answer.major);
    Put32(bytes, 8, answer.minor);
    Put32(bytes, 12, answer.build);
    Put32(bytes, 16, answer.platformId);
    // What RtlGetVersion gave, up to its terminator or the 127 units a
    // terminated copy keeps.
    std::u16string text = rtlText.substr(0, std::min<std::size_t>(rtlText.size(), 128));
    text = text.substr(0, std::min(text.find(u'\0'), std::size_t{127}));
    std::size_t extras = 0;
    if (wide) {
        for (std::size_t i = 0; i < text.size(); ++i)
            Put16(bytes, 20 + 2 * i, text[i]);
        extras = 20 + 256;
    } else {
        // The stand-in's ANSI code page is UTF-8; the copy stops after 127
        // bytes, even inside a character.
        const std::string narrow = standin::Narrow(text);
        std::memcpy(bytes.data() + 20, narrow.data(), std::min<std::size_t>(narrow.size(), 127));
        extras = 20 + 128;
    }
    if (size == (wide ? kExtendedW : kExtendedA)) {
        Put16(bytes, extras, answer.servicePackMajor);
        Put16(bytes, extras + 2, answer.servicePackMinor);
        Put16(bytes, extras + 4, answer.suiteMask);
        bytes[extras + 6] = answer.productType;
    }
    return bytes;
}

std::size_t BufferedLines(std::uint32_t* dropped)
{
    AcquireSRWLockExclusive(&earlyEventBuffer.lock);
    const std::size_t count = earlyEventBuffer.count;
    *dropped = earlyEventBuffer.dropped;
    ReleaseSRWLockExclusive(&earlyEventBuffer.lock);
    return count;
}

std::size_t CallLineCount()
{
    std::size_t count = 0;
    for (const std::string& line : standin::MessageLines())
        if (line.rfind("GetVersionExA(", 0) == 0 || line.rfind("GetVersionExW(", 0) == 0)
            ++count;
    return count;
}

struct Scenario {
    bool wide = false;
    bool nullStructure = false;
    bool previousKnown = true;
    bool installPass = false;
    bool logCalls = false;
    bool kernelFails = false;
    DWORD size = 0;
    std::uint8_t fill = 0;
    unsigned earlyCalls = 0;
    unsigned lateCalls = 0;
    standin::GetVersionExAnswer kernel;
    standin::RtlVersionAnswer rtl;
};

Scenario ReadScenario(fuzz::InputReader& in)
{
    Scenario s;
    const std::uint8_t flags = in.Byte();
    s.wide = flags & 1;
    s.nullStructure = flags & 2;
    s.previousKnown = !(flags & 4);
    s.installPass = flags & 8;
    s.logCalls = flags & 16;
    s.kernelFails = flags & 32;
    const std::uint8_t sizeChoice = in.Byte() % 8;
    const DWORD rawSize = in.Dword();
    s.size = sizeChoice < 7 ? kSizeChoices[sizeChoice] : rawSize;
    s.fill = in.Byte();
    s.earlyCalls = in.Byte() % 24;
    s.lateCalls = in.Byte() % 4;
    // Without the pass every call is an early one; there is at least one.
    if (!s.installPass && s.earlyCalls == 0)
        s.earlyCalls = 1;

    SetReportFields(ReadReport(in), s.kernel);
    const DWORD error = in.Dword();
    s.kernel.failWithError = s.kernelFails ? (error != 0 ? error : kGeneralFailure) : 0;
    s.kernel.csdText = ReadText(in);

    SetReportFields(ReadReport(in), s.rtl);
    const std::uint8_t statusChoice = in.Byte() % 4;
    const DWORD status = in.Dword();
    switch (statusChoice) {
    case 0: s.rtl.status = STATUS_SUCCESS; break;
    case 1: s.rtl.status = static_cast<NTSTATUS>(status); break;
    case 2: s.rtl.status = STATUS_INVALID_PARAMETER; break;
    default: s.rtl.status = static_cast<NTSTATUS>(status | 0x80000000u); break;
    }
    s.rtl.csdText = ReadText(in);
    return s;
}

Report KernelReport(const Scenario& s, bool extended)
{
    Report r;
    r.major = s.kernel.major;
    r.minor = s.kernel.minor;
    r.build = s.kernel.build;
    r.platformId = s.kernel.platformId;
    if (extended) {
        r.servicePackMajor = s.kernel.servicePackMajor;
        r.servicePackMinor = s.kernel.servicePackMinor;
        r.suiteMask = s.kernel.suiteMask;
        r.productType = s.kernel.productType;
    }
    return r;
}

Report TrueReport(const Scenario& s)
{
    Report r;
    r.major = s.rtl.major;
    r.minor = s.rtl.minor;
    r.build = s.rtl.build;
    r.platformId = s.rtl.platformId;
    r.servicePackMajor = s.rtl.servicePackMajor;
    r.servicePackMinor = s.rtl.servicePackMinor;
    r.suiteMask = s.rtl.suiteMask;
    r.productType = s.rtl.productType;
    return r;
}

// What the system's own GetVersionEx leaves in a structure of this size
// (asked directly, not through the hook) and its result.
BOOL SystemAnswer(bool wide, std::vector<std::uint8_t>& bytes)
{
    return wide ? ::GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(bytes.data()))
                : ::GetVersionExA(reinterpret_cast<LPOSVERSIONINFOA>(bytes.data()));
}

// One call through the hook; checks everything a single call must hold.
// True when it composed (or buffered) a call line.
bool CheckOneCall(const Scenario& s)
{
    const DWORD plain = s.wide ? kPlainW : kPlainA;
    const DWORD extended = s.wide ? kExtendedW : kExtendedA;
    const bool known = !s.nullStructure && (s.size == plain || s.size == extended);
    // A caller's buffer holds what its size says for the four layouts; any
    // other size is never read past its size field.
    const bool anyLayout = s.size == kPlainA || s.size == kExtendedA || s.size == kPlainW ||
                           s.size == kExtendedW;
    const std::size_t length = anyLayout ? s.size : sizeof(DWORD);
    std::vector<std::uint8_t> before(length, s.fill);
    Put32(before, 0, s.size);
    std::vector<std::uint8_t> buffer = before;
    void* info = s.nullStructure ? nullptr : buffer.data();

    const std::size_t linesBefore = standin::MessageLines().size();
    const std::size_t systemCallsBefore = standin::VersionCalls().size();
    SetLastError(kErrorBefore);
    const BOOL result = s.wide ? GetVersionExWHook(static_cast<LPOSVERSIONINFOW>(info))
                               : GetVersionExAHook(static_cast<LPOSVERSIONINFOA>(info));
    const DWORD errorAfter = GetLastError();
    const std::vector<standin::VersionCall> calls = standin::VersionCalls();
    const std::vector<standin::VersionCall> made(calls.begin() + systemCallsBefore, calls.end());

    // The system's own answer to the same structure, for comparison.
    std::vector<std::uint8_t> system = before;
    SetLastError(kErrorBefore);
    const BOOL systemResult = s.nullStructure ? FALSE : SystemAnswer(s.wide, system);
    const DWORD systemError = s.nullStructure ? (s.previousKnown ? ERROR_NOACCESS : kErrorBefore)
                                              : GetLastError();

    if (!known) {
        FUZZ_REQUIRE_MSG(buffer == before, "a structure of size " + std::to_string(s.size) + " was changed");
        FUZZ_REQUIRE(standin::MessageLines().size() == linesBefore);
        FUZZ_REQUIRE(made.size() == (s.previousKnown ? 1u : 0u));
        if (s.previousKnown) {
            FUZZ_REQUIRE(made[0].function == (s.wide ? "GetVersionExW" : "GetVersionExA"));
            FUZZ_REQUIRE(made[0].nullPointer == s.nullStructure);
            FUZZ_REQUIRE(result == systemResult);
            FUZZ_REQUIRE(errorAfter == systemError);
        } else {
            FUZZ_REQUIRE(result == FALSE);
            FUZZ_REQUIRE(errorAfter == kErrorBefore);
        }
        return false;
    }

    std::uint32_t sizeField = 0;
    std::memcpy(&sizeField, buffer.data(), sizeof sizeField);
    FUZZ_REQUIRE_MSG(sizeField == s.size, "the size field became " + std::to_string(sizeField));
    // The text is terminated within its 128 units, whatever RtlGetVersion
    // left unterminated.
    bool terminated = false;
    for (std::size_t i = 0; i < 128 && !terminated; ++i) {
        if (s.wide) {
            std::uint16_t unit = 0;
            std::memcpy(&unit, buffer.data() + 20 + 2 * i, sizeof unit);
            terminated = unit == 0;
        } else {
            terminated = buffer[20 + i] == 0;
        }
    }

    const bool reportedValid = s.previousKnown && !s.kernelFails;
    const Report reported = reportedValid ? KernelReport(s, s.size == extended) : Report{};
    const bool truthKnown = s.rtl.status >= 0;
    FUZZ_REQUIRE(errorAfter == (s.previousKnown ? systemError : kErrorBefore));

    std::vector<std::uint8_t> expected;
    bool fromTruth = false;
    if (!truthKnown) {
        FUZZ_REQUIRE(result == (reportedValid ? TRUE : FALSE));
        expected = reportedValid ? system : before;
    } else {
        FUZZ_REQUIRE(result == TRUE);
        const Report truth = TrueReport(s);
        const Report answer = TruthChosen(truth, reported) ? truth : reported;
        if (reportedValid && answer == reported) {
            expected = system;
        } else {
            expected = FilledStructure(s.wide, s.size, answer, s.rtl.csdText);
            fromTruth = true;
        }
    }
    FUZZ_REQUIRE_MSG(buffer == expected, std::string("the caller's structure holds another answer than ") +
                                             (fromTruth ? "the chosen one" : "the system's own"));
    if (fromTruth || reportedValid)
        FUZZ_REQUIRE(terminated);

    // The one line about the call, when one is composed now, names its
    // source and the size.
    const std::vector<std::string> lines = standin::MessageLines();
    if (lines.size() > linesBefore) {
        FUZZ_REQUIRE(lines.size() == linesBefore + 1);
        const std::string& line = lines.back();
        const std::string head = std::string(s.wide ? "GetVersionExW" : "GetVersionExA") +
                                 "(size=" + std::to_string(s.size) + ") -> ";
        FUZZ_REQUIRE_MSG(line.rfind(head, 0) == 0, line);
        const std::string source = fromTruth ? ", source=RtlGetVersion" : ", source=kernel32";
        FUZZ_REQUIRE_MSG(line.find(source) != std::string::npos, line);
        FUZZ_REQUIRE_MSG(line.find(reportedValid ? ", reported=" : ", reported=<unavailable>") !=
                             std::string::npos,
                         line);
    }
    return true;
}

// The call lines name the frames of their stack by module; the module here
// is this program, whose first page the stand-in would otherwise look up
// in the process's memory map (slow under ASan). It is a readable page
// that holds no PE image.
void AnswerForProgramHeader()
{
    static const std::uintptr_t base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void*>(&LLVMFuzzerTestOneInput), &info) != 0
                   ? reinterpret_cast<std::uintptr_t>(info.dli_fbase)
                   : std::uintptr_t{0};
    }();
    if (base == 0)
        return;
    standin::SetMemoryRangeAnswer(
        base, 0x1000,
        [](std::uintptr_t, MEMORY_BASIC_INFORMATION& info) {
            info.BaseAddress = reinterpret_cast<PVOID>(base);
            info.AllocationBase = reinterpret_cast<PVOID>(base);
            info.AllocationProtect = PAGE_READONLY;
            info.RegionSize = 0x1000;
            info.State = MEM_COMMIT;
            info.Protect = PAGE_READONLY;
            info.Type = MEM_IMAGE;
        },
        [](std::uintptr_t, std::uintptr_t, DWORD) {});
}

void StartOver(const Scenario& s)
{
    standin::Reset();
    versionHookInstalledA.store(false);
    versionHookInstalledW.store(false);
    void* previousA = s.previousKnown ? reinterpret_cast<void*>(&::GetVersionExA) : nullptr;
    void* previousW = s.previousKnown ? reinterpret_cast<void*>(&::GetVersionExW) : nullptr;
    __atomic_store_n(&previousGetVersionExA, previousA, __ATOMIC_RELEASE);
    __atomic_store_n(&previousGetVersionExW, previousW, __ATOMIC_RELEASE);
    versionLogEnabled.store(false);
    earlyPhaseOver.store(false);
    TakeEarlyEvents();
    ForgetRtlGetVersionEntry();
    standin::SetGetVersionExAnswer(s.kernel);
    standin::SetRtlVersionAnswer(s.rtl);
    AnswerForProgramHeader();
}

void Run(const Scenario& s)
{
    StartOver(s);
    std::size_t pushed = 0;
    for (unsigned i = 0; i < s.earlyCalls; ++i) {
        if (CheckOneCall(s))
            ++pushed;
        // Early lines are held, never composed.
        FUZZ_REQUIRE(CallLineCount() == 0);
        std::uint32_t dropped = 0;
        const std::size_t held = BufferedLines(&dropped);
        FUZZ_REQUIRE_MSG(held == std::min<std::size_t>(pushed, EarlyEventBuffer::kCapacity),
                         std::to_string(held) + " lines held after " + std::to_string(pushed));
        FUZZ_REQUIRE(dropped == (pushed > EarlyEventBuffer::kCapacity ? pushed - EarlyEventBuffer::kCapacity : 0));
    }
    if (!s.installPass)
        return;

    standin::ClearMessageLines();
    FUZZ_REQUIRE(!InstallVersionHooks(nullptr, s.logCalls));
    const std::size_t held = std::min<std::size_t>(pushed, EarlyEventBuffer::kCapacity);
    const std::size_t dropped = pushed - held;
    std::vector<std::string> expected;
    if (s.logCalls && held != 0)
        expected.push_back("Flushing " + std::to_string(held) + " buffered early GetVersionEx event(s)");
    if (s.logCalls && dropped != 0)
        expected.push_back("Dropped " + std::to_string(dropped) +
                           " buffered early GetVersionEx event(s) due to queue saturation");
    const std::vector<std::string> lines = standin::MessageLines();
    FUZZ_REQUIRE(lines.size() == expected.size() + held);
    FUZZ_REQUIRE(std::equal(expected.begin(), expected.end(), lines.begin()));
    for (std::size_t i = expected.size(); i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::string mark = ", phase=prelogger";
        FUZZ_REQUIRE_MSG(line.size() >= mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0,
                         line);
    }
    std::uint32_t left = 0;
    FUZZ_REQUIRE(BufferedLines(&left) == 0 && left == 0);

    standin::ClearMessageLines();
    for (unsigned i = 0; i < s.lateCalls; ++i) {
        const bool composes = CheckOneCall(s);
        FUZZ_REQUIRE(CallLineCount() == (composes && s.logCalls ? i + 1 : 0));
        FUZZ_REQUIRE(BufferedLines(&left) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::InputReader in(data, size);
    const Scenario scenario = ReadScenario(in);
    Run(scenario);
    return 0;
}
