// The game's window procedure and what it saw. How the window itself is
// created belongs to the system the game runs on (game_window_standin.cpp
// on the test bed).

#include "testbed/game/game_input_internal.h"
#include "testbed/game/layer_services.h"

#include <atomic>
#include <mutex>

namespace standin_game {
namespace detail {
namespace {

struct WindowState {
    std::mutex lock;
    HWND window = nullptr;
    std::vector<GameWindowMessage> messages;
};
WindowState& Window()
{
    // Never destroyed: a module's window procedure may still forward to
    // the game's at exit.
    static WindowState& state = *new WindowState;
    return state;
}
std::atomic<bool> releaseClipOnDeactivate{false};

} // namespace

void RememberGameWindow(HWND window)
{
    WindowState& state = Window();
    std::lock_guard<std::mutex> lock(state.lock);
    state.window = window;
}

void ResetGameWindow()
{
    WindowState& state = Window();
    OwnRecords own;
    std::lock_guard<std::mutex> lock(state.lock);
    state.window = nullptr;
    state.messages.clear();
    state.messages.shrink_to_fit();
    releaseClipOnDeactivate.store(false);
}

} // namespace detail

// Called by the system's dispatcher on a stack aligned to 4 bytes only.
__attribute__((force_align_arg_pointer)) LRESULT CALLBACK GameWindowProcedure(HWND window, UINT message,
                                                                              WPARAM wParam, LPARAM lParam)
{
    detail::WindowState& state = detail::Window();
    {
        detail::OwnRecords own;
        std::lock_guard<std::mutex> lock(state.lock);
        if (state.messages.size() < kKeptGameWindowMessages) state.messages.push_back({window, message, wParam, lParam});
    }
    if (message == WM_ACTIVATEAPP && wParam == 0 && detail::releaseClipOnDeactivate.load()) RunClipCursor(nullptr);
    return 0;
}

HWND GameWindow()
{
    detail::WindowState& state = detail::Window();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.window;
}

std::vector<GameWindowMessage> GameWindowMessages()
{
    detail::WindowState& state = detail::Window();
    std::lock_guard<std::mutex> lock(state.lock);
    return state.messages;
}

void SetReleaseClipOnDeactivate(bool release)
{
    detail::releaseClipOnDeactivate.store(release);
}

} // namespace standin_game
