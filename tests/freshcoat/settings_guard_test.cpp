// The mouse and accessibility settings guard, called through the game's
// SystemParametersInfoA/W import entries.
#include "freshcoat/input/settings_guard.h"
#include "input_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace input_test;

using SpiFunction = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT);

// Reads the address now stored in the game's USER32 import entry for the ANSI or wide function, so
// the test calls whatever the guard left there, the same way the game's own call would reach it.
SpiFunction GameSpi(bool wide)
{
    return reinterpret_cast<SpiFunction>(static_cast<std::uintptr_t>(standin_game::ReadDword(
        standin_game::ImportEntryAddress("USER32.dll", wide ? "SystemParametersInfoW" : "SystemParametersInfoA"))));
}

std::vector<std::string> SpiLines()
{
    std::vector<std::string> lines;
    for (const std::string& line : standin::MessageLines()) {
        // Keeps only lines about SystemParametersInfo and drops those starting with "Patched"
        // (rfind at position 0 is a starts-with test), so lines written while the import entries
        // are patched never count against the per-call lines a case expects.
        if (line.find("SystemParametersInfo") != std::string::npos && line.rfind("Patched", 0) != 0)
            lines.push_back(line);
    }
    return lines;
}

class SettingsGuardTest : public ::testing::Test {
protected:
    // Every test starts with the guard on; tests that need other switches call Start again, which
    // rebuilds everything from scratch.
    void SetUp() override { Start(Switches().Guard(true)); }

    static void Start(const Switches& switches)
    {
        StartOver(switches);
        // The guard goes in after StartOver has set up a fresh game, and the message lines are
        // cleared after it, so a test sees only the lines its own calls produce.
        InstallSettingsGuard(standin_game::Image());
        standin::ClearMessageLines();
    }
};

// Arguments each action accepts from the stand-in settings.
struct Arguments {
    // Passed as the uiParam argument; data is passed as pvParam.
    UINT parameter;
    PVOID data;
};

int mouseValues[3];
UINT speed;
// Each structure names its own size, as the actions require.
FILTERKEYS filterKeys = [] { FILTERKEYS keys{}; keys.cbSize = sizeof keys; return keys; }();
TOGGLEKEYS toggleKeys = [] { TOGGLEKEYS keys{}; keys.cbSize = sizeof keys; return keys; }();
STICKYKEYS stickyKeys = [] { STICKYKEYS keys{}; keys.cbSize = sizeof keys; return keys; }();

TEST_F(SettingsGuardTest, GuardedActionsAreAnsweredWithoutChangingAnything)
{
    struct Case {
        UINT action;
        const char* name;
        bool guarded;
        Arguments arguments;
    };
    const Case cases[] = {
        {SPI_GETMOUSE, "SPI_GETMOUSE", false, {0, mouseValues}},
        {SPI_SETMOUSE, "SPI_SETMOUSE", true, {0, mouseValues}},
        {SPI_SETMOUSEBUTTONSWAP, "SPI_SETMOUSEBUTTONSWAP", true, {1, nullptr}},
        {SPI_GETFILTERKEYS, "SPI_GETFILTERKEYS", false, {sizeof filterKeys, &filterKeys}},
        {SPI_SETFILTERKEYS, "SPI_SETFILTERKEYS", true, {sizeof filterKeys, &filterKeys}},
        {SPI_GETTOGGLEKEYS, "SPI_GETTOGGLEKEYS", false, {sizeof toggleKeys, &toggleKeys}},
        {SPI_SETTOGGLEKEYS, "SPI_SETTOGGLEKEYS", true, {sizeof toggleKeys, &toggleKeys}},
        {SPI_GETSTICKYKEYS, "SPI_GETSTICKYKEYS", false, {sizeof stickyKeys, &stickyKeys}},
        {SPI_SETSTICKYKEYS, "SPI_SETSTICKYKEYS", true, {sizeof stickyKeys, &stickyKeys}},
        {SPI_GETMOUSESPEED, "SPI_GETMOUSESPEED", false, {0, &speed}},
        {SPI_SETMOUSESPEED, "SPI_SETMOUSESPEED", true, {0, reinterpret_cast<PVOID>(std::uintptr_t{3})}},
        {SPI_SETCURSORS, "SPI_UNKNOWN", false, {0, nullptr}},
    };
    for (bool wide : {false, true}) {
        const std::string function = wide ? "SystemParametersInfoW" : "SystemParametersInfoA";
        for (const Case& c : cases) {
            SCOPED_TRACE(function + " " + c.name);
            Start(Switches().Log(true).Guard(true));
            EXPECT_EQ(SpiActionName(c.action), std::string(c.name));
            // A nonzero last error before the call, so the zero checked for guarded actions shows
            // the guard set it rather than leaving an old value.
            SetLastError(1234);
            const BOOL result = GameSpi(wide)(c.action, c.arguments.parameter, c.arguments.data, 0);
            EXPECT_TRUE(result);
            std::string line;
            if (c.guarded) {
                EXPECT_EQ(GetLastError(), 0u);
                EXPECT_TRUE(standin::SystemParametersCalls().empty());
                EXPECT_EQ(standin::SystemSettingsChanges(), 0u);
                line = "Blocked " + function + " input/accessibility mutation: " + c.name;
            } else {
                ASSERT_EQ(standin::SystemParametersCalls().size(), 1u);
                EXPECT_EQ(standin::SystemParametersCalls()[0].wide, wide);
                EXPECT_EQ(standin::SystemParametersCalls()[0].action, c.action);
                // For a name the guard does not know, the action number is appended in hex, e.g.
                // "SystemParametersInfoA(SPI_UNKNOWN/0x57) -> result=1".
                line = function + "(" + c.name + (c.action == SPI_SETCURSORS ? "/0x57" : "") + ") -> result=1";
            }
            EXPECT_EQ(SpiLines(), std::vector<std::string>{line});
        }
    }
    EXPECT_EQ(standin::MouseSpeed(), 10u);
}

TEST_F(SettingsGuardTest, GuardOffPassesMutationsOn)
{
    Start(Switches().Guard(false));
    EXPECT_TRUE(GameSpi(true)(SPI_SETMOUSESPEED, 0, reinterpret_cast<PVOID>(std::uintptr_t{3}), 0));
    EXPECT_EQ(standin::MouseSpeed(), 3u);
    EXPECT_TRUE(GameSpi(false)(SPI_SETMOUSEBUTTONSWAP, 1, nullptr, 0));
    EXPECT_TRUE(standin::MouseButtonsSwapped());
    EXPECT_TRUE(SpiLines().empty());
}

TEST_F(SettingsGuardTest, PassThroughsKeepTheRealResultAndLastError)
{
    constexpr DWORD kNoAccess = 998;
    struct Case {
        bool log;
        bool guard;
        UINT action;
        Arguments arguments;
        std::vector<std::string> lines;
    };
    // A pass-through read is logged with its real result=0 only when logging is on; with the guard
    // off, even a set action is passed on and logged the same way.
    const Case cases[] = {
        {true, true, SPI_GETMOUSESPEED, {0, nullptr}, {"SystemParametersInfoA(SPI_GETMOUSESPEED) -> result=0"}},
        {false, true, SPI_GETMOUSESPEED, {0, nullptr}, {}},
        {true, false, SPI_SETMOUSE, {0, nullptr}, {"SystemParametersInfoA(SPI_SETMOUSE) -> result=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        Start(Switches().Log(c.log).Guard(c.guard));
        // Zero beforehand, so the 998 afterwards can only come from the passed-on call.
        SetLastError(0);
        EXPECT_FALSE(GameSpi(false)(c.action, c.arguments.parameter, c.arguments.data, 0));
        EXPECT_EQ(GetLastError(), kNoAccess);
        EXPECT_EQ(SpiLines(), c.lines);
    }
}

TEST_F(SettingsGuardTest, WithoutPreviousPointersOnlyTheGuardAnswers)
{
    // Clearing the saved previous pointers leaves the hooks with nothing to forward to. A
    // pass-through action then fails with ERROR_PROC_NOT_FOUND, while a guarded action is still
    // answered TRUE, because the guard (on since SetUp) blocks it without calling on.
    previousSystemParametersInfoA = nullptr;
    previousSystemParametersInfoW = nullptr;
    SetLastError(0);
    EXPECT_FALSE(SystemParametersInfoAHook(SPI_GETMOUSESPEED, 0, &speed, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // Nonzero beforehand, so the zero afterwards shows the guard reset it.
    SetLastError(7);
    EXPECT_TRUE(SystemParametersInfoWHook(SPI_SETMOUSESPEED, 0, reinterpret_cast<PVOID>(std::uintptr_t{3}), 0));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(standin::SystemParametersCalls().empty());
    // The blocked line is composed with logging off too.
    EXPECT_EQ(SpiLines(), std::vector<std::string>{
                              "Blocked SystemParametersInfoW input/accessibility mutation: SPI_SETMOUSESPEED"});
}

} // namespace
