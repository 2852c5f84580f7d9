// The game's machine code at the addresses the plug-ins patch: the frame
// limiter around its frame-time call, the audio start-up call sites with
// their import thunks, and the affinity call through its import entry.
//
// Every routine keeps the stack 16-byte aligned at its calls, as the code
// it calls (test-bed builds of the modules and the stand-in layer) assumes.

#include "testbed/game/image_internal.h"

#include <xbyak/xbyak.h>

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
namespace {

constexpr std::uintptr_t kFrameTimeRoutine = 0x40D200;
constexpr std::uintptr_t kFrameLimiter = 0x40D280;
constexpr std::uintptr_t kFrameTimePush = kFrameTimeCall - 5;
constexpr std::uint32_t kLimiterRounds = 10000;
constexpr std::uintptr_t kAffinityRoutine = 0x6154F2;

std::mutex frameLock;
std::uint64_t frameStartUs = 0;
std::vector<std::uint32_t> frameTimeArguments;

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

__attribute__((cdecl, force_align_arg_pointer)) std::uint32_t GameFrameTime(std::uint32_t argument)
{
    const std::uint64_t now = NowMicroseconds();
    std::lock_guard<std::mutex> lock(frameLock);
    frameTimeArguments.push_back(argument);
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

    Xbyak::CodeGenerator code(0x80, reinterpret_cast<void*>(kFrameLimiter));
    Xbyak::Label again;
    Xbyak::Label done;
    code.push(esi);
    code.sub(esp, 4);
    code.mov(esi, kLimiterRounds);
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
    code.jae(done, Xbyak::CodeGenerator::T_NEAR);
    code.dec(esi);
    code.jz(done, Xbyak::CodeGenerator::T_NEAR);
    code.push(1);
    code.call(ptr[kSleepImportEntry]);
    code.jmp(again, Xbyak::CodeGenerator::T_NEAR);
    code.L(done);
    code.mov(esi, eax);
    code.push(dword, kFrameTimerArgument);
    code.call(reinterpret_cast<const void*>(&GameFrameRestart));
    code.add(esp, 4);
    code.mov(eax, esi);
    code.add(esp, 4);
    code.pop(esi);
    code.ret();
}

void LayAudioCallSites()
{
    using namespace Xbyak::util;
    for (const AudioCallSite& site : kAudioCallSites) {
        const std::uintptr_t entry = LayoutEntryAddress("fmodex.dll", site.method);
        Check(entry != 0, "an audio import entry");
        Xbyak::CodeGenerator thunk(6, reinterpret_cast<void*>(site.thunk));
        thunk.jmp(ptr[entry]);
        Xbyak::CodeGenerator call(5, reinterpret_cast<void*>(site.site));
        call.call(reinterpret_cast<const void*>(site.thunk));
    }
}

void LayAffinityCall()
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(0x20, reinterpret_cast<void*>(kAffinityRoutine));
    code.sub(esp, 4);
    code.push(1);    // the first processor alone
    code.push(-1);   // GetCurrentProcess()'s pseudo handle
    Check(reinterpret_cast<std::uintptr_t>(code.getCurr()) == kAffinityCall, "the affinity call");
    code.call(ptr[kAffinityImportEntry]);
    code.add(esp, 4);
    code.ret();
}

} // namespace

void LayGameCode()
{
    LayFrameLimiter();
    LayAudioCallSites();
    LayAffinityCall();
    LayFrontEnd();
    LayPlayer();
    LayCamera();
    LayDecals();
}

void ResetGameState()
{
    {
        std::lock_guard<std::mutex> lock(frameLock);
        frameTimeArguments.clear();
    }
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
}

BOOL RunAffinityRequest()
{
    auto request = reinterpret_cast<BOOL(__attribute__((cdecl)) *)()>(detail::kAffinityRoutine);
    return request();
}

} // namespace standin_game
