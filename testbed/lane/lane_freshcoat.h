// Freshcoat's checks in the game-shaped host, in the order they run after
// it has loaded: its frame limiter on the game's frame loop, then its input
// hooks on a real window (which runs the limiter once more with that window
// in the background).
#pragma once

#include <windows.h>

#include <cstdint>

namespace lane {

// Before Freshcoat loads: the frame-time call at 0x40D29A leads to a
// routine of the lane that notes who called it and with what, then runs the
// game's own. Freshcoat takes that routine for the game's when it
// redirects the call.
void RouteFrameTimeThroughRecorder();

// The frame duration Freshcoat writes for its default 60 Hz, and its
// default 15 Hz in the background.
constexpr std::uint32_t kForegroundFrameUs = 16667;
constexpr std::uint32_t kBackgroundFrameUs = 66667;

// The limiter's two sites at 0x40D29A and 0x40D2A3, then the game's frame
// loop with no game window known to Freshcoat.
void CheckFreshcoatPacing(HMODULE freshcoat);
// `frames` (at least 1) passes of the game's frame loop, each of which must
// end no earlier than `targetUs`, every query of the game's frame-time
// routine coming from Freshcoat; the times measured are noted, never judged.
void CheckFreshcoatFrames(HMODULE freshcoat, const char* what, int frames, std::uint32_t targetUs);

// DirectInput, the window procedure and raw input on a real window, the
// cursor clip and the settings guard through the host's import entries.
void CheckFreshcoatInput(HMODULE freshcoat);

} // namespace lane
