// The game's FMOD code: the start-up routine's calls through the seven
// sites, and the setter calls with their fixed return addresses.

#include "host/freshcoat.h"
#include "testbed/game/game_audio.h"
#include "testbed/game/standin_fmod.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <xbyak/xbyak.h>
#pragma GCC diagnostic pop

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using standin_game::AudioSetter;
using standin_game::kAudioCallSites;

// Indices into kAudioCallSites, in the routine's call order. The retry site calls the same method
// as kSetSpeakerMode, so both share one import entry and one result.
constexpr unsigned kGetVersion = 0;
constexpr unsigned kSetSoftwareChannels = 1;
constexpr unsigned kGetDriverCaps = 2;
constexpr unsigned kSetDspBufferSize = 3;
constexpr unsigned kSetSpeakerMode = 4;
constexpr unsigned kSetSoftwareFormat = 5;
constexpr unsigned kSetSpeakerModeRetry = 6;

std::uintptr_t StartupEntry(unsigned call)
{
    // Looked up by method, so the retry's index 6 gives the same entry as index 4.
    return standin_game::ImportEntryAddress("fmodex.dll", kAudioCallSites[call].method);
}

std::string FmodName(unsigned call)
{
    // The name as the import-call records spell it: the dll, "!", then the decorated method.
    return std::string("fmodex.dll!") + kAudioCallSites[call].method;
}

std::vector<standin_game::ImportCall> FmodCalls()
{
    std::vector<standin_game::ImportCall> calls;
    for (const auto& call : standin_game::ImportCallRecords())
        if (call.name.rfind("fmod", 0) == 0) calls.push_back(call);
    return calls;
}

bool InGameData(std::uint32_t pointer)
{
    // The whole four-byte cell must fit in the data section. For example, kDataEnd - 4 passes and
    // kDataEnd - 3 fails.
    return pointer >= standin_game::layout::kDataBegin && pointer + 4 <= standin_game::layout::kDataEnd;
}

// Machine code the tests put behind an import entry.
class Probe : public Xbyak::CodeGenerator {
public:
    Probe() : Xbyak::CodeGenerator(256) {}
    // ready() completes the code, resolving labels such as a probe's `full`, before the buffer's
    // address is truncated to the 32 bits an import entry holds.
    std::uint32_t Address()
    {
        ready();
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(getCode()));
    }
};

class GameAudio : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from a fresh layer and a freshly built image. TearDown resets again, so
        // no recorded state points into probe buffers that have been freed.
        standin::Reset();
        standin_game::Build();
    }
    void TearDown() override { standin::Reset(); }
};

TEST_F(GameAudio, SitesAreTheOnesFreshcoatChecks)
{
    // Freshcoat's table is in the direct patch's order (the retry before
    // setSoftwareFormat); the stand-in's is in the routine's call order.
    for (const auto& row : host::freshcoat::kAudioStartupCalls) {
        SCOPED_TRACE(row.name);
        const std::uintptr_t site = standin_game::kImageBase + row.site;
        const standin_game::AudioCallSite* match = nullptr;
        for (const auto& laid : kAudioCallSites)
            if (laid.site == site) match = &laid;
        ASSERT_NE(match, nullptr);
        EXPECT_EQ(match->thunk, standin_game::kImageBase + row.expectedTarget);
        std::string method = row.name;
        // Both speaker-mode rows must match a setSpeakerMode site, because the retry calls the
        // same method.
        if (method == "setSpeakerModeRetry") method = "setSpeakerMode";
        EXPECT_EQ(std::string(match->method).rfind("?" + method + "@System@FMOD@@", 0), 0u);
        EXPECT_EQ(standin_game::CallTarget(site), match->thunk);
    }
    // Around the sites the game's code holds only each site's call and its
    // jump back into the routine.
    const auto region = standin_game::ReadBytes(0x4CE400, 0x300);
    // Each site spans ten bytes: a five-byte call (0xE8) at the site, then a five-byte jump (0xE9)
    // at site + 5. inSite is gathered over all sites, and every other byte of the region must be
    // zero.
    for (std::size_t i = 0; i < region.size(); ++i) {
        const std::uintptr_t at = 0x4CE400 + i;
        bool inSite = false;
        for (const auto& site : kAudioCallSites) {
            if (at == site.site) {
                EXPECT_EQ(region[i], 0xE8);
            }
            if (at == site.site + 5) {
                EXPECT_EQ(region[i], 0xE9);
            }
            inSite = inSite || (at >= site.site && at < site.site + 10);
        }
        if (!inSite) {
            EXPECT_EQ(region[i], 0) << std::hex << at;
        }
    }
}

struct StartupCase {
    const char* name;
    // Chooses whether the routine calls setDSPBufferSize and whether it retries setSpeakerMode.
    bool dspBufferSize;
    bool retry;
};

class GameAudioStartup : public GameAudio, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(GameAudioStartup, CallsInOrderThroughTheirSitesWithTheGameCells)
{
    const StartupCase& c = GetParam();
    // Every entry leads to a probe that notes the return address and goes on
    // to the method, so the calls are still recorded.
    static std::uint32_t returns[16];
    // These are static so the probe code can address them absolutely. count is zeroed on each run
    // because the statics outlive every parameter case.
    static std::uint32_t alignments[16];   // ESP modulo 16 on entry
    static std::uint32_t count;
    count = 0;
    std::vector<std::unique_ptr<Probe>> probes;
    // The retry gets no probe of its own: its entry is setSpeakerMode's, already probed, so it is
    // still counted.
    for (unsigned call = kGetVersion; call <= kSetSoftwareFormat; ++call) {
        using namespace Xbyak::util;
        const std::uintptr_t entry = StartupEntry(call);
        auto probe = std::make_unique<Probe>();
        Xbyak::Label full;
        // The probe loads count and skips recording once all 16 slots are used. Otherwise it
        // stores the return address at [esp] and ESP & 15, then bumps count.
        probe->mov(eax, probe->ptr[reinterpret_cast<std::uintptr_t>(&count)]);
        probe->cmp(eax, 16);
        probe->jae(full);
        probe->mov(ecx, probe->ptr[esp]);
        probe->mov(probe->ptr[reinterpret_cast<std::uintptr_t>(returns) + eax * 4], ecx);
        probe->mov(ecx, esp);
        probe->and_(ecx, 15);
        probe->mov(probe->ptr[reinterpret_cast<std::uintptr_t>(alignments) + eax * 4], ecx);
        probe->inc(probe->dword[reinterpret_cast<std::uintptr_t>(&count)]);
        probe->L(full);
        // The jump goes to whatever the entry held before it is overwritten on the next line. This
        // order keeps the real method reachable, with the caller's stack untouched.
        probe->jmp(reinterpret_cast<const void*>(standin_game::ReadDword(entry)), Xbyak::CodeGenerator::T_NEAR);
        standin_game::WriteDword(entry, probe->Address());
        // The probes must outlive the run, since the entries point into their buffers.
        probes.push_back(std::move(probe));
    }
    // A result per method, so each lands in its own slot.
    for (unsigned call = kGetVersion; call <= kSetSoftwareFormat; ++call)
        standin_game::SetImportResult("fmodex.dll", kAudioCallSites[call].method, 0x40 + call);

    standin_game::AudioStartupOptions options;
    options.system = 0x5E5E0000;
    options.driverId = 2;
    options.softwareChannels = 48;
    options.callDspBufferSize = c.dspBufferSize;
    options.dspBufferLength = 2048;
    options.dspBufferCount = 6;
    options.sampleRate = 48000;
    options.format = 3;
    options.outputChannels = 2;
    options.maxInputChannels = 8;
    options.resampler = 2;
    options.retrySpeakerMode = c.retry;
    const auto outcome = standin_game::RunAudioStartup(options);

    // The expected order. "Neither" gives five calls, from getVersion through setSoftwareFormat;
    // "Both" gives seven, with setDSPBufferSize fourth and the retry last.
    std::vector<unsigned> made = {kGetVersion, kSetSoftwareChannels, kGetDriverCaps};
    if (c.dspBufferSize) made.push_back(kSetDspBufferSize);
    made.push_back(kSetSpeakerMode);
    made.push_back(kSetSoftwareFormat);
    if (c.retry) made.push_back(kSetSpeakerModeRetry);

    const auto calls = FmodCalls();
    ASSERT_EQ(calls.size(), made.size());
    // Every call, the retry included, passed through a probe, so the probe's count matches the
    // records.
    ASSERT_EQ(count, made.size());
    const std::uint32_t speakerMode = static_cast<std::uint32_t>(outcome.cells.speakerMode);
    for (std::size_t i = 0; i < made.size(); ++i) {
        const unsigned call = made[i];
        SCOPED_TRACE(kAudioCallSites[call].method);
        EXPECT_EQ(calls[i].name, FmodName(call));
        // A probe saw the address just after the site's five-byte call, which is where the jump
        // back into the routine sits.
        EXPECT_EQ(returns[i], kAudioCallSites[call].site + 5);
        EXPECT_EQ(alignments[i], 8u);   // ESP 12 more than a multiple of 16 at the call
        EXPECT_EQ(outcome.results[call], static_cast<std::int32_t>(0x40 + (call == kSetSpeakerModeRetry ? kSetSpeakerMode : call)));
        ASSERT_FALSE(calls[i].arguments.empty());
        // The system handle comes first in every call, ahead of the method's own arguments.
        EXPECT_EQ(calls[i].arguments[0], 0x5E5E0000u);
        const std::vector<std::uint32_t> rest(calls[i].arguments.begin() + 1, calls[i].arguments.end());
        switch (call) {
        case kGetVersion:
            ASSERT_EQ(rest.size(), 1u);
            EXPECT_TRUE(InGameData(rest[0]));
            // getVersion is handed a game cell, and that cell is what the outcome reports.
            EXPECT_EQ(standin_game::ReadDword(rest[0]), outcome.cells.version);
            break;
        case kSetSoftwareChannels: EXPECT_EQ(rest, (std::vector<std::uint32_t>{48})); break;
        case kGetDriverCaps:
            // These are the driver id 2, then four out-pointers for caps, minimum frequency,
            // maximum frequency and speaker mode.
            ASSERT_EQ(rest.size(), 5u);
            EXPECT_EQ(rest[0], 2u);
            for (unsigned p = 1; p < 5; ++p) EXPECT_TRUE(InGameData(rest[p]));
            EXPECT_EQ(standin_game::ReadDword(rest[1]), outcome.cells.caps);
            EXPECT_EQ(standin_game::ReadDword(rest[2]), static_cast<std::uint32_t>(outcome.cells.minFrequency));
            EXPECT_EQ(standin_game::ReadDword(rest[3]), static_cast<std::uint32_t>(outcome.cells.maxFrequency));
            EXPECT_EQ(standin_game::ReadDword(rest[4]), speakerMode);
            break;
        case kSetDspBufferSize: EXPECT_EQ(rest, (std::vector<std::uint32_t>{2048, 6})); break;
        case kSetSpeakerMode:
        case kSetSpeakerModeRetry: EXPECT_EQ(rest, (std::vector<std::uint32_t>{speakerMode})); break;
        // The options in pushed order: sample rate, format, output channels, maximum input
        // channels and resampler.
        case kSetSoftwareFormat: EXPECT_EQ(rest, (std::vector<std::uint32_t>{48000, 3, 2, 8, 2})); break;
        }
    }
    // A skipped call leaves -1 in its result slot.
    if (!c.dspBufferSize) {
        EXPECT_EQ(outcome.results[kSetDspBufferSize], -1);
    }
    if (!c.retry) {
        EXPECT_EQ(outcome.results[kSetSpeakerModeRetry], -1);
    }
    EXPECT_EQ(outcome.cells.system, 0x5E5E0000u);
    EXPECT_EQ(outcome.cells.driverId, 2);
    EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Options, GameAudioStartup,
                         ::testing::Values(StartupCase{"Both", true, true}, StartupCase{"Neither", false, false},
                                           StartupCase{"DspBufferOnly", true, false},
                                           StartupCase{"RetryOnly", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// getDriverCaps and getVersion as a driver could answer them: they write
// through the pointers they are handed.
struct DriverAnswer {
    std::uint32_t system = 0;
    std::int32_t driverId = 0;
};
// A global, so the plain stdcall function below can report what it was passed.
DriverAnswer seenByDriverCaps;

// force_align_arg_pointer realigns the stack on entry, because the game calls with ESP only 4-byte
// aligned (8 modulo 16 on entry, as the startup test checks).
__attribute__((stdcall, force_align_arg_pointer)) std::int32_t WritingGetDriverCaps(
    std::uint32_t system, std::int32_t id, std::uint32_t* caps, std::int32_t* minFrequency,
    std::int32_t* maxFrequency, std::int32_t* speakerMode)
{
    seenByDriverCaps = {system, id};
    *caps = 0x5;
    *minFrequency = 8000;
    *maxFrequency = 96000;
    *speakerMode = 1;   // mono
    return 0;
}

__attribute__((stdcall, force_align_arg_pointer)) std::int32_t WritingGetVersion(std::uint32_t, std::uint32_t* version)
{
    *version = 0x00044400;
    return 0;
}

// Both entries now lead to functions that write through their pointers. Each setSpeakerMode call,
// the retry included, must then push the mode that getDriverCaps left, 1.
TEST_F(GameAudio, SpeakerModeIsPushedAsGetDriverCapsLeftIt)
{
    standin_game::WriteDword(StartupEntry(kGetDriverCaps),
                             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&WritingGetDriverCaps)));
    standin_game::WriteDword(StartupEntry(kGetVersion),
                             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&WritingGetVersion)));
    standin_game::AudioStartupOptions options;
    options.driverId = 3;
    options.retrySpeakerMode = true;
    const auto outcome = standin_game::RunAudioStartup(options);

    EXPECT_NE(seenByDriverCaps.system, 0u);   // the default system
    EXPECT_EQ(outcome.cells.system, seenByDriverCaps.system);
    EXPECT_EQ(seenByDriverCaps.driverId, 3);
    EXPECT_EQ(outcome.cells.caps, 0x5u);
    EXPECT_EQ(outcome.cells.minFrequency, 8000);
    EXPECT_EQ(outcome.cells.maxFrequency, 96000);
    EXPECT_EQ(outcome.cells.speakerMode, 1);
    EXPECT_EQ(outcome.cells.version, 0x00044400u);
    std::vector<std::uint32_t> modes;
    for (const auto& call : FmodCalls())
        if (call.name == FmodName(kSetSpeakerMode)) modes.push_back(call.arguments.at(1));
    EXPECT_EQ(modes, (std::vector<std::uint32_t>{1, 1}));
    EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
}

// Through the stand-in FMOD: what getDriverCaps answered (or did not)
// is what setSpeakerMode gets.
struct DriverCapsCase {
    const char* name;
    std::int32_t controlPanelMode;
    bool capsFail;
    std::int32_t pushed;
};
const DriverCapsCase kDriverCapsCases[] = {
    {"Stereo", 3, false, 3},
    {"Mono", 2, false, 2},
    {"CapsFailed", 2, true, -1},   // the variable keeps the routine's -1
};

// Build runs per case, so each case starts from a fresh image and fresh call records.
TEST_F(GameAudio, SpeakerModeFollowsWhatTheStandinFmodAnswered)
{
    for (const DriverCapsCase& c : kDriverCapsCases) {
        SCOPED_TRACE(c.name);
        standin_game::Build();
        standin_fmod::DriverCaps caps;
        caps.caps = 0;
        caps.controlPanelSpeakerMode = c.controlPanelMode;
        standin_fmod::SetDriverCaps(caps);
        if (c.capsFail) standin_fmod::FailNextCalls(standin_fmod::Method::GetDriverCaps, 68);
        standin_game::AudioStartupOptions options;
        options.retrySpeakerMode = true;
        const auto outcome = standin_game::RunAudioStartup(options);

        EXPECT_EQ(outcome.cells.speakerMode, c.pushed);
        EXPECT_EQ(outcome.results[kGetDriverCaps], c.capsFail ? 68 : 0);
        std::vector<std::uint32_t> modes;
        for (const auto& call : FmodCalls())
            if (call.name == standin_fmod::CallName(standin_fmod::Method::SetSpeakerMode))
                modes.push_back(call.arguments.at(1));
        // Both setSpeakerMode calls carry the pushed mode. In the CapsFailed case, -1 arrives as
        // 0xFFFFFFFF twice.
        EXPECT_EQ(modes, (std::vector<std::uint32_t>(2, static_cast<std::uint32_t>(c.pushed))));
        if (!c.capsFail) {
            EXPECT_EQ(outcome.cells.maxFrequency, 48000);
            EXPECT_EQ(standin_fmod::StateOfSystem(standin_fmod::DefaultSystem()).speakerMode, c.pushed);
        }
        EXPECT_EQ(outcome.cells.version, 0x00044400u);   // FMOD's default, written through the cell
    }
}

// Callees that break the game's convention, each behind setSoftwareChannels
// (two stack words).
struct BadCallee {
    const char* name;
    void (*lay)(Probe& code);
};
// setSoftwareChannels takes eight bytes of arguments, so the well-behaved callee ends with ret 8.
// The first two callees pop four bytes too many or too few; the rest change a register the callee
// must preserve.
const BadCallee kBadCallees[] = {
    {"RemovesFourBytesTooMany", [](Probe& code) { code.ret(12); }},
    {"RemovesFourBytesTooFew", [](Probe& code) { code.ret(4); }},
    {"ChangesEbx", [](Probe& code) { code.xor_(Xbyak::util::ebx, Xbyak::util::ebx); code.ret(8); }},
    {"ChangesEsi", [](Probe& code) { code.inc(Xbyak::util::esi); code.ret(8); }},
    {"ChangesEdi", [](Probe& code) { code.not_(Xbyak::util::edi); code.ret(8); }},
};

TEST_F(GameAudio, StartupCountsEachCallThatBreaksTheConventionAndGoesOn)
{
    {
        // This first callee zeroes EAX and pops exactly eight bytes. It must cause no fault, so a
        // fault counted later comes from the bad callee.
        Probe good;
        good.xor_(Xbyak::util::eax, Xbyak::util::eax);
        good.ret(8);
        standin_game::WriteDword(StartupEntry(kSetSoftwareChannels), good.Address());
        standin_game::RunAudioStartup();
        EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
    }
    for (const BadCallee& bad : kBadCallees) {
        SCOPED_TRACE(bad.name);
        standin_game::Build();
        Probe code;
        bad.lay(code);
        standin_game::WriteDword(StartupEntry(kSetSoftwareChannels), code.Address());
        const auto outcome = standin_game::RunAudioStartup();
        // Each case expects exactly one fault, counted from this iteration's Build.
        EXPECT_EQ(standin_game::AudioCallerFaults(), 1u);
        // The routine put its registers back and made the calls after it.
        EXPECT_EQ(FmodCalls().size(), 5u);   // all but setSoftwareChannels (and the retry)
        // setSoftwareFormat, which runs after the faulting call, still produced a result.
        EXPECT_NE(outcome.results[kSetSoftwareFormat], -1);
    }
}

// ---- Setters ------------------------------------------------------------------

struct SetterCase {
    AudioSetter setter;
    const char* dll;
    const char* method;
    // Freshcoat's offset for the return address of the one call site it elides.
    std::uint32_t elisionOffset;
};
const SetterCase kSetterCases[] = {
    {AudioSetter::EventSetVolume, "fmod_event.dll", "?setVolume@Event@FMOD@@QAG?AW4FMOD_RESULT@@M@Z",
     host::freshcoat::kEventSetVolumeReturn},
    {AudioSetter::EventSetPitch, "fmod_event.dll", "?setPitch@Event@FMOD@@QAG?AW4FMOD_RESULT@@M@Z",
     host::freshcoat::kEventSetPitchReturn},
    {AudioSetter::ChannelSetPaused, "fmodex.dll", "?setPaused@Channel@FMOD@@QAG?AW4FMOD_RESULT@@_N@Z",
     host::freshcoat::kChannelSetPausedReturn},
    {AudioSetter::ChannelSetVolume, "fmodex.dll", "?setVolume@Channel@FMOD@@QAG?AW4FMOD_RESULT@@M@Z",
     host::freshcoat::kChannelSetVolumeReturn},
};

std::uintptr_t SetterEntry(const SetterCase& c)
{
    return standin_game::ImportEntryAddress(c.dll, c.method);
}

// What a setter probe saw, call by call, from any thread.
struct SeenCall {
    std::uintptr_t returnAddress;
    std::uintptr_t object;
    std::uint32_t value;
};
// These are shared with SetterProbe, which may run on several threads at once, so seen is read and
// written only under seenLock.
std::mutex seenLock;
std::vector<SeenCall> seen;
// Runs inside the probe (the re-entrancy case).
void (*insideProbe)(std::uint32_t value) = nullptr;

// stdcall with two words, object then value, like the setters. noinline keeps it a real frame
// whose return address is the game's call site. The XOR lets a caller tell that the probe's own
// answer came back.
__attribute__((stdcall, force_align_arg_pointer, noinline)) std::uint32_t SetterProbe(const void* object,
                                                                                      std::uint32_t value)
{
    const auto returnAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    {
        std::lock_guard<std::mutex> lock(seenLock);
        seen.push_back({returnAddress, reinterpret_cast<std::uintptr_t>(object), value});
    }
    // This runs after the lock is released, so a nested setter call can record too.
    if (insideProbe != nullptr) insideProbe(value);
    return value ^ 0xA5A5A5A5u;
}

class GameAudioSetters : public GameAudio {
protected:
    void SetUp() override
    {
        // seen and insideProbe are globals, so they are cleared per test to keep one test's calls
        // out of the next.
        GameAudio::SetUp();
        std::lock_guard<std::mutex> lock(seenLock);
        seen.clear();
        insideProbe = nullptr;
    }
    void TearDown() override
    {
        insideProbe = nullptr;
        GameAudio::TearDown();
    }
    static void ProbeAll()
    {
        for (const SetterCase& c : kSetterCases)
            standin_game::WriteDword(SetterEntry(c),
                                     static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&SetterProbe)));
    }
    static std::vector<SeenCall> Seen()
    {
        std::lock_guard<std::mutex> lock(seenLock);
        return seen;
    }
};

TEST_F(GameAudioSetters, EachCallReturnsToItsAddressWithTheWordIntact)
{
    ProbeAll();
    // Floats' bits (-0.0, a signalling NaN) and bools with junk upper bytes.
    const std::uint32_t values[] = {0x80000000u, 0x7F800001u, 0xCCCCCC01u, 0xCCCCCC00u, 0x3F000000u};
    int object = 0;
    for (const SetterCase& c : kSetterCases) {
        SCOPED_TRACE(c.method);
        const std::uintptr_t elision = standin_game::kImageBase + c.elisionOffset;
        // Each setter has two call sites: the one Freshcoat elides, and another that must lie
        // elsewhere in the game's code.
        EXPECT_EQ(standin_game::ElisionReturnAddress(c.setter), elision);
        const std::uintptr_t other = standin_game::OtherReturnAddress(c.setter);
        EXPECT_NE(other, elision);
        EXPECT_GE(other, standin_game::layout::kCodeBegin);
        EXPECT_LT(other, standin_game::layout::kCodeEnd);
        // The game's instruction: `call dword ptr [entry]` right before each.
        for (const std::uintptr_t returnAddress : {elision, other}) {
            EXPECT_EQ(standin_game::ReadBytes(returnAddress - 6, 2), (std::vector<std::uint8_t>{0xFF, 0x15}));
            // The dword four bytes before the return address is the call's operand, which must be
            // this setter's import entry.
            EXPECT_EQ(standin_game::ReadDword(returnAddress - 4), SetterEntry(c));
        }
        for (const std::uint32_t value : values) {
            for (const bool fromElision : {true, false}) {
                {
                    std::lock_guard<std::mutex> lock(seenLock);
                    // Cleared before each call, so calls[0] is that call alone.
                    seen.clear();
                }
                // For example, 0x80000000 must come back as 0x25A5A5A5.
                EXPECT_EQ(standin_game::CallSetter(c.setter, &object, value, fromElision), value ^ 0xA5A5A5A5u);
                const auto calls = Seen();
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].returnAddress, fromElision ? elision : other);
                EXPECT_EQ(calls[0].object, reinterpret_cast<std::uintptr_t>(&object));
                EXPECT_EQ(calls[0].value, value);
            }
        }
    }
    EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
}

TEST_F(GameAudioSetters, CallsAreMadeOnStacksAlignedTo4BytesOnly)
{
    using namespace Xbyak::util;
    Probe code;
    code.mov(eax, esp);
    code.and_(eax, 15);
    // The callee returns ESP & 15 in EAX and pops the object and the value.
    code.ret(8);
    int object = 0;
    for (const SetterCase& c : kSetterCases) {
        SCOPED_TRACE(c.method);
        standin_game::WriteDword(SetterEntry(c), code.Address());
        // ESP on entry: 12 more than a multiple of 16 at the call, less the
        // return address.
        EXPECT_EQ(standin_game::CallSetter(c.setter, &object, 0, true), 8u);
        EXPECT_EQ(standin_game::CallSetter(c.setter, &object, 0, false), 8u);
    }
    // The image is built again while `code` still exists, before the test's entries are left
    // pointing at it.
    standin_game::Build();
}

TEST_F(GameAudioSetters, CallsReachTheRecordedImportEntries)
{
    int object = 0;
    for (const SetterCase& c : kSetterCases) {
        SCOPED_TRACE(c.method);
        // With no probes installed, the calls reach the recorded entries. Clearing per setter
        // leaves exactly one record each time.
        standin_game::ClearImportCalls();
        standin_game::CallSetter(c.setter, &object, 0xCCCCCC01u);
        const auto calls = FmodCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].name, std::string(c.dll) + "!" + c.method);
        EXPECT_EQ(calls[0].arguments,
                  (std::vector<std::uint32_t>{static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&object)),
                                              0xCCCCCC01u}));
    }
    EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
}

// For every bad callee and setter pair, a fresh Build and a call through both sites must count
// exactly two faults.
TEST_F(GameAudioSetters, CallsThatBreakTheConventionAreCounted)
{
    int object = 0;
    for (const BadCallee& bad : kBadCallees) {
        SCOPED_TRACE(bad.name);
        for (const SetterCase& c : kSetterCases) {
            SCOPED_TRACE(c.method);
            standin_game::Build();
            Probe code;
            bad.lay(code);
            standin_game::WriteDword(SetterEntry(c), code.Address());
            standin_game::CallSetter(c.setter, &object, 1, true);
            standin_game::CallSetter(c.setter, &object, 1, false);
            EXPECT_EQ(standin_game::AudioCallerFaults(), 2u);
        }
    }
}

TEST_F(GameAudioSetters, ACallFromInsideAnotherKeepsBothIntact)
{
    ProbeAll();
    int outer = 0;
    int inner = 0;
    // Static, because insideProbe is a plain function pointer: its lambda cannot capture, so it
    // reads this instead.
    static int* innerObject;
    innerObject = &inner;
    insideProbe = [](std::uint32_t value) {
        // Only the outer call nests, so the inner call's own probe run does not recurse.
        if (value != 0x11111111u) return;
        EXPECT_EQ(standin_game::CallSetter(AudioSetter::ChannelSetPaused, innerObject, 0xCCCCCC01u, false),
                  0xCCCCCC01u ^ 0xA5A5A5A5u);
    };
    EXPECT_EQ(standin_game::CallSetter(AudioSetter::EventSetVolume, &outer, 0x11111111u),
              0x11111111u ^ 0xA5A5A5A5u);
    const auto calls = Seen();
    // The outer call is recorded before insideProbe runs, so it comes first, each with its own
    // return address.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].returnAddress, standin_game::ElisionReturnAddress(AudioSetter::EventSetVolume));
    EXPECT_EQ(calls[0].object, reinterpret_cast<std::uintptr_t>(&outer));
    EXPECT_EQ(calls[1].returnAddress, standin_game::OtherReturnAddress(AudioSetter::ChannelSetPaused));
    EXPECT_EQ(calls[1].object, reinterpret_cast<std::uintptr_t>(&inner));
    EXPECT_EQ(calls[1].value, 0xCCCCCC01u);
    EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
}

TEST_F(GameAudioSetters, AFmodCallHookCallsASetterWhileAnotherIsInside)
{
    int outer = 0;
    int inner = 0;
    static int* innerObject;
    innerObject = &inner;
    static std::uint32_t innerResult;
    // It starts at 1, so a hook that never ran cannot pass as the inner call's 0.
    innerResult = 1;
    standin_fmod::SetCallHook([](standin_fmod::Method method, const std::uint32_t*) {
        if (method == standin_fmod::Method::EventSetVolume)
            innerResult = standin_game::CallSetter(AudioSetter::ChannelSetVolume, innerObject, 0x3E800000u);
    });
    EXPECT_EQ(standin_game::CallSetter(AudioSetter::EventSetVolume, &outer, 0x3F000000u), 0u);
    // The hook is removed before the checks, so no later call re-enters.
    standin_fmod::SetCallHook(nullptr);
    EXPECT_EQ(innerResult, 0u);

    const auto calls = FmodCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, standin_fmod::CallName(standin_fmod::Method::EventSetVolume));
    EXPECT_EQ(calls[0].arguments.at(1), 0x3F000000u);
    EXPECT_EQ(calls[1].name, standin_fmod::CallName(standin_fmod::Method::ChannelSetVolume));
    EXPECT_EQ(calls[1].arguments.at(1), 0x3E800000u);
    EXPECT_EQ(standin_fmod::StateOf(&outer).volumeBits, 0x3F000000u);
    EXPECT_EQ(standin_fmod::StateOf(&inner).volumeBits, 0x3E800000u);
    EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);
}

TEST_F(GameAudioSetters, ThreadsCallAtOnceWithoutMixingTheirCalls)
{
    ProbeAll();
    constexpr unsigned kCalls = 400;
    std::atomic<unsigned> wrong{0};
    static int objects[3];
    const auto run = [&](unsigned thread) {
        for (unsigned i = 0; i < kCalls; ++i) {
            const auto& c = kSetterCases[(i + thread) % 4];
            // The value packs the thread into the top byte and i below it. For example, thread 2
            // with i 5 gives 0x02000005, setter index (5 + 2) % 4 = 3, and the odd i picks the
            // other site.
            const std::uint32_t value = (thread << 24) | i;
            if (standin_game::CallSetter(c.setter, &objects[thread], value, i % 2 == 0) != (value ^ 0xA5A5A5A5u))
                ++wrong;
        }
    };
    std::thread first(run, 1u);
    std::thread second(run, 2u);
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(standin_game::AudioCallerFaults(), 0u);

    // Every call arrived with its own thread's object and value, through
    // the site its parity chose.
    const auto calls = Seen();
    // Two threads of 400 calls each, so 800 calls.
    ASSERT_EQ(calls.size(), 2 * kCalls);
    unsigned misrouted = 0;
    for (const SeenCall& call : calls) {
        // The thread and i are unpacked from the value, and the setter and site they chose are
        // recomputed to check the route.
        const unsigned thread = call.value >> 24;
        const unsigned i = call.value & 0xFFFFFF;
        const auto& c = kSetterCases[(i + thread) % 4];
        const std::uintptr_t expected = i % 2 == 0 ? standin_game::ElisionReturnAddress(c.setter)
                                                   : standin_game::OtherReturnAddress(c.setter);
        if ((thread != 1 && thread != 2) || call.returnAddress != expected ||
            call.object != reinterpret_cast<std::uintptr_t>(&objects[thread]))
            ++misrouted;
    }
    EXPECT_EQ(misrouted, 0u);
}

} // namespace
