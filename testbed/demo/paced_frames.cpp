// The game's window and input start, then a second of frames: each frame
// the mouse moves (raw input to the window), the game polls its input and
// its frame limiter ends the frame.
#include "testbed/demo/demo_script.h"
#include "testbed/game/game_input.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/direct_input_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/window_control.h"
#include "tests/support/counter_clock.h"

#include <algorithm>
#include <cstdio>
#include <regex>

namespace demo {
namespace {

constexpr int kFrames = 60;
// The mouse's motion each frame, as raw input and as DirectInput's own
// (coarser) reading of it.
constexpr LONG kRawX = 4;
constexpr LONG kRawY = -2;
constexpr LONG kDirectInputX = 1;
constexpr LONG kDirectInputY = 1;
// How far the simulated clock moves per query of the game's frame-time
// routine, so a wait that spins sees time pass.
constexpr std::uint32_t kQueryStepUs = 5;
// A paced frame ends at its target, and before the next millisecond.
constexpr std::uint64_t kLatenessUs = 1000;

std::string Pair(std::int64_t x, std::int64_t y)
{
    return "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
}

} // namespace

void PlayPacedFramesWithMouseMotion(Session& session)
{
    Outcome& outcome = session.OutcomeOf(kFreshcoat);
    if (session.PluginOf(kFreshcoat).Loaded()) {
        const auto patched = LinesStartingWith("Patched ");
        const auto failed = LinesStartingWith("Failed to patch ");
        outcome.Did(!patched.empty(), "installer patched " + std::to_string(patched.size()) + " calls and imports (" +
                                          std::to_string(failed.size()) + " failed)",
                    "its installer patched nothing");
    }

    const HWND window = standin_game::CreateGameWindow();
    if (window == nullptr) {
        outcome.Missed("the game's window could not be made");
        return;
    }
    standin::SetForegroundWindowForTest(window);
    standin_game::StartDirectInput(window);
    standin::SetMouseState({kDirectInputX, kDirectInputY, 0, {}});
    standin_game::SetFrameTimeQueryStep(kQueryStepUs);

    const std::uint32_t target = standin_game::ReadDword(standin_game::kFrameDurationImmediate);
    const std::size_t sleepsBefore = standin::SleepCalls().size();
    standin_game::RestartFrameClock();
    const std::uint64_t start = CounterMicroseconds();
    std::uint64_t last = start;
    int onTarget = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
        standin::DeliverRawMouse(window, kRawX, kRawY);
        standin_game::RunInputFrame();
        standin_game::RunFrameLimiterStep();
        const std::uint64_t now = CounterMicroseconds();
        onTarget += now - last >= target && now - last < target + kLatenessUs ? 1 : 0;
        last = now;
    }
    const std::uint64_t elapsed = last - start;
    const std::vector<DWORD> allSleeps = standin::SleepCalls();
    const std::vector<DWORD> sleeps(allSleeps.begin() + static_cast<std::ptrdiff_t>(sleepsBefore), allSleeps.end());
    const auto shortest = std::min_element(sleeps.begin(), sleeps.end());

    // "Patched frame limiter to 60 Hz (16667 us/frame)"
    const std::regex limiterLine("Patched frame limiter to ([0-9]+) Hz \\(([0-9]+) us/frame\\)");
    std::smatch limiter;
    std::string hertz;
    for (const std::string& line : standin::MessageLines())
        if (std::regex_match(line, limiter, limiterLine) && std::stoul(limiter[2]) == target)
            hertz = limiter[1];
    outcome.Did(!hertz.empty(), "frame limiter patched to " + hertz + " Hz",
                "frame limiter not patched (the game waits " + std::to_string(target) + " us)");
    // The game's own wait sleeps 1 ms at a time; a paced frame sleeps once
    // and spins out the rest.
    const bool paced = onTarget == kFrames && !sleeps.empty() && *shortest > 1 && sleeps.size() <= kFrames;
    outcome.Did(paced,
                std::to_string(kFrames) + " frames paced in " + Milliseconds(static_cast<double>(elapsed)) +
                    " ms, mean " + Milliseconds(static_cast<double>(elapsed) / kFrames) + " ms, " +
                    std::to_string(sleeps.size()) + " sleeps of " + std::to_string(sleeps.empty() ? 0 : *shortest) +
                    " ms or more",
                std::to_string(onTarget) + " of " + std::to_string(kFrames) + " frames on target, " +
                    std::to_string(sleeps.size()) + " sleeps");

    // Raw motion replaces DirectInput's own on every axis it moved.
    const standin_game::CameraTotal camera = standin_game::CameraMotionTotal();
    const std::int64_t rawX = std::int64_t{kRawX} * kFrames;
    const std::int64_t rawY = std::int64_t{kRawY} * kFrames;
    outcome.Did(camera.x == rawX && camera.y == rawY,
                "raw mouse input: " + std::to_string(kFrames) + " motions moved the camera by " +
                    Pair(camera.x, camera.y) + " (DirectInput alone: " +
                    Pair(std::int64_t{kDirectInputX} * kFrames, std::int64_t{kDirectInputY} * kFrames) + ")",
                "raw mouse motion did not reach the camera (it moved by " + Pair(camera.x, camera.y) + ")");
}

} // namespace demo
