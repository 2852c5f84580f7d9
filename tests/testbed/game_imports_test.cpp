// What the game's import entries lead to: routines that record the call and
// remove exactly their arguments, or the stand-in Windows layer itself.

#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/testbed/game_call_probe.h"

#include <gtest/gtest.h>

namespace {

class GameImports : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
};

// One import to call through: the DLL and exact import name as the image spells them, and how many
// 32-bit stack words its routine must remove.
struct Method {
    const char* dll;
    const char* name;
    int stackArguments;   // the object pointer included
};

// Stack words per method, from each method's parameter list plus `this`.
const Method kMethods[] = {
    {"fmodex.dll", "?getDriverCaps@System@FMOD@@QAG?AW4FMOD_RESULT@@HPAIPAH1PAW4FMOD_SPEAKERMODE@@@Z", 6},
    {"fmodex.dll", "?setSpeakerMode@System@FMOD@@QAG?AW4FMOD_RESULT@@W4FMOD_SPEAKERMODE@@@Z", 2},
    {"fmodex.dll", "?setSoftwareFormat@System@FMOD@@QAG?AW4FMOD_RESULT@@HW4FMOD_SOUND_FORMAT@@HHW4FMOD_DSP_RESAMPLER@@@Z", 6},
    {"fmodex.dll", "?setDSPBufferSize@System@FMOD@@QAG?AW4FMOD_RESULT@@IH@Z", 3},
    {"fmodex.dll", "?setSoftwareChannels@System@FMOD@@QAG?AW4FMOD_RESULT@@H@Z", 2},
    {"fmodex.dll", "?getVersion@System@FMOD@@QAG?AW4FMOD_RESULT@@PAI@Z", 2},
    {"fmodex.dll", "?createStream@System@FMOD@@QAG?AW4FMOD_RESULT@@PBDIPAUFMOD_CREATESOUNDEXINFO@@PAPAVSound@2@@Z", 5},
    {"fmodex.dll", "?createSound@System@FMOD@@QAG?AW4FMOD_RESULT@@PBDIPAUFMOD_CREATESOUNDEXINFO@@PAPAVSound@2@@Z", 5},
    {"fmodex.dll", "?playSound@System@FMOD@@QAG?AW4FMOD_RESULT@@W4FMOD_CHANNELINDEX@@PAVSound@2@_NPAPAVChannel@2@@Z", 5},
    {"fmodex.dll", "?getOpenState@Sound@FMOD@@QAG?AW4FMOD_RESULT@@PAW4FMOD_OPENSTATE@@PAIPA_N@Z", 4},
    {"fmodex.dll", "?set3DListenerAttributes@System@FMOD@@QAG?AW4FMOD_RESULT@@HPBUFMOD_VECTOR@@000@Z", 6},
    {"fmodex.dll", "?stop@Channel@FMOD@@QAG?AW4FMOD_RESULT@@XZ", 1},
    {"fmodex.dll", "?setPaused@Channel@FMOD@@QAG?AW4FMOD_RESULT@@_N@Z", 2},
    {"fmodex.dll", "?setVolume@Channel@FMOD@@QAG?AW4FMOD_RESULT@@M@Z", 2},
    {"fmodex.dll", "?setFrequency@Channel@FMOD@@QAG?AW4FMOD_RESULT@@M@Z", 2},
    {"fmodex.dll", "?set3DMinMaxDistance@Channel@FMOD@@QAG?AW4FMOD_RESULT@@MM@Z", 3},
    {"fmodex.dll", "?set3DAttributes@Channel@FMOD@@QAG?AW4FMOD_RESULT@@PBUFMOD_VECTOR@@0@Z", 3},
    {"fmod_event.dll", "?start@Event@FMOD@@QAG?AW4FMOD_RESULT@@XZ", 1},
    {"fmod_event.dll", "?getState@Event@FMOD@@QAG?AW4FMOD_RESULT@@PAI@Z", 2},
    {"fmod_event.dll", "?setPaused@Event@FMOD@@QAG?AW4FMOD_RESULT@@_N@Z", 2},
    {"fmod_event.dll", "?setVolume@Event@FMOD@@QAG?AW4FMOD_RESULT@@M@Z", 2},
    {"fmod_event.dll", "?setPitch@Event@FMOD@@QAG?AW4FMOD_RESULT@@M@Z", 2},
    {"fmod_event.dll", "?stop@Event@FMOD@@QAG?AW4FMOD_RESULT@@_N@Z", 2},
    {"fmod_event.dll", "?set3DAttributes@Event@FMOD@@QAG?AW4FMOD_RESULT@@PBUFMOD_VECTOR@@00@Z", 4},
    {"USER32.dll", "#10", 0},
};

// Every method is called through its entry with its own argument count, so each routine must
// record the call and pop exactly that many words.
TEST_F(GameImports, CallsThroughEntriesAreRecordedAndRemoveTheirArguments)
{
    std::vector<std::string> expected;
    for (const Method& method : kMethods) {
        SCOPED_TRACE(method.name);
        std::vector<std::uint32_t> arguments;
        // Distinct values 0xA000, 0xA001 and so on let the recorded arguments show any reordering
        // or off-by-one stack read.
        for (int i = 0; i < method.stackArguments; ++i) arguments.push_back(0xA000 + i);
        const std::uintptr_t entry = standin_game::ImportEntryAddress(method.dll, method.name);
        ASSERT_NE(entry, 0u);
        // stackLeft counts the words still on the stack after the call returns: 0 means the callee
        // removed exactly its arguments, and a negative or positive value means too many or too
        // few.
        const auto outcome = game_call_probe::Call(entry, true, arguments);
        EXPECT_EQ(outcome.stackLeft, 0);
        EXPECT_EQ(outcome.result, 0u);   // FMOD_OK
        // The newest record is the call just made, so back() identifies it.
        const auto records = standin_game::ImportCallRecords();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().name, std::string(method.dll) + "!" + method.name);
        EXPECT_EQ(records.back().arguments, arguments);
        expected.push_back(records.back().name);
    }
    // ImportCalls lists one name per call, in call order, matching the records checked one by one
    // above.
    EXPECT_EQ(standin_game::ImportCalls(), expected);

    standin_game::ClearImportCalls();
    EXPECT_TRUE(standin_game::ImportCalls().empty());
}

TEST_F(GameImports, ResultsCanBeSetAndBuildForgetsThem)
{
    // Index 5 is the getVersion entry of kMethods; reordering that table changes which method this
    // test drives.
    const Method& version = kMethods[5];
    // The result is set under a different DLL spelling than the one the entry is looked up by, so
    // result lookup also matches DLL names regardless of case.
    standin_game::SetImportResult("FMODEX.dll", version.name, 23);
    const std::uintptr_t entry = standin_game::ImportEntryAddress(version.dll, version.name);
    EXPECT_EQ(game_call_probe::Call(entry, true, {1, 2}).result, 23u);

    // A rebuild clears both the call log and the set results, so the same entry returns 0 again.
    standin_game::Build();
    EXPECT_TRUE(standin_game::ImportCalls().empty());
    EXPECT_EQ(game_call_probe::Call(entry, true, {1, 2}).result, 0u);
}

TEST_F(GameImports, EntriesOfFunctionsTheLayerExportsLeadIntoIt)
{
    EXPECT_EQ(standin_game::OriginalImportTarget("KERNEL32.dll", "Sleep"), reinterpret_cast<std::uintptr_t>(&Sleep));
    EXPECT_EQ(standin_game::OriginalImportTarget("kernel32.dll", "GetTickCount"),
              reinterpret_cast<std::uintptr_t>(&GetTickCount));
    EXPECT_EQ(standin_game::OriginalImportTarget("KERNEL32.dll", "GetProcAddress"),
              reinterpret_cast<std::uintptr_t>(&GetProcAddress));

    // The game's Sleep reaches the layer, which records it and keeps time.
    const std::uintptr_t entry = standin_game::ImportEntryAddress("KERNEL32.dll", "Sleep");
    const DWORD before = GetTickCount();
    // Sleep removes its one argument like any stdcall routine.
    EXPECT_EQ(game_call_probe::Call(entry, true, {7}).stackLeft, 0);
    EXPECT_EQ(standin::SleepCalls(), std::vector<DWORD>{7});
    EXPECT_EQ(GetTickCount() - before, 7u);
    // Calls that reach the layer are recorded by the layer, not in the game's import call log.
    EXPECT_TRUE(standin_game::ImportCalls().empty());

    // Whatever WINMM's entries lead to, they remove their one argument.
    for (const char* name : {"timeBeginPeriod", "timeEndPeriod"}) {
        const std::uintptr_t winmm = standin_game::ImportEntryAddress("WINMM.dll", name);
        ASSERT_NE(winmm, 0u);
        EXPECT_EQ(game_call_probe::Call(winmm, true, {1}).stackLeft, 0) << name;
    }
    // Both calls land in the layer's timer log in call order: the begin first, then the end with
    // period 1 and a success result.
    const auto periods = standin::TimerPeriodCalls();
    ASSERT_EQ(periods.size(), 2u);
    EXPECT_TRUE(periods[0].begin);
    EXPECT_FALSE(periods[1].begin);
    EXPECT_EQ(periods[1].period, 1u);
    EXPECT_EQ(periods[1].result, static_cast<MMRESULT>(TIMERR_NOERROR));
}

TEST_F(GameImports, EntriesAreLookedUpByDllIgnoringCaseAndFunctionExactly)
{
    // The DLL name matches regardless of case but must include its extension; the function name
    // must match exactly, and an unknown name yields 0 from both lookups.
    EXPECT_EQ(standin_game::ImportEntryAddress("kernel32.DLL", "SetProcessAffinityMask"), 0x6381B4u);
    EXPECT_EQ(standin_game::ImportEntryAddress("KERNEL32.dll", "setprocessaffinitymask"), 0u);
    EXPECT_EQ(standin_game::ImportEntryAddress("KERNEL32", "SetProcessAffinityMask"), 0u);
    EXPECT_EQ(standin_game::ImportEntryAddress("USER32.dll", "NoSuchFunction"), 0u);
    EXPECT_EQ(standin_game::OriginalImportTarget("USER32.dll", "NoSuchFunction"), 0u);
}

} // namespace
