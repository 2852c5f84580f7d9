// Freshcoat with its default settings in the stand-in game: the game's frame
// limiter paced in simulated time, in the foreground and in the background;
// raw mouse motion reaching the game's camera through its DirectInput poll;
// the cursor clip following the focus; the settings guard.
#include "testbed/game/game_input.h"
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/direct_input_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/window_control.h"
#include "tests/support/counter_clock.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

constexpr std::uint32_t kForegroundUs = 16667;   // 60 Hz
constexpr std::uint32_t kBackgroundUs = 66667;   // 15 Hz
// How far the simulated clock moves per query of the game's frame-time
// routine, so the pacing routine's spin sees time pass; also how late a
// frame may end.
constexpr std::uint32_t kQueryStepUs = 5;

std::size_t LinesStartingWith(const std::string& prefix)
{
    const auto lines = standin::MessageLines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(prefix, 0) == 0;
    }));
}

bool ClippedTo(const RECT& expected)
{
    const auto clip = standin::CurrentClip();
    return clip && clip->left == expected.left && clip->top == expected.top && clip->right == expected.right &&
           clip->bottom == expected.bottom;
}

struct Frame {
    std::uint32_t returned;   // what the limiter's frame-time call gave the game
    std::uint64_t lasted;     // simulated time from the end of the last frame
};

class FreshcoatInputPacing : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }

    // Loads Freshcoat with the given settings file (none: defaults), lets its
    // installer finish, then starts the game's window and input as the game
    // does after its plug-ins are loaded.
    void Start(const std::string& settings = "")
    {
        const std::string module = dir.File("Freshcoat.asi");
        std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Freshcoat.asi", module);
        if (!settings.empty()) dir.Write("Freshcoat.ini", settings);
        loaded = standin_loader::LoadPlugin(module);
        ASSERT_NE(loaded.handle, nullptr);
        standin::JoinAllThreads();
        ASSERT_EQ(standin::Threads().size(), 1u);
        ASSERT_EQ(standin::Threads()[0].exitCode, 0u);

        window = standin_game::CreateGameWindow();
        ASSERT_NE(window, nullptr);
        other = standin::CreateTestWindow(&DefWindowProcW);
        standin::SetForegroundWindowForTest(window);
        start = standin_game::StartDirectInput(window);
        ASSERT_EQ(start.mouse.acquire, standin::kDiOk);
        ASSERT_EQ(start.keyboard.acquire, standin::kDiOk);
        standin_game::SetFrameTimeQueryStep(kQueryStepUs);
    }

    std::vector<Frame> RunFrames(int count)
    {
        std::vector<Frame> frames;
        standin_game::RestartFrameClock();
        std::uint64_t last = CounterMicroseconds();
        for (int i = 0; i < count; ++i) {
            const std::uint32_t returned = standin_game::RunFrameLimiterStep();
            const std::uint64_t now = CounterMicroseconds();
            frames.push_back({returned, now - last});
            last = now;
        }
        return frames;
    }

    static void ExpectFramesOf(const std::vector<Frame>& frames, std::uint32_t target)
    {
        for (const Frame& frame : frames) {
            EXPECT_GE(frame.returned, target);
            EXPECT_GE(frame.lasted, target);
            EXPECT_LT(frame.lasted, target + 1000u) << "the frame ends within the spin's step of its target";
        }
    }

    void TearDown() override
    {
        EXPECT_EQ(standin_game::StalledFrameTimeQueries(), 0u) << "the pacing waited on a clock that never moved";
        EXPECT_EQ(standin_game::CallerFaults(), 0u);
        EXPECT_EQ(standin_game::InputCallFaults(), 0u);
        EXPECT_EQ(standin::WindowProcedureFaults(), 0u);
    }

    TempDir dir;
    standin_loader::LoadedModule loaded{};
    HWND window = nullptr;
    HWND other = nullptr;
    standin_game::InputStart start;
};

TEST_F(FreshcoatInputPacing, LimiterIsPacedInTheForegroundAndSlowedInTheBackground)
{
    Start();
    EXPECT_EQ(standin_game::ReadDword(standin_game::kFrameDurationImmediate), kForegroundUs);
    // The frame-time call now leads into Freshcoat.
    HMODULE owner = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(standin_game::CallTarget(standin_game::kFrameTimeCall)),
                                   &owner));
    EXPECT_EQ(owner, loaded.handle);

    const std::size_t sleepsBefore = standin::SleepCalls().size();
    ExpectFramesOf(RunFrames(3), kForegroundUs);
    // The wait was Freshcoat's: one long sleep per frame, never the game's
    // 1 ms rounds, and the game's routine asked with its own argument.
    const auto sleeps = standin::SleepCalls();
    EXPECT_EQ(std::vector<DWORD>(sleeps.begin() + sleepsBefore, sleeps.end()), std::vector<DWORD>(3, 15));
    const auto arguments = standin_game::FrameTimeArguments();
    EXPECT_GT(arguments.size(), 3u);
    EXPECT_TRUE(std::all_of(arguments.begin(), arguments.end(),
                            [](std::uint32_t a) { return a == standin_game::kFrameTimerArgument; }));
    EXPECT_EQ(LinesStartingWith("Frame pacing focus state: foreground, target=16667 us"), 1u);

    standin::SetForegroundWindowForTest(other);
    ExpectFramesOf(RunFrames(3), kBackgroundUs);
    EXPECT_EQ(LinesStartingWith("Frame pacing focus state: background, target=66667 us"), 1u);

    standin::SetForegroundWindowForTest(window);
    ExpectFramesOf(RunFrames(2), kForegroundUs);
    EXPECT_EQ(LinesStartingWith("Frame pacing focus state: "), 3u);
}

TEST_F(FreshcoatInputPacing, RawMotionReachesTheCameraAndTheKeyboardBytesStayTheGames)
{
    Start();
    std::array<BYTE, 256> keys{};
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<BYTE>(0xA5 ^ i);
    standin::SetKeyboardState(keys);
    standin::SetMouseState({1, 2, 0, {}});   // DirectInput's own motion

    for (const LONG x : {5, -2, 10}) standin::DeliverRawMouse(window, x, 0);
    standin_game::RunInputFrame();   // the keyboard is polled while the motion is pending
    EXPECT_EQ(standin_game::CameraMotionTotal().x, 13);
    EXPECT_EQ(standin_game::CameraMotionTotal().y, 2) << "an axis without raw motion keeps DirectInput's own";
    EXPECT_EQ(standin_game::KeyboardState(), keys);

    standin_game::RunInputFrame();
    EXPECT_EQ(standin_game::CameraMotionTotal().x, 14);
    EXPECT_EQ(standin_game::CameraMotionTotal().y, 4);

    // The game's own procedure still gets every WM_INPUT.
    const auto messages = standin_game::GameWindowMessages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const standin_game::GameWindowMessage& m) { return m.message == WM_INPUT; }),
              3);
}

TEST_F(FreshcoatInputPacing, ClipFollowsTheFocusAndGuardedSettingsStayUnchanged)
{
    Start();
    const RECT rectangle{0, 0, 1920, 1080};
    ASSERT_EQ(standin_game::RunClipCursor(&rectangle), TRUE);
    ASSERT_TRUE(ClippedTo(rectangle));
    standin::DeliverMessage(window, WM_ACTIVATEAPP, 0, 0);
    EXPECT_FALSE(standin::CurrentClip().has_value()) << "released on deactivation";
    standin::DeliverMessage(window, WM_ACTIVATEAPP, 1, 0);
    EXPECT_TRUE(ClippedTo(rectangle)) << "back on activation";

    // A game that releases its clip in its own deactivation handling gets
    // nothing put back: its procedure runs before the focus handling.
    standin_game::SetReleaseClipOnDeactivate(true);
    standin::DeliverMessage(window, WM_ACTIVATEAPP, 0, 0);
    standin::DeliverMessage(window, WM_ACTIVATEAPP, 1, 0);
    EXPECT_FALSE(standin::CurrentClip().has_value());

    SetLastError(ERROR_INVALID_PARAMETER);
    EXPECT_EQ(standin_game::RunSystemParametersInfo(true, SPI_SETMOUSESPEED, 0, reinterpret_cast<PVOID>(3), 0), TRUE);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(standin_game::RunSystemParametersInfo(false, SPI_SETMOUSEBUTTONSWAP, TRUE, nullptr, 0), TRUE);
    EXPECT_EQ(standin::MouseSpeed(), 10u);
    EXPECT_FALSE(standin::MouseButtonsSwapped());
    EXPECT_EQ(standin::SystemSettingsChanges(), 0u);
    // A reading passes through.
    UINT speed = 0;
    EXPECT_EQ(standin_game::RunSystemParametersInfo(true, SPI_GETMOUSESPEED, 0, &speed, 0), TRUE);
    EXPECT_EQ(speed, 10u);
    EXPECT_EQ(standin::SystemParametersCalls().size(), 1u) << "blocked calls never reach the system";
}

TEST_F(FreshcoatInputPacing, WithoutRawInputTheGameAlwaysCountsAsFocused)
{
    Start("[Freshcoat]\nEnableRawMouseInput=0\n");
    EXPECT_EQ(standin_game::ReadDword(standin_game::kFrameDurationImmediate), kForegroundUs);
    EXPECT_EQ(standin::WindowProcedure(window), &standin_game::GameWindowProcedure) << "no window is subclassed";

    standin::SetForegroundWindowForTest(other);
    ExpectFramesOf(RunFrames(3), kForegroundUs);
    EXPECT_EQ(LinesStartingWith("Frame pacing focus state: foreground, target=16667 us"), 1u);
    EXPECT_EQ(LinesStartingWith("Frame pacing focus state: background"), 0u);

    // The game reads DirectInput's own motion.
    standin::SetMouseState({1, 2, 0, {}});
    standin::DeliverRawMouse(window, 50, 50);
    standin_game::RunInputFrame();
    EXPECT_EQ(standin_game::CameraMotionTotal().x, 1);
    EXPECT_EQ(standin_game::CameraMotionTotal().y, 2);
}

} // namespace
