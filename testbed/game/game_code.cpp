// The game's machine code at the addresses the plug-ins patch: the frame
// limiter around its frame-time call and the affinity call through its
// import entry; the audio code (audio_routines.cpp) is laid from here too.
//
// As the game does, every routine calls with a stack that is 4-byte aligned
// and never 16-byte aligned, and expects EBX, ESI, EDI, EBP and ESP back as
// they were: it fills them with marks before each call and counts every
// call that did not keep them (CallerFaults).

#include "testbed/game/caller_code.h"
#include "testbed/game/image_internal.h"
#include "testbed/game/layer_services.h"

#include <xbyak/xbyak.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace standin_game {

const AudioCallSite kAudioCallSites[7] = {
    {0x4CE544, 0x61595C, "?getVersion@System@FMOD@@QAG?AW4FMOD_RESULT@@PAI@Z"},
    {0x4CE55B, 0x615956, "?setSoftwareChannels@System@FMOD@@QAG?AW4FMOD_RESULT@@H@Z"},
    {0x4CE57D, 0x615950, "?getDriverCaps@System@FMOD@@QAG?AW4FMOD_RESULT@@HPAIPAH1PAW4FMOD_SPEAKERMODE@@@Z"},
    {0x4CE5AB, 0x61594A, "?setDSPBufferSize@System@FMOD@@QAG?AW4FMOD_RESULT@@IH@Z"},
    {0x4CE5CA, 0x615944, "?setSpeakerMode@System@FMOD@@QAG?AW4FMOD_RESULT@@W4FMOD_SPEAKERMODE@@@Z"},
    {0x4CE5F6, 0x61593E,
     "?setSoftwareFormat@System@FMOD@@QAG?AW4FMOD_RESULT@@HW4FMOD_SOUND_FORMAT@@HHW4FMOD_DSP_RESAMPLER@@@Z"},
    {0x4CE62F, 0x615944, "?setSpeakerMode@System@FMOD@@QAG?AW4FMOD_RESULT@@W4FMOD_SPEAKERMODE@@@Z"},
};

namespace detail {

// The audio start-up routine with its sites and thunks, and the setter
// calls (audio_routines.cpp).
void LayAudioRoutines();

namespace {

constexpr std::uintptr_t kFrameTimeRoutine = 0x40D200;
constexpr std::uintptr_t kFrameLimiter = 0x40D220;
constexpr std::uintptr_t kFrameTimePush = kFrameTimeCall - 5;
constexpr std::uint32_t kLimiterRounds = 10000;
constexpr std::uintptr_t kAffinityRoutine = 0x6154A0;

// The routines' own cells (one game thread runs them at a time).
struct RoutineCells : CallerCells {
    std::uint32_t rounds = 0;
    std::uint32_t result = 0;
    std::uint32_t affinityRequest = 1;
};
RoutineCells cells;

std::mutex frameLock;
std::uint64_t frameStartUs = 0;
std::vector<std::uint32_t> frameTimeArguments;
// The stopped-clock guard: the clock reading of the frame's last query and
// how many queries in a row found it there.
std::uint64_t lastQueryUs = 0;
std::uint32_t stillQueries = 0;
std::uint32_t stalledQueries = 0;
std::atomic<std::uint32_t> queryStepUs{0};

// Microseconds on the stand-in's clock: the performance counter, or the
// tick count while the counter fails.
std::uint64_t NowMicroseconds()
{
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    if (QueryPerformanceFrequency(&frequency) && QueryPerformanceCounter(&counter) && frequency.QuadPart > 0) {
        const std::uint64_t count = static_cast<std::uint64_t>(counter.QuadPart);
        const std::uint64_t perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
        return count / perSecond * 1000000u + count % perSecond * 1000000u / perSecond;
    }
    return static_cast<std::uint64_t>(GetTickCount()) * 1000u;
}

// A simulated clock stands still while code polls this routine in a loop;
// the query step lets such a loop see time pass, and the guard ends a loop
// whose clock never moves (counted, so the test fails instead of hanging).
__attribute__((cdecl, force_align_arg_pointer)) std::uint32_t GameFrameTime(std::uint32_t argument)
{
    const std::uint32_t step = queryStepUs.load(std::memory_order_relaxed);
    if (step != 0) AdvanceSimulatedClock(step);
    std::uint64_t now = NowMicroseconds();
    bool stalled = false;
    {
        OwnRecords own;
        std::lock_guard<std::mutex> lock(frameLock);
        if (frameTimeArguments.size() < kKeptFrameTimeArguments) frameTimeArguments.push_back(argument);
        if (now != lastQueryUs) {
            lastQueryUs = now;
            stillQueries = 0;
        } else if (++stillQueries >= kStalledQueryLimit) {
            ++stalledQueries;
            stillQueries = 0;
            stalled = true;
        }
    }
    if (stalled) {
        AdvanceSimulatedClock(1000);
        now = NowMicroseconds();
    }
    std::lock_guard<std::mutex> lock(frameLock);
    if (now < frameStartUs) frameStartUs = now;   // the clock was set back
    const std::uint64_t elapsed = now - frameStartUs;
    return elapsed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(elapsed);
}

__attribute__((cdecl, force_align_arg_pointer)) void GameFrameRestart(std::uint32_t)
{
    RestartFrameClock();
}

void Check(bool laidRight, const char* what)
{
    if (!laidRight) {
        std::fprintf(stderr, "stand-in game: %s is not at its fixed address\n", what);
        std::abort();
    }
}

void PadTo(Xbyak::CodeGenerator& code, std::uintptr_t address)
{
    while (reinterpret_cast<std::uintptr_t>(code.getCurr()) < address) code.nop();
}

void LayFrameLimiter()
{
    using namespace Xbyak::util;
    {
        Xbyak::CodeGenerator routine(16, reinterpret_cast<void*>(kFrameTimeRoutine));
        routine.jmp(reinterpret_cast<const void*>(&GameFrameTime), Xbyak::CodeGenerator::T_NEAR);
    }

    Xbyak::CodeGenerator code(0x300, reinterpret_cast<void*>(kFrameLimiter));
    Xbyak::Label again;
    Xbyak::Label done;
    // Each call's one pushed argument puts ESP 12 bytes under a boundary.
    CallerPrologue(code, cells, 8);
    code.mov(code.dword[CellAddress(&cells.rounds)], kLimiterRounds);
    PadTo(code, kFrameTimePush);
    code.L(again);
    code.push(dword, kFrameTimerArgument);
    Check(reinterpret_cast<std::uintptr_t>(code.getCurr()) == kFrameTimeCall, "the frame-time call");
    code.call(reinterpret_cast<const void*>(kFrameTimeRoutine));
    code.add(esp, 4);
    code.cmp(eax, kDefaultFrameDurationUs);
    Check(code.getCurr() - 4 == reinterpret_cast<const std::uint8_t*>(kFrameDurationImmediate) &&
              *reinterpret_cast<const std::uint8_t*>(kFrameDurationImmediate - 1) == 0x3D,
          "the frame-duration immediate");
    code.mov(code.ptr[CellAddress(&cells.result)], eax);
    code.jae(done, Xbyak::CodeGenerator::T_NEAR);
    CallerCheck(code, cells);
    code.dec(code.dword[CellAddress(&cells.rounds)]);
    code.jz(done, Xbyak::CodeGenerator::T_NEAR);
    code.push(1);
    code.call(ptr[kSleepImportEntry]);
    CallerCheck(code, cells);
    code.jmp(again, Xbyak::CodeGenerator::T_NEAR);
    code.L(done);
    CallerCheck(code, cells);
    code.push(dword, kFrameTimerArgument);
    code.call(reinterpret_cast<const void*>(&GameFrameRestart));
    code.add(esp, 4);
    CallerCheck(code, cells);
    code.mov(eax, code.ptr[CellAddress(&cells.result)]);
    CallerEpilogue(code, cells);
}

void LayAffinityCall()
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(0x100, reinterpret_cast<void*>(kAffinityRoutine));
    // Two pushed arguments put ESP 12 bytes under a boundary at the call.
    CallerPrologue(code, cells, 4);
    // The requested mask comes from a cell (the game's build pushes 1, the
    // first processor alone), so a test can ask for any mask at this site.
    PadTo(code, kAffinityCall - 8);
    code.push(code.dword[CellAddress(&cells.affinityRequest)]);
    code.push(-1);   // GetCurrentProcess()'s pseudo handle
    Check(reinterpret_cast<std::uintptr_t>(code.getCurr()) == kAffinityCall, "the affinity call");
    code.call(ptr[kAffinityImportEntry]);
    code.mov(code.ptr[CellAddress(&cells.result)], eax);
    CallerCheck(code, cells);
    code.mov(eax, code.ptr[CellAddress(&cells.result)]);
    CallerEpilogue(code, cells);
}

} // namespace

void LayGameCode()
{
    LayFrameLimiter();
    LayAudioRoutines();
    LayAffinityCall();
    LayFrontEnd();
    LayPlayer();
    LayCamera();
    LayDecals();
}

void ResetGameState()
{
    {
        OwnRecords own;
        std::lock_guard<std::mutex> lock(frameLock);
        frameTimeArguments.clear();
        frameTimeArguments.shrink_to_fit();
        stalledQueries = 0;
    }
    queryStepUs.store(0);
    cells.faults = 0;
    RestartFrameClock();
    ResetFrontEnd();
    ResetPlayer();
    ResetCamera();
    ResetDecals();
}

} // namespace detail

std::uintptr_t FrameTimeRoutine()
{
    return detail::kFrameTimeRoutine;
}

std::uint32_t RunFrameLimiterStep()
{
    auto limiter = reinterpret_cast<std::uint32_t(__attribute__((cdecl)) *)()>(detail::kFrameLimiter);
    return limiter();
}

std::vector<std::uint32_t> FrameTimeArguments()
{
    std::lock_guard<std::mutex> lock(detail::frameLock);
    return detail::frameTimeArguments;
}

void RestartFrameClock()
{
    const std::uint64_t now = detail::NowMicroseconds();
    std::lock_guard<std::mutex> lock(detail::frameLock);
    detail::frameStartUs = now;
    detail::lastQueryUs = now;
    detail::stillQueries = 0;
}

void SetFrameTimeQueryStep(std::uint32_t microseconds)
{
    detail::queryStepUs.store(microseconds);
}

std::uint32_t StalledFrameTimeQueries()
{
    std::lock_guard<std::mutex> lock(detail::frameLock);
    return detail::stalledQueries;
}

std::uint32_t CallerFaults()
{
    return detail::cells.faults;
}

BOOL RunAffinityRequest(std::uint32_t requestedMask)
{
    detail::cells.affinityRequest = requestedMask;
    auto request = reinterpret_cast<BOOL(__attribute__((cdecl)) *)()>(detail::kAffinityRoutine);
    return request();
}

} // namespace standin_game
