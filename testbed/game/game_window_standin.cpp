// The game's window on the test bed: made by the stand-in layer's window
// registry, since the layer has no window classes.

#include "testbed/game/game_input_internal.h"
#include "testbed/win/window_control.h"

namespace standin_game {

HWND CreateGameWindow()
{
    const HWND window = standin::CreateTestWindow(&GameWindowProcedure);
    detail::RememberGameWindow(window);
    return window;
}

} // namespace standin_game
