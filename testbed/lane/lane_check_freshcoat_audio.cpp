// Freshcoat's audio hooks in the game-shaped host, on the lane's own
// fmodex.dll and fmod_event.dll (lane_fmod_stub.h: they record every call
// and report a driver without capabilities and a mono control panel). The
// game's code laid in the host (audio_routines.cpp) makes the calls: its
// start-up routine through the seven E8 sites, and its setter calls
// through the import entries from their fixed return addresses. What
// reached the DLLs is read from their records.

#include "host/freshcoat.h"
#include "testbed/game/game_audio.h"
#include "testbed/game/image_layout_table.h"
#include "testbed/game/standin_fmod.h"
#include "testbed/game/standin_game.h"
#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_fmod_stub.h"
#include "testbed/lane/lane_freshcoat.h"
#include "testbed/lane/lane_plugins.h"
#include "testbed/lane/lane_report.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

// The game's routines call FMOD on the System object the test bed's FMOD
// hands out when a test names none; the lane names its own, a token the
// stub DLLs never dereference.
namespace standin_fmod {
void* DefaultSystem()
{
    static std::uint32_t system[4];
    return system;
}
} // namespace standin_fmod

namespace lane {
namespace {

namespace layout = standin_game::layout;
using standin_game::AudioSetter;

constexpr std::uint32_t kHalf = 0x3F000000;   // 0.5f

struct Call {
    std::string method;                  // "Class::method", from the decorated name
    std::vector<std::uint32_t> words;    // object first
};

// "?setVolume@Event@FMOD@@..." -> "Event::setVolume"
std::string MethodOf(const char* decorated)
{
    const std::string name = decorated ? decorated : "";
    const std::size_t at = name.find('@');
    const std::size_t next = at == std::string::npos ? at : name.find('@', at + 1);
    if (name.empty() || name[0] != '?' || next == std::string::npos) return name;
    return name.substr(at + 1, next - at - 1) + "::" + name.substr(1, at - 1);
}

std::string Describe(const std::vector<Call>& calls)
{
    std::string text;
    for (const Call& call : calls) {
        text += (text.empty() ? "" : ", ") + call.method + "(";
        for (std::size_t i = 0; i < call.words.size(); ++i) text += (i ? " " : "") + Hex(call.words[i]);
        text += ")";
    }
    return text.empty() ? "none" : text;
}

// One of the lane's FMOD DLLs, as the host's loader bound it.
struct FmodDll {
    const char* name;
    LaneFmodRecordsFunction records = nullptr;

    std::uint32_t Count() const { return records ? records(nullptr) : 0; }
    // The calls answered from `mark` on (as far as they were kept).
    std::vector<Call> Since(std::uint32_t mark) const
    {
        std::vector<Call> calls;
        const LaneFmodRecord* kept = nullptr;
        const std::uint32_t count = records ? records(&kept) : 0;
        for (std::uint32_t i = mark; i < count && i < kLaneFmodKeptRecords; ++i) {
            const std::uint32_t most = kLaneFmodMaxArguments;
            const std::uint32_t words = kept[i].count < most ? kept[i].count : most;
            calls.push_back({MethodOf(kept[i].name), std::vector<std::uint32_t>(kept[i].arguments, kept[i].arguments + words)});
        }
        if (count - mark > calls.size()) calls.push_back({"(more calls than were kept)", {}});
        return calls;
    }
};

FmodDll Open(const char* name)
{
    FmodDll dll{name};
    if (HMODULE module = GetModuleHandleA(name))
        dll.records = reinterpret_cast<LaneFmodRecordsFunction>(
            reinterpret_cast<void*>(GetProcAddress(module, LANE_FMOD_RECORDS_EXPORT)));
    return dll;
}

std::uint32_t Word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

bool InModule(HMODULE module, std::uint32_t address)
{
    return module != nullptr && address != 0 && ModuleAt(address) == module;
}

// The seven rewritten calls, and the 24 import entries of the two DLLs.
void CheckAudioHooksPlaced(HMODULE freshcoat)
{
    std::string sites;
    bool allIn = true;
    std::uint32_t speakerModeTargets[2] = {};
    for (const auto& row : host::freshcoat::kAudioStartupCalls) {
        const std::uintptr_t site = layout::kImageBase + row.site;
        const std::uint8_t opcode = *reinterpret_cast<const std::uint8_t*>(site);
        const std::uint32_t target = static_cast<std::uint32_t>(standin_game::CallTarget(site));
        allIn = allIn && opcode == 0xE8 && InModule(freshcoat, target);
        if (std::strcmp(row.name, "setSpeakerMode") == 0) speakerModeTargets[0] = target;
        if (std::strcmp(row.name, "setSpeakerModeRetry") == 0) speakerModeTargets[1] = target;
        sites += std::string(sites.empty() ? "" : ", ") + row.name + " " + Hex(opcode) + " -> " + Hex(target);
    }
    Check("Freshcoat", "the direct patch rewrote the game's seven audio start-up calls: each is still an E8 and now "
                       "leads into Freshcoat, both speaker-mode sites to the same replacement",
          allIn && speakerModeTargets[0] == speakerModeTargets[1], sites);

    std::string entries;
    std::uint32_t hooked = 0;
    std::uint32_t total = 0;
    for (const layout::DescriptorSpec& descriptor : layout::Descriptors()) {
        const std::string dll = descriptor.dll;
        if (dll != "fmodex.dll" && dll != "fmod_event.dll") continue;
        const HMODULE stub = GetModuleHandleA(descriptor.dll);
        for (const layout::ImportSpec& import : descriptor.imports) {
            ++total;
            const std::uint32_t target =
                *reinterpret_cast<const std::uint32_t*>(layout::EntryAddress(descriptor.dll, import.name));
            const std::uint32_t exported =
                Word(reinterpret_cast<const void*>(GetProcAddress(stub, import.name)));
            if (InModule(freshcoat, target) && exported != 0 && target != exported) {
                ++hooked;
            } else {
                entries += (entries.empty() ? "" : "; ") + dll + "!" + MethodOf(import.name) + " leads to " + Hex(target) +
                           " (the DLL's export is at " + Hex(exported) + ")";
            }
        }
    }
    Check("Freshcoat", "the host's 24 import entries of fmodex.dll and fmod_event.dll lead into Freshcoat in place of "
                       "the DLLs' exports",
          total == 24 && hooked == 24,
          std::to_string(hooked) + " of " + std::to_string(total) + " entries hooked" +
              (entries.empty() ? "" : ": " + entries));
}

// The game's start-up routine, on the stub's driver: no capabilities and
// a mono control panel.
void CheckStartupHandshake(const FmodDll& fmodex)
{
    const std::uint32_t system = Word(standin_fmod::DefaultSystem());
    const std::uint32_t mark = fmodex.Count();
    const std::uint32_t faults = standin_game::AudioCallerFaults();
    standin_game::AudioStartupOptions options;
    options.system = system;
    const standin_game::AudioStartupOutcome outcome = standin_game::RunAudioStartup(options);
    const std::vector<Call> calls = fmodex.Since(mark);

    const standin_game::AudioStartupOptions game;   // the game's own arguments
    const std::vector<Call> expected = {
        {"System::getVersion", {system, 0}},
        {"System::setSoftwareChannels", {system, static_cast<std::uint32_t>(game.softwareChannels)}},
        {"System::getDriverCaps", {system, static_cast<std::uint32_t>(game.driverId), 0, 0, 0, 0}},
        {"System::setDSPBufferSize", {system, game.dspBufferLength, static_cast<std::uint32_t>(game.dspBufferCount)}},
        {"System::setDSPBufferSize", {system, 512, 4}},
        {"System::setSpeakerMode", {system, 3}},
        {"System::setSoftwareFormat",
         {system, static_cast<std::uint32_t>(game.sampleRate), static_cast<std::uint32_t>(game.format),
          static_cast<std::uint32_t>(game.outputChannels), static_cast<std::uint32_t>(game.maxInputChannels),
          static_cast<std::uint32_t>(game.resampler)}},
    };
    // Out-pointers point into the game's data: only their presence is compared.
    bool same = calls.size() == expected.size();
    for (std::size_t i = 0; same && i < calls.size(); ++i) {
        same = calls[i].method == expected[i].method && calls[i].words.size() == expected[i].words.size();
        for (std::size_t w = 0; same && w < calls[i].words.size(); ++w) {
            const bool outPointer = (calls[i].method == "System::getVersion" && w == 1) ||
                                    (calls[i].method == "System::getDriverCaps" && w >= 2);
            same = outPointer ? calls[i].words[w] != 0 : calls[i].words[w] == expected[i].words[w];
        }
    }
    bool results = true;
    for (int i = 0; i < 6; ++i) results = results && outcome.results[i] == 0;
    Check("Freshcoat", "the game's audio start-up through its seven sites, on a driver with caps 0 and a mono control "
                       "panel: each call reaches fmodex.dll once and in order, the game's own setDSPBufferSize(1024, 10) "
                       "unchanged, then Freshcoat's setDSPBufferSize(512, 4) right before setSpeakerMode(3); the game's "
                       "speaker-mode variable holds 3, and every call answers 0 and keeps ESP, EBX, ESI and EDI",
          same && results && outcome.cells.speakerMode == 3 && outcome.cells.caps == kLaneFmodCaps &&
              outcome.cells.version == kLaneFmodVersion && standin_game::AudioCallerFaults() == faults,
          "fmodex.dll got: " + Describe(calls) + "; the game's variable holds " +
              std::to_string(outcome.cells.speakerMode) + ", caps " + Hex(outcome.cells.caps) + ", version " +
              Hex(outcome.cells.version) + "; results " + std::to_string(outcome.results[0]) + " " +
              std::to_string(outcome.results[1]) + " " + std::to_string(outcome.results[2]) + " " +
              std::to_string(outcome.results[3]) + " " + std::to_string(outcome.results[4]) + " " +
              std::to_string(outcome.results[5]) + "; caller faults " +
              std::to_string(standin_game::AudioCallerFaults() - faults));
}

// How the system's stack walk numbers frames, measured the way Freshcoat
// takes its caller's offset: a routine two calls deep asks for the walk
// from frame 0. Windows gives the return address into the asking routine
// first, so the address where the outer routine returns is frame 2. The
// frame it was found at, or -1.
struct WalkProbe {
    void* frames[6] = {};
    USHORT captured = 0;
    void* intoOuter = nullptr;       // where the asking routine returns to
    void* outerReturn = nullptr;     // where the outer routine returns to
};

__attribute__((noinline)) void AskForTheWalk(WalkProbe* probe)
{
    probe->captured = RtlCaptureStackBackTrace(0, 6, probe->frames, nullptr);
    probe->intoOuter = __builtin_return_address(0);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void OuterOfTheWalk(WalkProbe* probe)
{
    AskForTheWalk(probe);
    probe->outerReturn = __builtin_return_address(0);
    asm volatile("" ::: "memory");
}

int NoteStackWalk()
{
    WalkProbe probe;
    OuterOfTheWalk(&probe);
    std::string frames;
    int outerAt = -1;
    for (USHORT i = 0; i < probe.captured && i < 6; ++i) {
        frames += (i ? " " : "") + Hex(Word(probe.frames[i]));
        if (outerAt < 0 && probe.frames[i] == probe.outerReturn) outerAt = i;
    }
    Note("Freshcoat", "Wine's RtlCaptureStackBackTrace(0, 6) asked two calls deep gives " + frames +
                          "; the asking routine returns to " + Hex(Word(probe.intoOuter)) + ", the outer one to " +
                          Hex(Word(probe.outerReturn)) + ", which is frame " + std::to_string(outerAt) +
                          " (frame 2 on Windows, whose frame 0 lies in the asking routine)");
    return outerAt;
}

// RtlCaptureStackBackTrace as Windows numbers the frames on x86: frame 0 is
// the return address into the routine that asked, then the return address
// of each frame of the EBP chain above it, within the thread's stack. Put
// in Freshcoat's own import entry for the elision checks, because Wine 8.0
// starts one frame later (NoteStackWalk) and the shipped walk is meant for
// Windows.
__attribute__((noinline)) WORD WINAPI WalkLikeWindows(DWORD skip, DWORD count, PVOID* frames, PDWORD hash)
{
    // The thread's stack bounds: StackBase and StackLimit of its TIB (FS:4, FS:8).
    std::uintptr_t high = 0;
    std::uintptr_t low = 0;
    asm volatile("movl %%fs:4, %0\n\tmovl %%fs:8, %1" : "=r"(high), "=r"(low));
    auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    WORD captured = 0;
    DWORD sum = 0;
    for (DWORD index = 0; captured < count; ++index) {
        if ((frame & 3) != 0 || frame < low || frame + 8 > high) break;
        const auto* record = reinterpret_cast<const std::uintptr_t*>(frame);
        if (index >= skip) {
            frames[captured++] = reinterpret_cast<PVOID>(record[1]);
            sum += static_cast<DWORD>(record[1]);
        }
        if (record[0] <= frame) break;
        frame = record[0];
    }
    if (hash) *hash = sum;
    return captured;
}

struct SetterPair {
    std::vector<Call> calls;
    std::uint32_t first = 0, second = 0;
    std::uint32_t faults = 0;
};

// Two identical Event::setVolume(event, 0.5) calls from one of the game's
// two call sites of it.
SetterPair CallTwice(const FmodDll& fmodEvent, const void* event, bool fromElisionSite)
{
    SetterPair pair;
    const std::uint32_t mark = fmodEvent.Count();
    const std::uint32_t faults = standin_game::AudioCallerFaults();
    pair.first = standin_game::CallSetter(AudioSetter::EventSetVolume, event, kHalf, fromElisionSite);
    pair.second = standin_game::CallSetter(AudioSetter::EventSetVolume, event, kHalf, fromElisionSite);
    pair.calls = fmodEvent.Since(mark);
    pair.faults = standin_game::AudioCallerFaults() - faults;
    return pair;
}

std::string Describe(const SetterPair& pair)
{
    return "fmod_event.dll got: " + Describe(pair.calls) + "; answers " + Hex(pair.first) + " and " + Hex(pair.second) +
           "; caller faults " + std::to_string(pair.faults);
}

// Two identical Event::setVolume calls from the game's elision site reach
// fmod_event.dll once; from its other call, twice. Freshcoat tells the
// sites apart by the return address two frames up its stack walk: the
// walk passes through the shipped DLL's own frames (its caller-offset
// routine's and the setter replacement's), so this checks them, under
// Windows' numbering of the walk; what Wine's own numbering makes of it
// is noted.
void CheckElidedSetter(HMODULE freshcoat, const FmodDll& fmodEvent)
{
    static std::uint32_t events[3][4];
    const int wineFrame = NoteStackWalk();
    const SetterPair wine = CallTwice(fmodEvent, events[0], true);
    Note("Freshcoat", "with Wine's own stack walk (the outer return at frame " + std::to_string(wineFrame) +
                          "), two Event::setVolume(event, 0.5) calls from 0x004CE322: " + Describe(wine));

    void* const wineWalk = ReplaceModuleImport(freshcoat, "KERNEL32.dll", "RtlCaptureStackBackTrace",
                                               reinterpret_cast<void*>(&WalkLikeWindows));
    Check("Freshcoat", "its KERNEL32.dll!RtlCaptureStackBackTrace import takes a walk that numbers frames as Windows does",
          wineWalk != nullptr);
    if (wineWalk == nullptr) return;
    struct Case {
        bool fromElisionSite;
        std::size_t reaching;
    };
    const Case cases[] = {{true, 1}, {false, 2}};
    for (std::size_t i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        const void* event = events[1 + i];
        const std::uintptr_t returnAddress = c.fromElisionSite ? standin_game::ElisionReturnAddress(AudioSetter::EventSetVolume)
                                                               : standin_game::OtherReturnAddress(AudioSetter::EventSetVolume);
        const SetterPair pair = CallTwice(fmodEvent, event, c.fromElisionSite);
        bool same = pair.calls.size() == c.reaching;
        for (const Call& call : pair.calls)
            same = same && call.method == "Event::setVolume" && call.words == std::vector<std::uint32_t>{Word(event), kHalf};
        Check("Freshcoat", "with Windows' numbering of the stack walk, two Event::setVolume(event, 0.5) calls returning to " +
                               Hex(static_cast<std::uint32_t>(returnAddress)) + " reach fmod_event.dll " +
                               (c.reaching == 1 ? "once" : "twice") + ", both answering 0 with ESP, EBX, ESI and EDI kept",
              same && pair.first == 0 && pair.second == 0 && pair.faults == 0, Describe(pair));
    }
    ReplaceModuleImport(freshcoat, "KERNEL32.dll", "RtlCaptureStackBackTrace", wineWalk);
}

} // namespace

void CheckFreshcoatAudio(HMODULE freshcoat)
{
    const FmodDll fmodex = Open("fmodex.dll");
    const FmodDll fmodEvent = Open("fmod_event.dll");
    Check("Freshcoat", "the host's fmodex.dll and fmod_event.dll are the lane's recording ones",
          fmodex.records != nullptr && fmodEvent.records != nullptr,
          std::string("fmodex.dll ") + (GetModuleHandleA("fmodex.dll") ? "loaded" : "not loaded") + ", fmod_event.dll " +
              (GetModuleHandleA("fmod_event.dll") ? "loaded" : "not loaded") + ", records export " +
              (fmodex.records && fmodEvent.records ? "found" : "missing"));
    CheckAudioHooksPlaced(freshcoat);
    if (fmodex.records == nullptr || fmodEvent.records == nullptr) return;
    CheckStartupHandshake(fmodex);
    CheckElidedSetter(freshcoat, fmodEvent);
}

} // namespace lane
