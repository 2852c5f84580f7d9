// The game's window in the host: a real top-level window of Wine's, made
// by the game's CreateGameWindow through its own CreateWindowExW import.
#pragma once

#include <windows.h>

namespace lane {

// The WM_INPUT messages that reached the game's procedure and the relative
// mouse motion their records carried, as GetRawInputData gave them while
// each message was being handled.
struct RawMotion {
    int messages = 0;
    long x = 0;
    long y = 0;
};
RawMotion RawMotionSeen();
void ForgetRawMotion();

} // namespace lane
