// The input replacements called by the stand-in game's own call sites, which
// check the stack and the registers a callee must keep: the game's
// DirectInput start-up and per-frame poll, its window, and its clip and
// settings calls.
#include "freshcoat/input/raw_mouse_window.h"
#include "input_test_support.h"
#include "testbed/game/game_input.h"

#include <gtest/gtest.h>

namespace {

using namespace input_test;

class InputInGameTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The default Switches keep raw input on and logging off. StartOver rebuilds the game, so
        // calling SetUp again gives a new process.
        StartOver(Switches().Clip(true).Guard(true));
        const HMODULE image = standin_game::Image();
        InstallRawMouseInput(image);
        InstallCursorClipHook(image);
        InstallSettingsGuard(image);
        // DirectInput's own report, motion (7, -3, 120) with the left button down, is what a poll
        // returns where raw motion does not replace it.
        standin::SetMouseState(OwnMouseState());
    }

    // Runs after every test, so the last pass of a looping test is checked as well.
    void TearDown() override { ExpectConventionsKept(); }

    // Checked before each fresh start, which forgets the counts.
    static void ExpectConventionsKept()
    {
        // Both counts must be zero: the game's call sites and the window procedure found no broken
        // stack or callee-kept register.
        EXPECT_EQ(standin_game::InputCallFaults(), 0u);
        EXPECT_EQ(standin::WindowProcedureFaults(), 0u);
    }

    // Runs the game's DirectInput start-up with the narrow or the wide interface. Creation and
    // both cooperative levels must succeed, and afterwards the game window's procedure must be
    // RawInputWindowProcedure.
    static HWND StartGame(bool wide)
    {
        const HWND window = standin_game::CreateGameWindow();
        standin_game::InputStartOptions options;
        options.wideInterface = wide;
        const standin_game::InputStart start = standin_game::StartDirectInput(window, options);
        EXPECT_EQ(start.create, standin::kDiOk);
        EXPECT_EQ(start.mouse.cooperativeLevel, standin::kDiOk);
        EXPECT_EQ(start.keyboard.cooperativeLevel, standin::kDiOk);
        EXPECT_EQ(standin::WindowProcedure(window), &RawInputWindowProcedure);
        return window;
    }
};

TEST_F(InputInGameTest, RawMotionReachesTheCameraAndKeyboardBytesStayTheirOwn)
{
    // Both interface widths are run. Each pass checks the previous pass's counts before SetUp
    // starts a fresh process.
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide);
        ExpectConventionsKept();
        SetUp();
        std::array<BYTE, 256> keys{};
        // The game's keyboard buffer must equal this array byte for byte, so raw mouse handling
        // leaves keyboard bytes alone.
        keys[0x1E] = 0x80;
        standin::SetKeyboardState(keys);
        const HWND window = StartGame(wide);

        // The two packets add up to x = 40 + 2 = 42 and y = -25. The first poll reports that sum
        // in place of DirectInput's lX and lY, while lZ stays at DirectInput's 120.
        standin::DeliverRawMouse(window, 40, -25);
        standin::DeliverRawMouse(window, 2, 0);
        standin_game::InputFrame frame = standin_game::RunInputFrame();
        EXPECT_EQ(frame.mouse, standin::kDiOk);
        EXPECT_EQ(frame.keyboard, standin::kDiOk);
        EXPECT_EQ(frame.mouseState.lX, 42);
        EXPECT_EQ(frame.mouseState.lY, -25);
        EXPECT_EQ(frame.mouseState.lZ, OwnMouseState().lZ);
        EXPECT_EQ(standin_game::KeyboardState(), keys);

        // No raw motion is pending, so lX falls back to DirectInput's 7. The camera totals are 42
        // + 7 = 49 and -25 + -3 = -28.
        frame = standin_game::RunInputFrame();
        EXPECT_EQ(frame.mouseState.lX, OwnMouseState().lX);
        EXPECT_EQ(standin_game::CameraMotionTotal().x, 42 + OwnMouseState().lX);
        EXPECT_EQ(standin_game::CameraMotionTotal().y, -25 + OwnMouseState().lY);
        // WM_INPUT still reaches the game's own procedure.
        int wmInput = 0;
        // The game's own procedure still receives one WM_INPUT per delivered packet, two in all.
        for (const standin_game::GameWindowMessage& message : standin_game::GameWindowMessages())
            wmInput += message.message == WM_INPUT;
        EXPECT_EQ(wmInput, 2);
    }
}

TEST_F(InputInGameTest, TheClipFollowsTheFocusAndTheGuardAnswers)
{
    // The hooked ClipCursor keeps the 1280x720 rectangle. Deactivation (WM_ACTIVATEAPP with wParam
    // 0) releases it and reactivation restores it.
    const HWND window = StartGame(false);
    const RECT clip{0, 0, 1280, 720};
    ASSERT_TRUE(standin_game::RunClipCursor(&clip));
    standin::DeliverMessage(window, WM_ACTIVATEAPP, 0, 0);
    EXPECT_FALSE(standin::CurrentClip().has_value());
    standin::DeliverMessage(window, WM_ACTIVATEAPP, 1, 0);
    ASSERT_TRUE(standin::CurrentClip().has_value());
    EXPECT_EQ(standin::CurrentClip()->right, 1280);

    // A game that lets its clip go when deactivated gets nothing back.
    standin_game::SetReleaseClipOnDeactivate(true);
    standin::DeliverMessage(window, WM_ACTIVATEAPP, 0, 0);
    standin::DeliverMessage(window, WM_ACTIVATEAPP, 1, 0);
    EXPECT_FALSE(standin::CurrentClip().has_value());

    SetLastError(99);
    EXPECT_TRUE(standin_game::RunSystemParametersInfo(true, SPI_SETMOUSESPEED, 0,
                                                       reinterpret_cast<PVOID>(std::uintptr_t{2}), 0));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(standin::MouseSpeed(), 10u);
    UINT speed = 0;
    EXPECT_TRUE(standin_game::RunSystemParametersInfo(false, SPI_GETMOUSESPEED, 0, &speed, 0));
    EXPECT_EQ(speed, 10u);
}

} // namespace
