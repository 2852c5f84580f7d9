// Freshcoat's platform and timing features in the game-shaped host, against
// Wine's own answers: the GetVersionEx answers, the timer-period hooks on
// the WINMM entries (a descriptor without a lookup list, so the hook finds
// its entries by the addresses Wine's loader wrote), the affinity patch in
// the game's code, the GetTickCount and Sleep replacements, and the x87
// precision set on the main thread by another thread through the real
// thread-context calls, which only a real system can show.

#include "testbed/game/image_layout_table.h"
#include "testbed/game/standin_game.h"
#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_freshcoat.h"
#include "testbed/lane/lane_plugins.h"
#include "testbed/lane/lane_report.h"
#include "testbed/lane/lane_threads.h"
#include "tests/support/x87_control_word.h"

#include <windows.h>

#include <psapi.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace lane {
namespace {

namespace layout = standin_game::layout;

// The settings the host runs Freshcoat with: its defaults, plus the
// optional timer hooks and the precision step. The precision is the 24-bit
// one because a Windows thread starts at 53 bits (0x27F), so "double"
// would change nothing that shows.
constexpr char kSettings[] =
    "[Freshcoat]\r\n"
    "EnableGetTickCountHook=1\r\n"
    "EnableSleepSpinFix=1\r\n"
    "EnableFpuPrecisionHook=1\r\n"
    "PrecisionMode=single\r\n";
constexpr std::uint16_t kPrecisionBits = 0x0300;
constexpr std::uint16_t kPrecision24 = 0x0000;
// A rounding mode of the main thread's own (toward zero) while Freshcoat
// loads: the precision step must leave it as it found it.
constexpr std::uint16_t kRoundingBits = 0x0C00;
constexpr std::uint16_t kRoundTowardZero = 0x0C00;

LONGLONG Counter()
{
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

LONGLONG Frequency()
{
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
}

// What PrepareFreshcoatPlatform set up and saw before Freshcoat loaded.
struct Start {
    bool prepared = false;
    std::uint16_t originalWord = 0;   // put back once the precision is checked
    std::uint16_t wordAtLoad = 0;
    LONGLONG counterBeforeLoad = 0;
    // The time-stamp counter's rate, so the main thread's wait can give up
    // without asking the system for the time.
    unsigned long long stampsPerSecond = 0;
};
Start start;

template <typename Function>
Function EntryTarget(const char* dll, const char* function)
{
    return *reinterpret_cast<const Function*>(layout::EntryAddress(dll, function));
}

template <typename Function>
Function SystemFunction(const char* module, const char* function)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(module), function)));
}

bool InModule(HMODULE module, const void* address)
{
    return address != nullptr && ModuleAt(reinterpret_cast<std::uintptr_t>(address)) == module;
}

void CheckEntriesLeadInto(HMODULE freshcoat, const char* dll, std::initializer_list<const char*> functions)
{
    for (const char* function : functions) {
        const auto target = EntryTarget<const void*>(dll, function);
        Check("Freshcoat", std::string("the host's import entry ") + dll + "!" + function + " leads into Freshcoat",
              InModule(freshcoat, target), "it leads to " + Hex(reinterpret_cast<std::uintptr_t>(target)));
    }
}

// ---- FPU precision -----------------------------------------------------------

// `word` is the main thread's, read before anything else ran on it.
void CheckMainThreadPrecision(std::uint16_t word, bool installerEnded)
{
    LoadControlWord(start.originalWord);
    if (!installerEnded) return;
    const std::uint16_t expected = static_cast<std::uint16_t>((start.wordAtLoad & ~kPrecisionBits) | kPrecision24);
    Check("Freshcoat", "the installer set the main thread's x87 precision to 24 bits through its thread context, every "
                       "other bit (a rounding mode toward zero among them) as it was: " +
                           Hex(start.wordAtLoad) + " became " + Hex(expected),
          word == expected, "it is " + Hex(word));
    Note("Freshcoat", "the main thread's x87 control word: " + Hex(start.originalWord) + " at start, " +
                          Hex(start.wordAtLoad) + " while Freshcoat loaded, " + Hex(word) +
                          " after its installer ended; put back to " + Hex(start.originalWord));
}

// What Wine itself does with a context edit like the installer's, from a
// helper thread, on the main thread waiting in a system call or running
// its own code: noted, so a failed precision check tells Freshcoat's part
// from Wine's.
struct ContextProbe {
    DWORD target = 0;
    DWORD flags = 0;               // which images the edit selects
    volatile LONG targetRunning = 0;
    volatile LONG done = 0;
    HANDLE finished = nullptr;     // set once the edit is over
    BOOL got = FALSE, set = FALSE;
    DWORD suspended = 0, resumed = 0, error = 0, gotFlags = 0;
    WORD floatWord = 0, imageWord = 0;
};

DWORD WINAPI EditMainThreadContext(void* parameter)
{
    auto* probe = static_cast<ContextProbe*>(parameter);
    while (probe->targetRunning == 0) Sleep(1);
    Sleep(50);
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT |
                                   THREAD_QUERY_INFORMATION,
                               FALSE, probe->target);
    if (thread != nullptr) {
        probe->suspended = SuspendThread(thread);
        CONTEXT context;
        std::memset(&context, 0, sizeof context);
        context.ContextFlags = CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS;
        probe->got = GetThreadContext(thread, &context);
        if (!probe->got) probe->error = GetLastError();
        probe->gotFlags = context.ContextFlags;
        probe->floatWord = static_cast<WORD>(context.FloatSave.ControlWord);
        std::memcpy(&probe->imageWord, context.ExtendedRegisters, 2);
        const WORD floatWord = static_cast<WORD>(probe->floatWord & ~kPrecisionBits);
        const WORD imageWord = static_cast<WORD>(probe->imageWord & ~kPrecisionBits);
        context.FloatSave.ControlWord = (context.FloatSave.ControlWord & 0xFFFF0000ul) | floatWord;
        std::memcpy(context.ExtendedRegisters, &imageWord, 2);
        context.ContextFlags = probe->flags;
        if (probe->got) {
            probe->set = SetThreadContext(thread, &context);
            if (!probe->set) probe->error = GetLastError();
        }
        probe->resumed = ResumeThread(thread);
        CloseHandle(thread);
    } else {
        probe->error = GetLastError();
    }
    probe->done = 1;
    SetEvent(probe->finished);
    return 0;
}

void ProbeWineContextEdit(const char* where, DWORD flags, bool spin)
{
    ContextProbe probe;
    probe.target = GetCurrentThreadId();
    probe.flags = flags;
    probe.finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const std::uint16_t original = ControlWord();
    HANDLE helper = CreateThread(nullptr, 0, EditMainThreadContext, &probe, 0, nullptr);
    if (helper == nullptr || probe.finished == nullptr) return;
    probe.targetRunning = 1;
    if (spin) {
        const unsigned long long limit = __rdtsc() + 10 * start.stampsPerSecond;
        while (probe.done == 0 && __rdtsc() < limit) _mm_pause();
    } else {
        WaitForSingleObject(probe.finished, 10000);
    }
    const std::uint16_t after = ControlWord();
    LoadControlWord(original);
    WaitForSingleObject(helper, 10000);
    CloseHandle(helper);
    CloseHandle(probe.finished);
    const char* images = flags == (CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS) ? "both images"
                         : flags == CONTEXT_FLOATING_POINT                                ? "FloatSave only"
                                                                                          : "ExtendedRegisters only";
    Note("Freshcoat", std::string("Wine's own thread-context path, the main thread ") + where + ", the edit setting " +
                          images + " to 24 bits: suspend " + std::to_string(probe.suspended) + ", get " +
                          std::to_string(probe.got) + " (flags back " + Hex(probe.gotFlags) + ", FloatSave word " + Hex(probe.floatWord) + ", FXSAVE word " +
                          Hex(probe.imageWord) + "), set " + std::to_string(probe.set) + ", resume " +
                          std::to_string(probe.resumed) + ", error " + std::to_string(probe.error) + "; its word " +
                          Hex(original) + " became " + Hex(after));
}

void ProbeWineContextEdits()
{
    ProbeWineContextEdit("waiting in WaitForSingleObject", CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS, false);
    ProbeWineContextEdit("waiting in WaitForSingleObject", CONTEXT_FLOATING_POINT, false);
    ProbeWineContextEdit("waiting in WaitForSingleObject", CONTEXT_EXTENDED_REGISTERS, false);
    ProbeWineContextEdit("spinning in its own code", CONTEXT_FLOATING_POINT | CONTEXT_EXTENDED_REGISTERS, true);
    ProbeWineContextEdit("spinning in its own code", CONTEXT_FLOATING_POINT, true);
}

// ---- Version answers ---------------------------------------------------------

struct Version {
    std::uint32_t major = 0, minor = 0, build = 0, platform = 0;
    std::uint16_t servicePackMajor = 0, servicePackMinor = 0, suite = 0;
    std::uint8_t product = 0;
    bool operator==(const Version&) const = default;
};

std::string Text(const Version& version)
{
    char text[96];
    std::snprintf(text, sizeof text, "%u.%u.%u platform %u sp %u.%u suite 0x%X product %u", version.major,
                  version.minor, version.build, version.platform, version.servicePackMajor,
                  version.servicePackMinor, version.suite, version.product);
    return text;
}

bool Blank(const Version& version)
{
    return version.major == 0 && version.minor == 0 && version.build == 0 && version.platform == 0 &&
           version.product == 0 && version.suite == 0;
}

// The answer of the two the game should get: the newer, and on a tie the
// true one only when it alone is an NT platform.
bool TrueIsNewer(const Version& truth, const Version& reported)
{
    if (Blank(truth)) return false;
    if (Blank(reported)) return true;
    if (truth.major != reported.major) return truth.major > reported.major;
    if (truth.minor != reported.minor) return truth.minor > reported.minor;
    if (truth.build != reported.build) return truth.build > reported.build;
    return truth.platform == VER_PLATFORM_WIN32_NT && reported.platform != VER_PLATFORM_WIN32_NT;
}

// The caller's structure as bytes; its layout follows its size field.
struct Layout {
    std::uint32_t size;
    bool wide;
    std::size_t textBytes() const { return wide ? 256 : 128; }
    bool extended() const { return size == 156 || size == 284; }
    std::size_t extra() const { return 20 + textBytes(); }
};

template <typename T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t at, T value)
{
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

template <typename T>
T Get(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

Version Read(const Layout& shape, const std::vector<std::uint8_t>& bytes)
{
    Version version{Get<std::uint32_t>(bytes, 4), Get<std::uint32_t>(bytes, 8), Get<std::uint32_t>(bytes, 12),
                    Get<std::uint32_t>(bytes, 16)};
    if (shape.extended()) {
        version.servicePackMajor = Get<std::uint16_t>(bytes, shape.extra());
        version.servicePackMinor = Get<std::uint16_t>(bytes, shape.extra() + 2);
        version.suite = Get<std::uint16_t>(bytes, shape.extra() + 4);
        version.product = Get<std::uint8_t>(bytes, shape.extra() + 6);
    }
    return version;
}

// Filled as a caller hands it over: the size, then a pattern no answer
// writes, so bytes a call leaves alone show.
std::vector<std::uint8_t> Handed(const Layout& shape)
{
    std::vector<std::uint8_t> bytes(shape.size, 0xCC);
    Put(bytes, 0, shape.size);
    return bytes;
}

using GetVersionExRoutine = BOOL(WINAPI*)(void*);
using RtlGetVersionRoutine = LONG(WINAPI*)(OSVERSIONINFOEXW*);

void CheckVersionAnswers(HMODULE freshcoat)
{
    CheckEntriesLeadInto(freshcoat, "KERNEL32.dll", {"GetVersionExA", "GetVersionExW"});
    const auto rtlGetVersion = SystemFunction<RtlGetVersionRoutine>("ntdll.dll", "RtlGetVersion");
    OSVERSIONINFOEXW truth{};
    truth.dwOSVersionInfoSize = sizeof truth;
    const LONG status = rtlGetVersion ? rtlGetVersion(&truth) : -1;
    const Version trueVersion{truth.dwMajorVersion,     truth.dwMinorVersion,
                              truth.dwBuildNumber,      truth.dwPlatformId,
                              truth.wServicePackMajor,  truth.wServicePackMinor,
                              truth.wSuiteMask,         truth.wProductType};
    Check("Freshcoat", "Wine's RtlGetVersion, taken with GetProcAddress, answers", status >= 0,
          "status " + Hex(static_cast<std::uint32_t>(status)));
    if (status < 0) return;
    char csd[128] = {};
    WideCharToMultiByte(CP_ACP, 0, truth.szCSDVersion, -1, csd, sizeof csd, nullptr, nullptr);
    csd[127] = 0;
    Note("Freshcoat", "Wine's RtlGetVersion: " + Text(trueVersion) + ", CSD \"" + csd + "\"");

    for (const Layout shape : {Layout{148, false}, Layout{156, false}, Layout{276, true}, Layout{284, true}}) {
        const char* name = shape.wide ? "GetVersionExW" : "GetVersionExA";
        const auto wine = SystemFunction<GetVersionExRoutine>("kernel32.dll", name);
        const auto hooked = EntryTarget<GetVersionExRoutine>("KERNEL32.dll", name);
        std::vector<std::uint8_t> reportedBytes = Handed(shape);
        const BOOL reportedOk = wine(reportedBytes.data());
        const Version reported = reportedOk ? Read(shape, reportedBytes) : Version{};
        const bool fromTruth = !reportedOk || TrueIsNewer(trueVersion, reported);
        // From the true version, the structure is zeroed under its size and
        // takes the true fields and text; otherwise it is what Wine wrote.
        std::vector<std::uint8_t> expected = reportedBytes;
        if (fromTruth) {
            expected.assign(shape.size, 0);
            Put(expected, 0, shape.size);
            Put(expected, 4, trueVersion.major);
            Put(expected, 8, trueVersion.minor);
            Put(expected, 12, trueVersion.build);
            Put(expected, 16, trueVersion.platform);
            if (shape.wide) {
                const std::size_t characters = std::min<std::size_t>(wcsnlen(truth.szCSDVersion, 128), 127);
                std::memcpy(expected.data() + 20, truth.szCSDVersion, characters * 2);
            } else {
                std::memcpy(expected.data() + 20, csd, std::strlen(csd));
            }
            if (shape.extended()) {
                Put(expected, shape.extra(), trueVersion.servicePackMajor);
                Put(expected, shape.extra() + 2, trueVersion.servicePackMinor);
                Put(expected, shape.extra() + 4, trueVersion.suite);
                Put(expected, shape.extra() + 6, trueVersion.product);
            }
        }
        std::vector<std::uint8_t> answer = Handed(shape);
        const BOOL answered = hooked(answer.data());
        Note("Freshcoat", std::string("Wine's ") + name + " (size " + std::to_string(shape.size) + "): " +
                              (reportedOk ? Text(reported) : std::string("failed")));
        Check("Freshcoat", std::string(name) + " (size " + std::to_string(shape.size) +
                               ") through the host's import answers TRUE with " +
                               (fromTruth ? "RtlGetVersion's version, the rest of the structure zeroed"
                                          : "Wine's own GetVersionEx structure, byte for byte") +
                               " (" + Text(fromTruth ? trueVersion : reported) + ")",
              answered == TRUE && answer == expected,
              "result " + std::to_string(answered) + ", answer " + Text(Read(shape, answer)) + "; " +
                  Differences(0, expected, answer, 4));
    }
}

// ---- Timer period ------------------------------------------------------------

void CheckTimerPeriod(HMODULE freshcoat)
{
    // Both entries lead into Freshcoat only if the hook found them among the
    // descriptor's unnamed entries by the addresses Wine's loader wrote.
    CheckEntriesLeadInto(freshcoat, "WINMM.dll", {"timeBeginPeriod", "timeEndPeriod"});
    using Period = UINT(WINAPI*)(UINT);
    const auto begin = EntryTarget<Period>("WINMM.dll", "timeBeginPeriod");
    const auto end = EntryTarget<Period>("WINMM.dll", "timeEndPeriod");
    const auto wineBegin = SystemFunction<Period>("winmm.dll", "timeBeginPeriod");
    const auto wineEnd = SystemFunction<Period>("winmm.dll", "timeEndPeriod");
    if (wineBegin == nullptr || wineEnd == nullptr) {
        Check("Freshcoat", "Wine's winmm.dll is loaded and exports timeBeginPeriod and timeEndPeriod", false);
        return;
    }
    const UINT firstEnd = end(1);
    const UINT secondEnd = end(1);
    Check("Freshcoat", "the game's timeEndPeriod(1) through its import entry answers 0 every time (Freshcoat's own "
                       "1 ms period is kept)",
          firstEnd == 0 && secondEnd == 0, "answers " + std::to_string(firstEnd) + ", " + std::to_string(secondEnd));
    // Periods Wine refuses show that a call reached it: a hook answering
    // by itself would not refuse them.
    struct Case {
        const char* what;
        Period hooked;
        Period wine;
        UINT period;
    };
    for (const Case& test : {Case{"timeBeginPeriod", begin, wineBegin, 2}, Case{"timeEndPeriod", end, wineEnd, 2},
                             Case{"timeBeginPeriod", begin, wineBegin, 0}, Case{"timeEndPeriod", end, wineEnd, 0}}) {
        const UINT through = test.hooked(test.period);
        const UINT own = test.wine(test.period);
        Check("Freshcoat", std::string("the game's ") + test.what + "(" + std::to_string(test.period) +
                               ") through its import entry answers what Wine's does (" + std::to_string(own) + ")",
              through == own, "it answers " + std::to_string(through));
        // Every period begun here is ended again at Wine.
        if (test.wine == wineBegin) {
            if (through == 0) wineEnd(test.period);
            if (own == 0) wineEnd(test.period);
        }
    }
}

// ---- Affinity ----------------------------------------------------------------

void CheckAffinity(HMODULE freshcoat)
{
    using standin_game::kAffinityCall;
    const std::vector<std::uint8_t> site = ReadImage(kAffinityCall, kAffinityCall + 6);
    std::int32_t displacement = 0;
    if (site.size() == 6) std::memcpy(&displacement, site.data() + 1, 4);
    const std::uintptr_t target = kAffinityCall + 5 + static_cast<std::uint32_t>(displacement);
    const bool patched = site.size() == 6 && site[0] == 0xE8 && site[5] == 0x90 &&
                         InModule(freshcoat, reinterpret_cast<const void*>(target));
    std::string bytes;
    for (std::uint8_t byte : site) {
        char text[4];
        std::snprintf(text, sizeof text, "%02X ", byte);
        bytes += text;
    }
    Check("Freshcoat", "the game's affinity call at 0x6154F9 is now E8, a displacement into Freshcoat, and 90", patched,
          "bytes " + bytes + "lead to " + Hex(target));

    const HANDLE process = GetCurrentProcess();
    DWORD_PTR processMask = 0, systemMask = 0;
    if (!GetProcessAffinityMask(process, &processMask, &systemMask)) {
        Check("Freshcoat", "Wine's GetProcessAffinityMask answers", false, "error " + std::to_string(GetLastError()));
        return;
    }
    const std::uint32_t faults = standin_game::CallerFaults();
    const BOOL result = standin_game::RunAffinityRequest(1);
    DWORD_PTR after = 0, system = 0;
    GetProcessAffinityMask(process, &after, &system);
    Note("Freshcoat", "Wine's affinity masks: process " + Hex(processMask) + ", system " + Hex(systemMask) +
                          "; after the game asked for 0x1: process " + Hex(after));
    Check("Freshcoat", "the game's request for the first processor alone leaves the process on all of its processors (" +
                           Hex(processMask) + "), its call answered TRUE with ESP, EBX, ESI, EDI and EBP kept",
          result == TRUE && after == processMask && standin_game::CallerFaults() == faults,
          "result " + std::to_string(result) + ", process mask " + Hex(after) + ", " +
              std::to_string(standin_game::CallerFaults() - faults) + " call(s) did not keep them");
    if ((processMask & (processMask - 1)) == 0)
        Note("Freshcoat", "the process may run on one processor only: the widening shows nothing here");
    // Any other request reaches Wine as the game made it.
    const DWORD_PTR other = processMask & ~static_cast<DWORD_PTR>(1);
    if (other != 0) {
        const BOOL passed = standin_game::RunAffinityRequest(static_cast<std::uint32_t>(other));
        DWORD_PTR now = 0;
        GetProcessAffinityMask(process, &now, &system);
        Check("Freshcoat", "the game's request for " + Hex(other) + " reaches Wine unchanged",
              passed == TRUE && now == other, "result " + std::to_string(passed) + ", process mask " + Hex(now));
    }
    // Whatever happened, the later checks run on every processor again.
    SetProcessAffinityMask(process, processMask);
}

// ---- GetTickCount and Sleep --------------------------------------------------

void CheckTickCount(HMODULE freshcoat, LONGLONG installerEnded)
{
    CheckEntriesLeadInto(freshcoat, "kernel32.dll", {"GetTickCount", "Sleep"});
    using TickCount = DWORD(WINAPI*)();
    const auto hooked = EntryTarget<TickCount>("kernel32.dll", "GetTickCount");
    // Freshcoat's time base was taken while its installer ran, so its count
    // lies between the times since the installer ended and since Freshcoat
    // began loading, on the same counter.
    Sleep(50);
    const LONGLONG frequency = Frequency();
    const LONGLONG before = Counter();
    const DWORD count = hooked();
    const LONGLONG after = Counter();
    const DWORD wine = GetTickCount();
    const auto ms = [&](LONGLONG counts) { return static_cast<DWORD>(counts * 1000 / frequency); };
    const DWORD lowest = ms(before - installerEnded);
    const DWORD highest = ms(after - start.counterBeforeLoad);
    Check("Freshcoat", "GetTickCount through the host's import counts from Freshcoat's time base: between the ms since "
                       "its installer ended and since it began loading",
          count >= lowest && count <= highest,
          "it answers " + std::to_string(count) + ", bounds " + std::to_string(lowest) + " to " + std::to_string(highest));
    Note("Freshcoat", "GetTickCount through the host's import " + std::to_string(count) + " ms (bounds " +
                          std::to_string(lowest) + " to " + std::to_string(highest) + "), Wine's own " +
                          std::to_string(wine) + " ms");
}

using SleepRoutine = void(WINAPI*)(DWORD);

// The processor time the calling thread spent (kernel and user), in 100 ns.
ULONGLONG ThreadTime()
{
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    const auto value = [](FILETIME time) { return (ULONGLONG{time.dwHighDateTime} << 32) | time.dwLowDateTime; };
    return value(kernel) + value(user);
}

struct Sleeps {
    LONGLONG shortest = 0;    // counter counts of the shortest call
    LONGLONG total = 0;
    ULONGLONG processor = 0;  // 100 ns units
    // The share of the time spent that the thread held a processor: near
    // all of it for a spin, little for a wait.
    double Busy(LONGLONG frequency) const
    {
        const double wall = static_cast<double>(total) * 1e7 / static_cast<double>(frequency);
        return wall > 0 ? static_cast<double>(processor) / wall : 0;
    }
    std::string Text(LONGLONG frequency, int calls) const
    {
        char text[160];
        std::snprintf(text, sizeof text, "%d calls in %.1f ms, the shortest %.3f ms, the thread busy for %.0f%% of it",
                      calls, static_cast<double>(total) * 1e3 / static_cast<double>(frequency),
                      static_cast<double>(shortest) * 1e3 / static_cast<double>(frequency), Busy(frequency) * 100);
        return text;
    }
};

// The thread-time counters move in 10 ms steps under Wine, so each run
// lasts some 100 ms.
Sleeps RunSleeps(SleepRoutine sleep, DWORD ms, int calls)
{
    Sleeps sleeps;
    sleeps.shortest = -1;
    const ULONGLONG processorBefore = ThreadTime();
    const LONGLONG begin = Counter();
    for (int i = 0; i < calls; ++i) {
        const LONGLONG callBegin = Counter();
        sleep(ms);
        const LONGLONG lasted = Counter() - callBegin;
        if (sleeps.shortest < 0 || lasted < sleeps.shortest) sleeps.shortest = lasted;
    }
    sleeps.total = Counter() - begin;
    sleeps.processor = ThreadTime() - processorBefore;
    return sleeps;
}

struct OtherThreadRun {
    SleepRoutine sleep;
    Sleeps result;
};

DWORD WINAPI SleepOnOtherThread(void* parameter)
{
    auto* run = static_cast<OtherThreadRun*>(parameter);
    run->result = RunSleeps(run->sleep, 2, 50);
    return 0;
}

void CheckSleep()
{
    const auto hooked = EntryTarget<SleepRoutine>("kernel32.dll", "Sleep");
    const auto wine = SystemFunction<SleepRoutine>("kernel32.dll", "Sleep");
    const LONGLONG frequency = Frequency();
    // A spin holds the processor nearly all the time, Wine's wait a tenth
    // to a fifth of it (more on a busy machine, where its own path runs
    // slower): half tells them apart.
    constexpr double kSpinning = 0.5;
    constexpr double kWaiting = 0.5;

    // The measure itself: Wine's own Sleep waits without the processor.
    const Sleeps own = RunSleeps(wine, 2, 50);
    Note("Freshcoat", "Wine's own Sleep(2) on the main thread: " + own.Text(frequency, 50));
    Check("Freshcoat", "Wine's own Sleep(2) on the main thread keeps it off the processor (busy under half the time)",
          own.Busy(frequency) < kWaiting, own.Text(frequency, 50));

    const Sleeps spun = RunSleeps(hooked, 2, 50);
    Note("Freshcoat", "Sleep(2) through the host's import on the main thread: " + spun.Text(frequency, 50));
    Check("Freshcoat", "Sleep(2) through the host's import on the main thread is a spin of at least 2 ms by the "
                       "performance counter (busy over half the time)",
          spun.shortest * 1000 >= 2 * frequency && spun.Busy(frequency) > kSpinning, spun.Text(frequency, 50));

    const Sleeps longer = RunSleeps(hooked, 5, 20);
    Note("Freshcoat", "Sleep(5) through the host's import on the main thread: " + longer.Text(frequency, 20));
    Check("Freshcoat", "Sleep(5) through the host's import on the main thread reaches Wine's wait (busy under half "
                       "the time)",
          longer.Busy(frequency) < kWaiting, longer.Text(frequency, 20));

    OtherThreadRun other{hooked, {}};
    HANDLE thread = CreateThread(nullptr, 0, SleepOnOtherThread, &other, 0, nullptr);
    const bool ran = thread != nullptr && WaitForSingleObject(thread, 60000) == WAIT_OBJECT_0;
    if (thread) CloseHandle(thread);
    Note("Freshcoat", "Sleep(2) through the host's import on another thread: " + other.result.Text(frequency, 50));
    Check("Freshcoat", "Sleep(2) through the host's import on another thread reaches Wine's wait (busy under half "
                       "the time)",
          ran && other.result.Busy(frequency) < kWaiting, ran ? other.result.Text(frequency, 50) : "the thread did not end");

    // Sleep(0) only yields, in Wine as in a spin of no time: that it
    // returns is all that shows.
    const Sleeps none = RunSleeps(hooked, 0, 1000);
    char text[96];
    std::snprintf(text, sizeof text, "1000 calls in %.1f ms",
                  static_cast<double>(none.total) * 1e3 / static_cast<double>(frequency));
    Note("Freshcoat", std::string("Sleep(0) through the host's import on the main thread: ") + text);
}

} // namespace

void WriteFreshcoatSettings(const std::string& dir, const char* settings, const std::string& where)
{
    const std::string path = dir + "\\Freshcoat.ini";
    const DWORD size = static_cast<DWORD>(std::strlen(settings));
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool wrote =
        file != INVALID_HANDLE_VALUE && WriteFile(file, settings, size, &written, nullptr) && written == size;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    Check("Freshcoat", "Freshcoat.ini is written beside " + where, wrote, "error " + std::to_string(GetLastError()));
}

void PrepareFreshcoatPlatform(const std::string& dir)
{
    WriteFreshcoatSettings(dir, kSettings, "the host: GetTickCount, Sleep and precision (single) on");
    const LONGLONG counterBegin = Counter();
    const unsigned long long stampBegin = __rdtsc();
    Sleep(20);
    start.stampsPerSecond = (__rdtsc() - stampBegin) * static_cast<unsigned long long>(Frequency()) /
                            static_cast<unsigned long long>(std::max<LONGLONG>(Counter() - counterBegin, 1));
    start.prepared = true;
    start.originalWord = ControlWord();
    start.wordAtLoad = static_cast<std::uint16_t>((start.originalWord & ~kRoundingBits) | kRoundTowardZero);
    LoadControlWord(start.wordAtLoad);
    start.counterBeforeLoad = Counter();
}

bool AwaitInstallerInOwnCode(HMODULE freshcoat)
{
    MODULEINFO info{};
    if (!GetModuleInformation(GetCurrentProcess(), freshcoat, &info, sizeof info)) return false;
    const auto begin = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
    const std::uintptr_t end = begin + info.SizeOfImage;
    const unsigned long long limit = __rdtsc() + 120 * start.stampsPerSecond;
    bool ended = false;
    while (!(ended = ThreadEndedIn(begin, end)) && __rdtsc() < limit) _mm_pause();
    Check("Freshcoat", "the main thread waits for the installer thread's end in its own code, without a system call",
          ended, "no thread of Freshcoat's ended within some 120 s");
    return ended;
}

void CheckFreshcoatPlatform(HMODULE freshcoat, bool installerEnded)
{
    const std::uint16_t word = ControlWord();
    const LONGLONG ended = Counter();
    if (!start.prepared) return;
    CheckMainThreadPrecision(word, installerEnded && freshcoat != nullptr);
    if (freshcoat == nullptr || !installerEnded) return;
    ProbeWineContextEdits();
    CheckTickCount(freshcoat, ended);
    CheckVersionAnswers(freshcoat);
    CheckTimerPeriod(freshcoat);
    CheckAffinity(freshcoat);
    CheckSleep();
}

} // namespace lane
