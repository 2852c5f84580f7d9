// The game's start-up, window and exception-filter code (game_startup.h).
//
// The entry routine is what a thread of the game starts in: it aligns the
// stack, clears EBP so that the frame chain ends with it, and calls the
// start-up step routine with a block the caller built on its own stack.
// The step routine calls the routine the block names; that routine pushes
// the block's arguments, calls through its import entry and stores EAX back
// into the block. Nothing of a call lives outside its frames and its block,
// so any number of threads may run them at once.
//
// The stack is laid out statically: the entry routine leaves ESP on a
// 16-byte boundary, so each routine knows at generation time how far ESP
// lies below its frame pointer at the import call (`K` below) and pads so
// that ESP is 12 more than a multiple of 16 with the arguments pushed.

#include "testbed/game/caller_code.h"
#include "testbed/game/game_startup.h"
#include "testbed/game/image_internal.h"
#include "testbed/game/register_marks.h"

#include <xbyak/xbyak.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>

namespace standin_game {
namespace detail {
namespace {

constexpr std::uintptr_t kEntryRoutine = 0x4E0000;
constexpr std::uintptr_t kStepRoutine = 0x4E0040;
constexpr std::uintptr_t kCallRoutines = 0x4E0100;
constexpr std::size_t kCallRoutineSize = 0x100;
constexpr std::uintptr_t kFilterRoutine = 0x4E0C00;
constexpr std::uintptr_t kStartupData = 0x6E0000;

// The call routines, in address order.
enum Routine : unsigned {
    kOpenA, kOpenW, kRead, kClose, kLoadA, kLoadW, kWindowA, kWindowW, kFilterRegister, kFilterRestore,
    kRoutineCount
};
struct RoutineSpec {
    const char* dll;
    const char* function;
    unsigned arguments;
};
const RoutineSpec kRoutines[kRoutineCount] = {
    {"KERNEL32.dll", "CreateFileA", 7},   {"KERNEL32.dll", "CreateFileW", 7},
    {"KERNEL32.dll", "ReadFile", 5},      {"KERNEL32.dll", "CloseHandle", 1},
    {"KERNEL32.dll", "LoadLibraryA", 1},  {"KERNEL32.dll", "LoadLibraryW", 1},
    {"USER32.dll", "CreateWindowExA", 12}, {"USER32.dll", "CreateWindowExW", 12},
    {"KERNEL32.dll", "SetUnhandledExceptionFilter", 1},
    {"KERNEL32.dll", "SetUnhandledExceptionFilter", 1},
};

// What the entry routine hands down: the routine to call, its arguments
// (first argument first), and what comes back.
struct StepBlock {
    std::uint32_t routine = 0;
    std::uint32_t arguments[12] = {};
    std::uint32_t result = 0;
    std::uint32_t count = 0;   // ReadFile's byte count
};
constexpr std::uint32_t kArgumentsOffset = 4;
constexpr std::uint32_t kResultOffset = 52;
static_assert(offsetof(StepBlock, arguments) == kArgumentsOffset);
static_assert(offsetof(StepBlock, result) == kResultOffset);

// The game's data cells.
struct StartupData {
    std::uint32_t faults;
    std::uint32_t keptFilter;
};
static_assert(sizeof(StartupData) < kPageSize);

StartupData& Data()
{
    return *std::launder(reinterpret_cast<StartupData*>(kStartupData));
}

// Laid by LayGameStartup, read by the calls.
std::uintptr_t entries[kRoutineCount] = {};
std::uint32_t importReturns[kRoutineCount] = {};
std::uint32_t stepReturn = 0;
std::uint32_t entryReturn = 0;

std::mutex filterLock;
std::vector<const EXCEPTION_POINTERS*> filterCalls;
constexpr std::size_t kKeptFilterCalls = 10'000;
std::atomic<LONG> filterAnswer{EXCEPTION_EXECUTE_HANDLER};

std::uintptr_t Here(const Xbyak::CodeGenerator& code)
{
    return reinterpret_cast<std::uintptr_t>(code.getCurr());
}

std::uint32_t Offset(std::uintptr_t address)
{
    return static_cast<std::uint32_t>(address - kImageBase);
}

void Check(bool fits, const char* what)
{
    if (!fits) {
        std::fprintf(stderr, "stand-in game: %s does not fit its place\n", what);
        std::abort();
    }
}

// cdecl (block): ESP on a 16-byte boundary, EBP 0, then the step routine.
void LayEntryRoutine()
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(kStepRoutine - kEntryRoutine, reinterpret_cast<void*>(kEntryRoutine));
    code.push(ebp);
    code.push(ebx);
    code.push(esi);
    code.push(edi);
    code.mov(eax, code.ptr[esp + 20]);
    code.mov(esi, esp);   // the step routine keeps ESI
    code.and_(esp, -16);
    code.xor_(ebp, ebp);  // the chain's end: the step routine saves this link
    code.push(eax);
    code.call(reinterpret_cast<const void*>(kStepRoutine));
    entryReturn = Offset(Here(code));
    code.mov(esp, esi);
    code.pop(edi);
    code.pop(esi);
    code.pop(ebx);
    code.pop(ebp);
    code.ret();
}

// cdecl (block): calls the routine the block names with the block.
void LayStepRoutine()
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(kCallRoutines - kStepRoutine, reinterpret_cast<void*>(kStepRoutine));
    FramedPrologue(code);
    code.mov(eax, code.ptr[ebp + 8]);
    code.push(eax);
    code.call(code.ptr[eax]);
    stepReturn = Offset(Here(code));
    FramedEpilogue(code);
}

// cdecl (block): the import call with the block's arguments. On entry ESP
// is on a 16-byte boundary (entry routine: boundary, block pushed, call;
// step routine: four pushes, block pushed, call), so after the frame and
// the self slot it is 12 more than a multiple of 16.
void LayCallRoutine(Routine which)
{
    using namespace Xbyak::util;
    const RoutineSpec& spec = kRoutines[which];
    const std::uintptr_t at = kCallRoutines + which * kCallRoutineSize;
    Xbyak::CodeGenerator code(kCallRoutineSize, reinterpret_cast<void*>(at));
    Xbyak::Label fault;
    Xbyak::Label trustFrame;
    Xbyak::Label kept;
    const std::uint32_t pad = (0u - 4u * spec.arguments) & 15u;
    const std::uint32_t below = 16 + pad;   // EBP - ESP at the call, arguments removed

    FramedPrologue(code);
    code.push(ebp);   // [ebp-16]: the frame's own address, to tell which register a callee lost
    // Zeros, so no stale word below the self slot can pass for it.
    for (std::uint32_t i = 0; i < pad; i += 4) code.push(code.dword, 0);
    code.mov(eax, code.ptr[ebp + 8]);
    for (unsigned i = spec.arguments; i-- > 0;)
        code.push(code.dword[eax + kArgumentsOffset + 4 * i]);
    code.mov(ebx, kCallerMarks.ebx);
    code.mov(esi, kCallerMarks.esi);
    code.mov(edi, kCallerMarks.edi);
    code.call(code.ptr[entries[which]]);
    importReturns[which] = Offset(Here(code));

    code.cmp(ebx, kCallerMarks.ebx);
    code.jne(fault);
    code.cmp(esi, kCallerMarks.esi);
    code.jne(fault);
    code.cmp(edi, kCallerMarks.edi);
    code.jne(fault);
    code.lea(ecx, code.ptr[esp + below]);
    code.cmp(ecx, ebp);
    code.je(kept, Xbyak::CodeGenerator::T_NEAR);
    code.L(fault);
    code.lock();
    code.inc(code.dword[kStartupData + offsetof(StartupData, faults)]);
    // Whichever of ESP and EBP still finds the self slot is right.
    code.lea(ecx, code.ptr[esp + below]);
    code.cmp(code.ptr[ecx - 16], ecx);
    code.jne(trustFrame);
    code.mov(ebp, ecx);
    code.jmp(kept);
    code.L(trustFrame);
    code.lea(esp, code.ptr[ebp - below]);
    code.L(kept);
    code.mov(ecx, code.ptr[ebp + 8]);
    code.mov(code.ptr[ecx + kResultOffset], eax);
    FramedEpilogue(code);
    Check(Here(code) <= at + kCallRoutineSize, spec.function);
}

__attribute__((stdcall, force_align_arg_pointer)) LONG GameFilterBody(EXCEPTION_POINTERS* pointers)
{
    {
        std::lock_guard<std::mutex> hold(filterLock);
        if (filterCalls.size() < kKeptFilterCalls) filterCalls.push_back(pointers);
    }
    return filterAnswer.load();
}

// stdcall (pointers), with a frame as the game's code has.
void LayFilterAndCrashSite()
{
    using namespace Xbyak::util;
    {
        Xbyak::CodeGenerator code(kCrashAddress - kFilterRoutine, reinterpret_cast<void*>(kFilterRoutine));
        code.push(ebp);
        code.mov(ebp, esp);
        code.push(code.dword[ebp + 8]);
        code.call(reinterpret_cast<const void*>(&GameFilterBody));
        code.pop(ebp);
        code.ret(4);
    }
    Xbyak::CodeGenerator code(16, reinterpret_cast<void*>(kCrashAddress));
    code.mov(code.dword[0x10], eax);   // a write into the unmapped first page
    code.ret();
}

std::uint32_t Word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

bool EntryLaid(Routine which)
{
    return entries[which] != 0 && *reinterpret_cast<const volatile std::uint32_t*>(entries[which]) != 0;
}

// Runs `which` through the game's code; false when the image left its
// entry out (the call is not made then).
bool Call(Routine which, StepBlock& block)
{
    if (!EntryLaid(which)) return false;
    block.routine = static_cast<std::uint32_t>(kCallRoutines + which * kCallRoutineSize);
    auto entry = reinterpret_cast<void(__attribute__((cdecl)) *)(StepBlock*)>(kEntryRoutine);
    entry(&block);
    return true;
}

// Generalised UTF-8 to 16-bit text: encoded surrogates stay single units;
// a byte that starts no valid sequence gives U+FFFD.
std::u16string Widen(const std::string& text)
{
    std::u16string wide;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        unsigned length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2 : (byte >> 4) == 14 ? 3 : (byte >> 3) == 30 ? 4 : 0;
        std::uint32_t point = length == 1 ? byte : length == 2 ? (byte & 0x1F) : length == 3 ? (byte & 0x0F) : (byte & 0x07);
        bool valid = length != 0 && i + length <= text.size();
        for (unsigned k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            point = (point << 6) | (next & 0x3F);
        }
        if (!valid) {
            wide.push_back(u'\xFFFD');
            ++i;
            continue;
        }
        i += length;
        if (point >= 0x10000) {
            point -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(point));
        }
    }
    return wide;
}

void WriteFileOf(const std::string& path, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
}

} // namespace

void LayGameStartup()
{
    for (unsigned i = 0; i < kRoutineCount; ++i) {
        entries[i] = LayoutEntryAddress(kRoutines[i].dll, kRoutines[i].function);
        Check(entries[i] != 0, kRoutines[i].function);
    }
    LayEntryRoutine();
    LayStepRoutine();
    for (unsigned i = 0; i < kRoutineCount; ++i) LayCallRoutine(static_cast<Routine>(i));
    LayFilterAndCrashSite();
    Data() = StartupData{};
    std::lock_guard<std::mutex> hold(filterLock);
    filterCalls.clear();
    filterAnswer = EXCEPTION_EXECUTE_HANDLER;
}

} // namespace detail

namespace {

detail::Routine RoutineOf(StartupCall call)
{
    switch (call) {
    case StartupCall::OpenA: return detail::kOpenA;
    case StartupCall::OpenW: return detail::kOpenW;
    case StartupCall::Read: return detail::kRead;
    case StartupCall::Close: return detail::kClose;
    case StartupCall::LoadA: return detail::kLoadA;
    case StartupCall::LoadW: return detail::kLoadW;
    }
    return detail::kOpenA;
}

std::vector<std::uint32_t> FramesOf(detail::Routine which)
{
    return {detail::importReturns[which], detail::stepReturn, detail::entryReturn};
}

} // namespace

StartupOutcome RunGameStartup(const std::vector<StartupStep>& steps)
{
    using detail::Word;
    StartupOutcome outcome;
    std::uint32_t handle = Word(INVALID_HANDLE_VALUE);
    for (const StartupStep& step : steps) {
        detail::StepBlock block;
        const bool wide = step.call == StartupCall::OpenW || step.call == StartupCall::LoadW;
        const std::string narrow = step.text;
        const std::u16string widened = wide ? detail::Widen(step.text) : std::u16string();
        const std::uint32_t name = step.nullText ? 0u : wide ? Word(widened.c_str()) : Word(narrow.c_str());
        std::vector<std::uint8_t> buffer;
        switch (step.call) {
        case StartupCall::OpenA:
        case StartupCall::OpenW: {
            const std::uint32_t arguments[7] = {name, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, 0};
            std::copy(std::begin(arguments), std::end(arguments), block.arguments);
            if (detail::Call(RoutineOf(step.call), block)) {
                ++outcome.opens;
                handle = block.result;
            }
            break;
        }
        case StartupCall::Read: {
            buffer.resize(step.bytes == 0 ? 1 : step.bytes);
            const std::uint32_t arguments[5] = {handle, Word(buffer.data()), step.bytes,
                                                step.noByteCount ? 0u : Word(&block.count), 0};
            std::copy(std::begin(arguments), std::end(arguments), block.arguments);
            if (detail::Call(detail::kRead, block)) {
                ++outcome.reads;
                if (block.result != 0 && !step.noByteCount) outcome.bytesRead += block.count;
            }
            break;
        }
        case StartupCall::Close:
            block.arguments[0] = handle;
            detail::Call(detail::kClose, block);
            break;
        case StartupCall::LoadA:
        case StartupCall::LoadW:
            block.arguments[0] = name;
            if (detail::Call(RoutineOf(step.call), block)) ++outcome.loads;
            break;
        }
    }
    return outcome;
}

std::vector<StartupStep> StandardStartup(const std::string& dataDirectory)
{
    struct DataFile {
        const char* folder;
        const char* name;
        std::size_t size;
        bool wide;
        std::vector<std::uint32_t> reads;
    };
    const DataFile files[] = {
        {"shaders", "Water.fxo", 1024, false, {1024}},
        {"shaders", "x.fxo", 512, false, {512}},
        {"text", "GAME.GXT", 4096, false, {2048, 2048}},
        {"models", "gmodelspc.tex", 8192, true, {8192}},
        {"data", "handling.cfg", 300, false, {300}},
    };
    std::vector<StartupStep> steps = {
        {StartupCall::LoadA, "user32.dll"},
        {StartupCall::LoadW, "C:\\Windows\\System32\\D3D9.DLL"},
        {StartupCall::LoadA, "d3d9x.dll"},
    };
    for (const char* folder : {"shaders", "text", "models", "data"})
        std::filesystem::create_directories(dataDirectory + "/" + folder);
    for (const DataFile& file : files) {
        const std::string path = dataDirectory + "/" + file.folder + "/" + file.name;
        detail::WriteFileOf(path, file.size);
        steps.push_back({file.wide ? StartupCall::OpenW : StartupCall::OpenA, path});
        for (const std::uint32_t bytes : file.reads) steps.push_back({StartupCall::Read, "", bytes});
        steps.push_back({StartupCall::Close, ""});
    }
    steps.push_back({StartupCall::OpenW, dataDirectory + "/data/missing.dat"});
    return steps;
}

std::uint32_t StartupCallReturnOffset(StartupCall call)
{
    return detail::importReturns[RoutineOf(call)];
}

std::vector<std::uint32_t> StartupCallFrames(StartupCall call)
{
    return FramesOf(RoutineOf(call));
}

HWND CreateMainWindow(bool wide, const char* classNameOrAtom, const char* title)
{
    using detail::Word;
    const bool classIsText = reinterpret_cast<std::uintptr_t>(classNameOrAtom) >= 0x10000;
    const std::u16string wideClass = wide && classIsText ? detail::Widen(classNameOrAtom) : std::u16string();
    const std::u16string wideTitle = wide && title != nullptr ? detail::Widen(title) : std::u16string();
    const std::uint32_t className = wide && classIsText ? Word(wideClass.c_str()) : Word(classNameOrAtom);
    const std::uint32_t windowName = title == nullptr ? 0u : wide ? Word(wideTitle.c_str()) : Word(title);
    detail::StepBlock block;
    const std::uint32_t arguments[12] = {0, className, windowName, WS_OVERLAPPEDWINDOW,
                                         static_cast<std::uint32_t>(CW_USEDEFAULT),
                                         static_cast<std::uint32_t>(CW_USEDEFAULT), 800, 600, 0, 0,
                                         static_cast<std::uint32_t>(kImageBase), 0};
    std::copy(std::begin(arguments), std::end(arguments), block.arguments);
    if (!detail::Call(wide ? detail::kWindowW : detail::kWindowA, block)) return nullptr;
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(block.result));
}

std::uint32_t MainWindowCallReturnOffset(bool wide)
{
    return detail::importReturns[wide ? detail::kWindowW : detail::kWindowA];
}

std::vector<std::uint32_t> MainWindowCallFrames(bool wide)
{
    return FramesOf(wide ? detail::kWindowW : detail::kWindowA);
}

void RegisterGameExceptionFilter()
{
    detail::StepBlock block;
    block.arguments[0] = static_cast<std::uint32_t>(detail::kFilterRoutine);
    if (detail::Call(detail::kFilterRegister, block)) detail::Data().keptFilter = block.result;
}

void RestorePreviousExceptionFilter()
{
    detail::StepBlock block;
    block.arguments[0] = detail::Data().keptFilter;
    detail::Call(detail::kFilterRestore, block);
}

LPTOP_LEVEL_EXCEPTION_FILTER GameExceptionFilter()
{
    return reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(detail::kFilterRoutine);
}

LPTOP_LEVEL_EXCEPTION_FILTER FilterTheGameGotBack()
{
    return reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(static_cast<std::uintptr_t>(detail::Data().keptFilter));
}

std::vector<const EXCEPTION_POINTERS*> GameFilterCalls()
{
    std::lock_guard<std::mutex> hold(detail::filterLock);
    return detail::filterCalls;
}

void SetGameFilterAnswer(LONG answer)
{
    detail::filterAnswer = answer;
}

std::uint32_t StartupCallerFaults()
{
    return __atomic_load_n(&detail::Data().faults, __ATOMIC_RELAXED);
}

} // namespace standin_game
