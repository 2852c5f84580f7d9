// The game's FMOD code (game_audio.h): the audio start-up routine behind the
// seven E8 call sites, the import thunks they lead to, and the game's calls
// of the four setters whose repeats Freshcoat may skip.
//
// The start-up routine lives in free code space (kStartupCode). The game's
// sites lie 23 to 57 bytes apart, too close for the routine itself, so each
// site holds only its call and a jump back: the routine pushes a call's
// arguments and jumps to the site, the site calls its thunk and jumps back,
// and the routine checks what came back. The calls therefore leave through
// their exact sites and return to the byte after each E8, as in the game.
// Its cells are the game's data (kAudioData): the object, the driver id and
// the out-values FMOD writes through the pointers it is handed.
//
// The setter callers work the same way: a routine per setter pushes the
// object and the value word and jumps to the elision site or the other one,
// where `call dword ptr [entry]` (FF 15) returns to the address the game's
// build has. They keep every per-call value in their own frame (EBP is the
// frame pointer, as in the game's code, so a stack walk passes through
// them) and count faults with a locked increment, so any number of threads
// may call at once and a call made from inside FMOD is as good as any. A
// callee that loses EBP breaks that frame, as it would break the game's.
//
// Deviations from the game: the start-up routine runs one call at a time
// (a lock, as the game runs it once on its main thread); a setter whose
// DLL the image left out is not called (CallSetter answers 0xFFFFFFFF, and
// RunAudioStartup makes no call when an fmodex.dll entry is missing), where
// the game would not have started at all.

#include "testbed/game/caller_code.h"
#include "testbed/game/game_audio.h"
#include "testbed/game/image_internal.h"
#include "testbed/game/standin_fmod.h"

#include <xbyak/xbyak.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace standin_game {
namespace detail {
namespace {

// Free code space of the image, and the game's audio data.
constexpr std::uintptr_t kStartupCode = 0x4D0000;
constexpr std::size_t kStartupCodeSize = 0x400;
constexpr std::uintptr_t kSetterCode = 0x4D0400;
constexpr std::size_t kSetterCodeSize = 0x80;
constexpr std::uintptr_t kAudioData = 0x6D0000;

// A site's call and the jump back into its routine.
constexpr std::size_t kSiteSize = 16;

// Indexes of kAudioCallSites, which is in the order of the routine's calls.
enum StartupCall : unsigned {
    kGetVersion,
    kSetSoftwareChannels,
    kGetDriverCaps,
    kSetDspBufferSize,
    kSetSpeakerMode,
    kSetSoftwareFormat,
    kSetSpeakerModeRetry,
};

// The game's audio data. Build() zeroes the image, so every cell starts at 0.
struct AudioData : CallerCells {
    AudioCells game;
    // What the start-up routine passes besides the game's cells.
    std::int32_t softwareChannels;
    std::uint32_t callDspBufferSize;
    std::uint32_t dspBufferLength;
    std::int32_t dspBufferCount;
    std::int32_t sampleRate;
    std::int32_t format;
    std::int32_t outputChannels;
    std::int32_t maxInputChannels;
    std::int32_t resampler;
    std::uint32_t retrySpeakerMode;
    std::int32_t results[7];
    // The setter callers' faults, counted by any number of threads.
    std::uint32_t setterFaults;
};
static_assert(sizeof(AudioData) < kPageSize);

AudioData& Data()
{
    return *std::launder(reinterpret_cast<AudioData*>(kAudioData));
}

std::mutex startupLock;
// The import entries the routines call through, as laid by Build(): read
// by CallSetter, which allocates nothing.
std::uintptr_t startupEntries[7] = {};
std::uintptr_t setterEntries[4] = {};

bool EntryLaid(std::uintptr_t entry)
{
    return entry != 0 && *reinterpret_cast<const volatile std::uint32_t*>(entry) != 0;
}

struct SetterSites {
    const char* dll;              // as the layout spells it
    const char* method;           // decorated import name
    std::uintptr_t elisionReturn; // the game's call the elision keys on
    std::uintptr_t otherReturn;   // another call of the same setter
};
// `call dword ptr [entry]` is 6 bytes: each call lies 6 bytes before its
// return address.
const SetterSites kSetters[4] = {
    {"fmod_event.dll", "?setVolume@Event@FMOD@@QAG?AW4FMOD_RESULT@@M@Z", 0x4CE322, 0x4CE2E6},
    {"fmod_event.dll", "?setPitch@Event@FMOD@@QAG?AW4FMOD_RESULT@@M@Z", 0x4CE3BA, 0x4CE376},
    {"fmodex.dll", "?setPaused@Channel@FMOD@@QAG?AW4FMOD_RESULT@@_N@Z", 0x4C4CFE, 0x4C4D46},
    {"fmodex.dll", "?setVolume@Channel@FMOD@@QAG?AW4FMOD_RESULT@@M@Z", 0x4C3F6B, 0x4C3FA6},
};
constexpr std::size_t kIndirectCallSize = 6;

void Check(bool laidRight, const char* what)
{
    if (!laidRight) {
        std::fprintf(stderr, "stand-in game: %s is not laid as the game has it\n", what);
        std::abort();
    }
}

std::uintptr_t Here(const Xbyak::CodeGenerator& code)
{
    return reinterpret_cast<std::uintptr_t>(code.getCurr());
}

std::uint32_t Address(const void* cell)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(cell));
}

void LayThunks()
{
    using namespace Xbyak::util;
    for (unsigned i = 0; i < 7; ++i) {
        const AudioCallSite& site = kAudioCallSites[i];
        const std::uintptr_t entry = LayoutEntryAddress("fmodex.dll", site.method);
        Check(entry != 0, "an audio import entry");
        startupEntries[i] = entry;
        Xbyak::CodeGenerator thunk(6, reinterpret_cast<void*>(site.thunk));
        thunk.jmp(ptr[entry]);
    }
}

// A site: the game's 5-byte call of its thunk, then the jump back.
void LayStartupSite(const AudioCallSite& site, std::uintptr_t back)
{
    Xbyak::CodeGenerator code(kSiteSize, reinterpret_cast<void*>(site.site));
    code.call(reinterpret_cast<const void*>(site.thunk));
    Check(Here(code) == site.site + 5, "an audio start-up call");
    code.jmp(reinterpret_cast<const void*>(back), Xbyak::CodeGenerator::T_NEAR);
}

void LayStartupRoutine(AudioData& data)
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(kStartupCodeSize, reinterpret_cast<void*>(kStartupCode));
    std::uintptr_t backs[7] = {};
    // ESP is 16-byte aligned between calls; each call pads it so that, with
    // its arguments pushed, ESP is 12 more than a multiple of 16 at the E8.
    CallerPrologue(code, data, 0);
    const auto call = [&](StartupCall which, unsigned count, auto push) {
        const unsigned pad = (4u - 4u * count) & 15u;
        if (pad != 0) code.sub(esp, pad);
        push();
        code.jmp(reinterpret_cast<const void*>(kAudioCallSites[which].site), Xbyak::CodeGenerator::T_NEAR);
        backs[which] = Here(code);
        if (pad != 0) code.add(esp, pad);
        code.mov(code.ptr[CellAddress(&data.results[which])], eax);
        CallerCheck(code, data);
    };
    const auto system = [&] { code.push(code.dword[CellAddress(&data.game.system)]); };
    const auto cell = [&](const void* field) { code.push(code.dword[CellAddress(field)]); };

    call(kGetVersion, 2, [&] {
        code.push(Address(&data.game.version));
        system();
    });
    call(kSetSoftwareChannels, 2, [&] {
        cell(&data.softwareChannels);
        system();
    });
    call(kGetDriverCaps, 6, [&] {
        code.push(Address(&data.game.speakerMode));
        code.push(Address(&data.game.maxFrequency));
        code.push(Address(&data.game.minFrequency));
        code.push(Address(&data.game.caps));
        cell(&data.game.driverId);
        system();
    });
    Xbyak::Label noDspBuffer;
    code.cmp(code.dword[CellAddress(&data.callDspBufferSize)], 0);
    code.je(noDspBuffer, Xbyak::CodeGenerator::T_NEAR);
    call(kSetDspBufferSize, 3, [&] {
        cell(&data.dspBufferCount);
        cell(&data.dspBufferLength);
        system();
    });
    code.L(noDspBuffer);
    // The variable as it is now: getDriverCaps may have written it.
    call(kSetSpeakerMode, 2, [&] {
        cell(&data.game.speakerMode);
        system();
    });
    call(kSetSoftwareFormat, 6, [&] {
        cell(&data.resampler);
        cell(&data.maxInputChannels);
        cell(&data.outputChannels);
        cell(&data.format);
        cell(&data.sampleRate);
        system();
    });
    Xbyak::Label noRetry;
    code.cmp(code.dword[CellAddress(&data.retrySpeakerMode)], 0);
    code.je(noRetry, Xbyak::CodeGenerator::T_NEAR);
    call(kSetSpeakerModeRetry, 2, [&] {
        cell(&data.game.speakerMode);
        system();
    });
    code.L(noRetry);
    CallerEpilogue(code, data);

    for (unsigned i = 0; i < 7; ++i) LayStartupSite(kAudioCallSites[i], backs[i]);
}

// A setter's call at a site of the game: `call dword ptr [entry]`, then the
// jump back into its routine.
void LaySetterSite(std::uintptr_t returnAddress, std::uintptr_t entry, std::uintptr_t back)
{
    using namespace Xbyak::util;
    const std::uintptr_t site = returnAddress - kIndirectCallSize;
    Xbyak::CodeGenerator code(kSiteSize, reinterpret_cast<void*>(site));
    code.call(ptr[entry]);
    Check(Here(code) == returnAddress, "a setter call");
    code.jmp(reinterpret_cast<const void*>(back), Xbyak::CodeGenerator::T_NEAR);
}

// cdecl (object, value word, from the elision site) -> EAX of the setter.
void LaySetterCaller(const SetterSites& setter, std::uintptr_t entry, std::uintptr_t at, AudioData& data)
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(kSetterCodeSize, reinterpret_cast<void*>(at));
    Xbyak::Label other;
    Xbyak::Label fault;
    Xbyak::Label kept;
    FramedPrologue(code);
    // [ebp-16]: where ESP must be once the setter removed its arguments.
    code.sub(esp, 4);
    code.and_(esp, -16);
    code.sub(esp, 12);   // two words pushed: ESP 12 more than a multiple of 16 at the call
    code.mov(code.ptr[ebp - 16], esp);
    code.push(code.dword[ebp + 12]);   // the value word, as given
    code.push(code.dword[ebp + 8]);    // the object
    code.mov(ebx, kCallerMarks.ebx);
    code.mov(esi, kCallerMarks.esi);
    code.mov(edi, kCallerMarks.edi);
    code.cmp(code.dword[ebp + 16], 0);
    code.je(other, Xbyak::CodeGenerator::T_NEAR);
    code.jmp(reinterpret_cast<const void*>(setter.elisionReturn - kIndirectCallSize), Xbyak::CodeGenerator::T_NEAR);
    code.L(other);
    code.jmp(reinterpret_cast<const void*>(setter.otherReturn - kIndirectCallSize), Xbyak::CodeGenerator::T_NEAR);
    const std::uintptr_t back = Here(code);
    code.cmp(ebx, kCallerMarks.ebx);
    code.jne(fault);
    code.cmp(esi, kCallerMarks.esi);
    code.jne(fault);
    code.cmp(edi, kCallerMarks.edi);
    code.jne(fault);
    code.cmp(esp, code.ptr[ebp - 16]);
    code.je(kept);
    code.L(fault);
    code.lock();
    code.inc(code.dword[CellAddress(&data.setterFaults)]);
    code.L(kept);
    FramedEpilogue(code);

    LaySetterSite(setter.elisionReturn, entry, back);
    LaySetterSite(setter.otherReturn, entry, back);
}

std::uintptr_t SetterCaller(AudioSetter setter)
{
    return kSetterCode + static_cast<unsigned>(setter) * kSetterCodeSize;
}

} // namespace

void LayAudioRoutines()
{
    AudioData& data = Data();
    LayThunks();
    LayStartupRoutine(data);
    for (unsigned i = 0; i < 4; ++i) {
        setterEntries[i] = LayoutEntryAddress(kSetters[i].dll, kSetters[i].method);
        Check(setterEntries[i] != 0, "a setter's import entry");
        LaySetterCaller(kSetters[i], setterEntries[i], SetterCaller(static_cast<AudioSetter>(i)), data);
    }
}

} // namespace detail

AudioStartupOutcome RunAudioStartup(const AudioStartupOptions& options)
{
    using detail::Data;
    std::lock_guard<std::mutex> lock(detail::startupLock);
    AudioStartupOutcome outcome{};
    for (std::int32_t& result : outcome.results) result = -1;
    for (const std::uintptr_t entry : detail::startupEntries)
        if (!detail::EntryLaid(entry)) return outcome;
    detail::AudioData& data = Data();
    data.game = AudioCells{};
    data.game.speakerMode = -1;
    data.game.system = options.system != 0
                           ? options.system
                           : static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(standin_fmod::DefaultSystem()));
    data.game.driverId = options.driverId;
    data.softwareChannels = options.softwareChannels;
    data.callDspBufferSize = options.callDspBufferSize ? 1 : 0;
    data.dspBufferLength = options.dspBufferLength;
    data.dspBufferCount = options.dspBufferCount;
    data.sampleRate = options.sampleRate;
    data.format = options.format;
    data.outputChannels = options.outputChannels;
    data.maxInputChannels = options.maxInputChannels;
    data.resampler = options.resampler;
    data.retrySpeakerMode = options.retrySpeakerMode ? 1 : 0;
    for (std::int32_t& result : data.results) result = -1;

    auto routine = reinterpret_cast<void(__attribute__((cdecl)) *)()>(detail::kStartupCode);
    routine();

    outcome.cells = data.game;
    for (unsigned i = 0; i < 7; ++i) outcome.results[i] = data.results[i];
    return outcome;
}

std::uintptr_t ElisionReturnAddress(AudioSetter setter)
{
    return detail::kSetters[static_cast<unsigned>(setter)].elisionReturn;
}

std::uintptr_t OtherReturnAddress(AudioSetter setter)
{
    return detail::kSetters[static_cast<unsigned>(setter)].otherReturn;
}

std::uint32_t CallSetter(AudioSetter setter, const void* object, std::uint32_t value, bool fromElisionSite)
{
    if (!detail::EntryLaid(detail::setterEntries[static_cast<unsigned>(setter)])) return 0xFFFFFFFFu;
    auto caller = reinterpret_cast<std::uint32_t(__attribute__((cdecl)) *)(const void*, std::uint32_t, std::uint32_t)>(
        detail::SetterCaller(setter));
    return caller(object, value, fromElisionSite ? 1u : 0u);
}

std::uint32_t AudioCallerFaults()
{
    const detail::AudioData& data = detail::Data();
    return data.faults + __atomic_load_n(&data.setterFaults, __ATOMIC_RELAXED);
}

} // namespace standin_game
