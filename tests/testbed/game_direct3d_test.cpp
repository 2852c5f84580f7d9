// The game's Direct3D 9 start-up and frame check without any plug-in: its
// lookup through its import entries, the creation and the device check
// through the stand-in runtime's method tables, and the strict caller
// around every one of those calls.

#include "testbed/game/game_direct3d.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/direct3d9_control.h"
#include "testbed/win/libraries_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/window_control.h"
#include "tests/testbed/convention_cases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using standin::Direct3DMethod;
using standin::PresentParameters;

std::uint32_t Word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Compares the two records byte for byte over the whole struct. Any field that differs, including
// ones the runtime wrote back, makes the records unequal.
bool SameRecord(const PresentParameters& a, const PresentParameters& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// True only when all four bytes at the address lie from kRenderData up to the end of the game
// image. An address of end minus 4 passes; end minus 3 fails.
bool InGameData(std::uint32_t address)
{
    return address >= standin_game::kRenderData && address + 4 <= standin_game::kImageBase + standin_game::kSizeOfImage;
}

// Fills in only the swap effect, window, windowed flag and automatic depth stencil with its
// format. Width, height, back-buffer format and count keep the record's defaults, so the runtime
// has fields to write back; the start-up test expects 800, 600, 22 and 1 there.
PresentParameters WindowedRecord(HWND deviceWindow)
{
    PresentParameters record;
    record.SwapEffect = 1;
    record.hDeviceWindow = deviceWindow;
    record.Windowed = 1;
    record.EnableAutoDepthStencil = 1;
    record.AutoDepthStencilFormat = 75;
    return record;
}

class GameDirect3D : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        window = standin::CreateTestWindow(&DefWindowProcW);
        ASSERT_NE(window, nullptr);
    }
    // The last test provokes faults on purpose and rebuilds the game at its end, so this check
    // does not see them.
    void TearDown() override { EXPECT_EQ(standin_game::RenderCallFaults(), 0u); }
    HWND window = nullptr;
};

TEST_F(GameDirect3D, StartUpReachesTheRuntimeThroughItsImportEntriesAndKeepsWhatTheRuntimeWrote)
{
    const PresentParameters given = WindowedRecord(nullptr);   // size, count and format left to the runtime
    const standin_game::RenderStartup startup =
        standin_game::RunRenderStartup(given, window, standin_game::kD3dCreateSoftwareVertexProcessing);

    EXPECT_EQ(standin::LoadLibraryCalls(), std::vector<std::string>{"d3d9.dll"});
    EXPECT_EQ(startup.lookup.module, standin::Direct3D9Module());
    EXPECT_EQ(startup.lookup.createFunction,
              reinterpret_cast<std::uintptr_t>(GetProcAddress(standin::Direct3D9Module(), "Direct3DCreate9")));
    ASSERT_NE(startup.lookup.createFunction, 0u);

    const auto calls = standin::Direct3DCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, Direct3DMethod::Direct3DCreate9);
    // Direct3DCreate9 gets a single stack word, the 32 the game pushes.
    EXPECT_EQ(calls[0].arguments, std::vector<std::uint32_t>{32});
    ASSERT_EQ(standin::Direct3D9Objects().size(), 1u);
    EXPECT_EQ(startup.creation.direct3d, standin::Direct3D9Objects()[0]);

    const standin::Direct3DCall& create = calls[1];
    EXPECT_EQ(create.method, Direct3DMethod::CreateDevice);
    EXPECT_EQ(create.object, startup.creation.direct3d);
    // Six stack words follow the object: adapter, device type, focus window, behaviour flags,
    // record pointer and out cell for the device.
    ASSERT_EQ(create.arguments.size(), 6u);
    EXPECT_EQ(create.arguments[0], 0u) << "default adapter";
    EXPECT_EQ(create.arguments[1], 1u) << "HAL";
    EXPECT_EQ(create.arguments[2], Word(window));
    EXPECT_EQ(create.arguments[3], standin_game::kD3dCreateSoftwareVertexProcessing);
    // The record and the device cell are the game's own memory.
    ASSERT_TRUE(InGameData(create.arguments[4]));
    ASSERT_TRUE(InGameData(create.arguments[5]));
    ASSERT_TRUE(create.hasParameters);
    EXPECT_TRUE(SameRecord(create.parameters, given));
    EXPECT_EQ(create.result, standin::kD3dOk);

    EXPECT_EQ(startup.creation.create, standin::kD3dOk);
    ASSERT_EQ(standin::Device9Objects().size(), 1u);
    EXPECT_EQ(startup.creation.device, standin::Device9Objects()[0]);
    EXPECT_EQ(create.created, startup.creation.device);
    EXPECT_EQ(standin_game::RenderDevice(), startup.creation.device);
    // Reading the out cell through the recorded sixth word shows the runtime's write landed in the
    // game's own memory.
    EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(create.arguments[5]), Word(startup.creation.device));
    // What the runtime wrote into the game's record stays there.
    PresentParameters written = given;
    written.BackBufferWidth = 800;
    written.BackBufferHeight = 600;
    written.BackBufferFormat = 22;
    written.BackBufferCount = 1;
    EXPECT_TRUE(SameRecord(startup.creation.record, written));
    EXPECT_TRUE(SameRecord(*reinterpret_cast<const PresentParameters*>(create.arguments[4]), written));
    // Neither the lookup nor the creation caught a convention fault.
    EXPECT_EQ(startup.lookup.faults + startup.creation.faults, 0u);
}

// Each case breaks one step of the chain. The cases check that no later step is attempted and that
// no device is left behind.
TEST_F(GameDirect3D, StartUpStopsAtTheFirstStepThatGivesNothing)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool looksUp;          // GetProcAddress asked
        bool creates;          // the looked-up function called
        bool createsDevice;    // CreateDevice called
        HRESULT create;
    };
    const Case cases[] = {
        {"no d3d9.dll", [] { standin::SetSystemModulePresence("d3d9.dll", standin::ModulePresence::Absent); },
         false, false, false, standin_game::kRenderNotCalled},
        {"no Direct3DCreate9", [] { standin::HideExport("d3d9.dll", "Direct3DCreate9"); }, true, false, false,
         standin_game::kRenderNotCalled},
        {"no object", [] { standin::ScriptDirect3DResults(Direct3DMethod::Direct3DCreate9, E_FAIL); }, true, true,
         false, standin_game::kRenderNotCalled},
        {"creation refused",
         [] { standin::ScriptDirect3DResults(Direct3DMethod::CreateDevice, standin::kD3dErrNotAvailable); }, true,
         true, true, standin::kD3dErrNotAvailable},
    };
    // Reset and Build run per case because an absent module, a hidden export or a scripted result
    // would otherwise carry over to the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Reset();
        standin_game::Build();
        c.arrange();
        const standin_game::RenderStartup startup = standin_game::RunRenderStartup(WindowedRecord(nullptr), window);
        // A module handle exists whenever d3d9.dll loaded, and GetProcAddress is asked only then.
        EXPECT_EQ(startup.lookup.module != nullptr, c.looksUp);
        EXPECT_EQ(startup.lookup.createFunction != 0, c.creates);
        EXPECT_EQ(standin::Direct3DCalls(Direct3DMethod::Direct3DCreate9).size(), c.creates ? 1u : 0u);
        EXPECT_EQ(standin::Direct3DCalls(Direct3DMethod::CreateDevice).size(), c.createsDevice ? 1u : 0u);
        // The result stays kRenderNotCalled unless CreateDevice was reached; in the last case it
        // is the scripted refusal.
        EXPECT_EQ(startup.creation.create, c.create);
        EXPECT_EQ(startup.creation.device, nullptr);
        // Without a device the frame calls nothing.
        const standin_game::RenderFrame frame = standin_game::RunRenderFrame();
        // With no device stored, the frame does not even test the cooperative level.
        EXPECT_EQ(frame.cooperative, standin_game::kRenderNotCalled);
        EXPECT_EQ(standin::Direct3DCalls(Direct3DMethod::TestCooperativeLevel).size(), 0u);
    }
}

TEST_F(GameDirect3D, FrameResetsWithTheGamesRecordOnlyWhenTheDeviceCanBeReset)
{
    struct Case {
        const char* name;
        HRESULT cooperative;
        HRESULT reset;        // scripted for the Reset, if made
        bool resetMade;
    };
    // Only a device that is lost but can be reset leads to Reset. A plain lost device makes the
    // game wait, so no Reset is made.
    const Case cases[] = {
        {"device fine", standin::kD3dOk, standin::kD3dOk, false},
        {"device lost", standin::kD3dErrDeviceLost, standin::kD3dOk, false},
        {"not reset, reset works", standin::kD3dErrDeviceNotReset, standin::kD3dOk, true},
        {"not reset, reset fails", standin::kD3dErrDeviceNotReset, standin::kD3dErrDeviceLost, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Reset();
        standin_game::Build();
        const standin_game::RenderStartup startup = standin_game::RunRenderStartup(WindowedRecord(window), window);
        ASSERT_NE(startup.creation.device, nullptr);
        // Drops the two start-up calls, so only the frame's calls are counted below.
        standin::ClearDirect3DCalls();
        standin::ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, c.cooperative);
        if (c.reset != standin::kD3dOk) standin::ScriptDirect3DResults(Direct3DMethod::Reset, c.reset);

        // The reset record asks for 1280 by 720 instead of leaving the size to the runtime. A
        // Reset made with the start-up record would therefore fail the comparison below.
        PresentParameters resetRecord = WindowedRecord(window);
        resetRecord.BackBufferWidth = 1280;
        resetRecord.BackBufferHeight = 720;
        const standin_game::RenderFrame frame = standin_game::RunRenderFrame(resetRecord);
        EXPECT_EQ(frame.cooperative, c.cooperative);
        EXPECT_EQ(frame.resetMade, c.resetMade);
        const auto calls = standin::Direct3DCalls();
        // Either TestCooperativeLevel alone, or TestCooperativeLevel followed by Reset.
        ASSERT_EQ(calls.size(), c.resetMade ? 2u : 1u);
        EXPECT_EQ(calls[0].method, Direct3DMethod::TestCooperativeLevel);
        EXPECT_EQ(calls[0].object, startup.creation.device);
        EXPECT_TRUE(calls[0].arguments.empty());
        if (!c.resetMade) {
            EXPECT_EQ(frame.reset, standin_game::kRenderNotCalled);
            continue;
        }
        EXPECT_EQ(calls[1].method, Direct3DMethod::Reset);
        EXPECT_EQ(calls[1].object, startup.creation.device);
        ASSERT_EQ(calls[1].arguments.size(), 1u);
        // The game passes its own reset record from its data section, not a temporary copy.
        EXPECT_TRUE(InGameData(calls[1].arguments[0]));
        EXPECT_TRUE(SameRecord(calls[1].parameters, resetRecord));
        EXPECT_EQ(frame.reset, c.reset);
        // The runtime's write-back lands in the game's reset record on success only.
        PresentParameters expected = resetRecord;
        // A successful Reset writes the back-buffer format 22 and count 1 but keeps the 1280 by
        // 720 that was given. A failed one leaves the record as passed.
        if (c.reset == standin::kD3dOk) {
            expected.BackBufferFormat = 22;
            expected.BackBufferCount = 1;
        }
        EXPECT_TRUE(SameRecord(frame.resetRecord, expected));
        // Checks both the copy reported by the frame and the record still in the game's memory.
        EXPECT_TRUE(SameRecord(standin_game::RenderResetRecord(), expected));
    }
}

// Every call of the three routines, reached by a callee that breaks one
// rule at a time, while the other calls go to well-behaved stand-ins.
namespace fake {

// Written by each generated callee with its ESP at entry; zero means the callee was never reached.
std::uint32_t espAtEntry = 0;
// Method tables whose slots the test fills per iteration with a well-behaved fake or the broken
// callee.
void* direct3dTable[standin::kDirect3D9SlotCount] = {};
void* deviceTable[standin::kDevice9SlotCount] = {};
// Each object's first word holds its table's address. A pointer to these variables therefore acts
// as the object the game calls methods on.
void* direct3d = direct3dTable;
void* device = deviceTable;

// force_align_arg_pointer realigns the stack on entry, because the game calls with ESP aligned to
// 4 bytes only.
__attribute__((force_align_arg_pointer)) void* WINAPI Create(UINT)
{
    return &direct3d;
}
// What the GetProcAddress fake hands back. The Create case swaps it for the broken callee.
void* createFunction = reinterpret_cast<void*>(&Create);

// Returns a fixed non-null handle; none of the fakes looks through it.
__attribute__((force_align_arg_pointer)) HMODULE WINAPI Load(LPCSTR)
{
    return reinterpret_cast<HMODULE>(0x10000000);
}

__attribute__((force_align_arg_pointer)) FARPROC WINAPI Lookup(HMODULE, LPCSTR)
{
    return reinterpret_cast<FARPROC>(createFunction);
}

// Stores the fake device through the out cell and returns 0, so start-up goes on to the frame.
__attribute__((force_align_arg_pointer)) HRESULT WINAPI CreateDevice(void*, UINT, DWORD, HWND, DWORD, void*,
                                                                     void** out)
{
    *out = &device;
    return 0;
}

// Always reports a device that needs a reset, so every frame also reaches Reset, and Reset can be
// tested as a callee.
__attribute__((force_align_arg_pointer)) HRESULT WINAPI TestCooperativeLevel(void*)
{
    return standin::kD3dErrDeviceNotReset;
}

__attribute__((force_align_arg_pointer)) HRESULT WINAPI Reset(void*, void*)
{
    return 0;
}

} // namespace fake

// Every one of the six calls the game makes is routed in turn to a callee that removes a wrong
// number of bytes or loses one register. The game must count exactly one fault and still make
// every later call.
TEST_F(GameDirect3D, EveryCallIsMadeOnAFourByteStackAndABrokenConventionIsCaught)
{
    using namespace Xbyak::util;
    // extraRemoved is added to the bytes the callee's ret removes; faults is the fault count the
    // game must report.
    struct Callee {
        const char* name;
        void (*emit)(Xbyak::CodeGenerator&);
        int extraRemoved;
        std::uint32_t faults;
    };
    // -4 leaves one pushed word on the stack; +4 removes a word that belongs to the caller. Either
    // is one fault.
    std::vector<Callee> callees = {{"kept", [](Xbyak::CodeGenerator&) {}, 0, 0},
                                   {"four bytes left", [](Xbyak::CodeGenerator&) {}, -4, 1},
                                   {"four bytes too many", [](Xbyak::CodeGenerator&) {}, 4, 1}};
    // Each register loss in the shared convention cases adds one callee that returns correctly but
    // loses that register.
    for (const convention_test::RegisterLoss& loss : convention_test::kRegisterLosses)
        callees.push_back({loss.name, loss.emit, 0, 1});

    enum class Position { LoadLibrary, GetProcAddress, Create, CreateDevice, TestCooperativeLevel, Reset };
    struct Call {
        const char* name;
        Position position;
        // Stack words the callee must remove, counting the object pointer of a method:
        // CreateDevice has the object plus six.
        int arguments;
        void (*work)(Xbyak::CodeGenerator&);   // what the callee must do for the game to go on
    };
    const Call calls[] = {
        {"LoadLibraryA", Position::LoadLibrary, 1, [](Xbyak::CodeGenerator& c) { c.mov(c.eax, 0x10000000); }},
        {"GetProcAddress", Position::GetProcAddress, 2,
         [](Xbyak::CodeGenerator& c) { c.mov(c.eax, Word(fake::createFunction)); }},
        {"Direct3DCreate9", Position::Create, 1, [](Xbyak::CodeGenerator& c) { c.mov(c.eax, Word(&fake::direct3d)); }},
        {"CreateDevice", Position::CreateDevice, 7,
         [](Xbyak::CodeGenerator& c) {
             // With ESP still as at entry, [esp] is the return address and the arguments start at
             // esp+4. The seventh word, the device out cell, is at 4 + 6×4 = 28.
             c.mov(c.eax, c.ptr[c.esp + 28]);
             c.mov(c.dword[c.eax], Word(&fake::device));
             // Returns 0 after storing the device, so the game treats the creation as a success.
             c.xor_(c.eax, c.eax);
         }},
        {"TestCooperativeLevel", Position::TestCooperativeLevel, 1,
         [](Xbyak::CodeGenerator& c) { c.mov(c.eax, static_cast<std::uint32_t>(standin::kD3dErrDeviceNotReset)); }},
        {"Reset", Position::Reset, 2, [](Xbyak::CodeGenerator& c) { c.xor_(c.eax, c.eax); }},
    };

    for (const Call& call : calls) {
        for (const Callee& callee : callees) {
            SCOPED_TRACE(std::string(call.name) + ": " + callee.name);
            // Rebuilding restores the import entries and clears the fault count left by the
            // previous case.
            standin_game::Build();
            Xbyak::CodeGenerator code(256);
            // Stored first, before any emitted instruction can move ESP, so the value is ESP at
            // entry.
            code.mov(code.ptr[reinterpret_cast<std::uintptr_t>(&fake::espAtEntry)], esp);
            callee.emit(code);
            call.work(code);
            // ret n removes the return address and n more bytes. For Reset with two words that is
            // 8, or 12 for "four bytes too many".
            code.ret(4 * call.arguments + callee.extraRemoved);
            code.ready();
            // The code buffer lives until the end of this iteration. Every slot and entry below is
            // rewritten each iteration, so only this iteration's calls reach it.
            void* const broken = const_cast<std::uint8_t*>(code.getCode());

            // Only the position under test gets the broken callee; every other call goes to its
            // fake, so the chain still runs to the end.
            fake::createFunction =
                call.position == Position::Create ? broken : reinterpret_cast<void*>(&fake::Create);
            // Slot 16 of the Direct3D table serves CreateDevice here, slot 3 of the device table
            // serves TestCooperativeLevel, and slot 16 serves Reset.
            fake::direct3dTable[16] =
                call.position == Position::CreateDevice ? broken : reinterpret_cast<void*>(&fake::CreateDevice);
            fake::deviceTable[3] = call.position == Position::TestCooperativeLevel
                                       ? broken
                                       : reinterpret_cast<void*>(&fake::TestCooperativeLevel);
            fake::deviceTable[16] = call.position == Position::Reset ? broken : reinterpret_cast<void*>(&fake::Reset);
            // Import entries are written after Build, so the game's LoadLibraryA and
            // GetProcAddress go to the fakes or to the broken callee.
            standin_game::WriteDword(
                standin_game::ImportEntryAddress("KERNEL32.dll", "GetProcAddress"),
                Word(call.position == Position::GetProcAddress ? broken : reinterpret_cast<void*>(&fake::Lookup)));
            standin_game::WriteDword(
                standin_game::ImportEntryAddress("KERNEL32.dll", "LoadLibraryA"),
                Word(call.position == Position::LoadLibrary ? broken : reinterpret_cast<void*>(&fake::Load)));

            // Cleared so the check below proves this iteration's callee ran.
            fake::espAtEntry = 0;
            const standin_game::RenderStartup startup = standin_game::RunRenderStartup(WindowedRecord(window), window);
            const standin_game::RenderFrame frame = standin_game::RunRenderFrame();
            ASSERT_NE(fake::espAtEntry, 0u) << "the callee was reached";
            // ESP was 12 mod 16 before the call pushed its return address. For example, an entry
            // ESP of 0x0019FEF8 gives 0x0019FEFC, which is 12 mod 16.
            EXPECT_EQ((fake::espAtEntry + 4) % 16, 12u) << "ESP at the call: aligned to 4 bytes only";
            // The faults in the three reports add up to the game's own count: none for the kept
            // callee, one for every other callee.
            EXPECT_EQ(startup.lookup.faults + startup.creation.faults + frame.faults, callee.faults);
            EXPECT_EQ(standin_game::RenderCallFaults(), callee.faults);
            // A caught fault does not stop the game: every later call is made.
            EXPECT_EQ(startup.creation.device, &fake::device);
            EXPECT_EQ(frame.cooperative, standin::kD3dErrDeviceNotReset);
            EXPECT_TRUE(frame.resetMade);
            EXPECT_EQ(frame.reset, 0);
        }
    }
    standin_game::Build();   // the faults of the cases above are the cases' own
}

} // namespace
