// Freshcoat's checks in the game-shaped host, in the order they run after
// it has loaded: its platform and timing features (the main thread's x87
// word first), its frame limiter on the game's frame loop, its input hooks
// on a real window (which runs the limiter once more with that window in
// the background), then its render probe on Wine's Direct3D 9, then its
// audio hooks on the lane's FMOD DLLs.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace lane {

// Before Freshcoat loads: the frame-time call at 0x40D29A leads to a
// routine of the lane that notes who called it and with what, then runs the
// game's own. Freshcoat takes that routine for the game's when it
// redirects the call.
void RouteFrameTimeThroughRecorder();

// Before Freshcoat loads: writes the Freshcoat.ini beside the host that
// turns on its GetTickCount and Sleep hooks and its precision step
// (single), gives the main thread's x87 word a rounding mode of its own and
// notes the time.
void PrepareFreshcoatPlatform(const std::string& dir);
// Writes `settings` as dir\Freshcoat.ini, checked as "Freshcoat.ini is
// written beside <where>".
void WriteFreshcoatSettings(const std::string& dir, const char* settings, const std::string& where);
// Right after Freshcoat loaded: the main thread waits in its own code,
// without a system call, until a thread of Freshcoat's has ended (false
// after some 120 s). The installer sets the x87 precision by suspending
// the main thread and editing its context; Wine drops such an edit while
// the thread is inside a system call (the lane notes what it does), where
// Windows applies it.
bool AwaitInstallerInOwnCode(HMODULE freshcoat);
// Right after the installer thread ended (`installerEnded`; `freshcoat`
// null when it did not load): the main thread's x87 word, read first and
// put back as it was, then the version answers, the timer-period hooks,
// the affinity patch, GetTickCount and Sleep through the host's entries.
void CheckFreshcoatPlatform(HMODULE freshcoat, bool installerEnded);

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

// The game loads Wine's d3d9.dll and looks Direct3DCreate9 up through
// its import entries, gets Freshcoat's wrapper, and creates its Direct3D
// object and a windowed device through the methods Freshcoat redirected;
// every answer is compared with Wine's own.
void CheckFreshcoatRender(HMODULE freshcoat);

// Right after the image check, before any window is made through the
// host's entries: the profiler's seven import entries and the
// SetUnhandledExceptionFilter entry lead into Freshcoat; opens and reads
// of files under dir\startup, library loads and window creation through
// them answer as Wine does, the first window call failing (a class nobody
// registered), and each keeps the caller's registers and stack.
void CheckFreshcoatStartupHooks(HMODULE freshcoat, const std::string& dir);
// The host registers two filters through its SetUnhandledExceptionFilter
// entry; a real access violation in the host's code on a thread of its own
// writes dir\Freshcoat.dmp through Wine's dbghelp.dll (a minidump naming
// that thread), then runs the last filter, whose recovery answer comes back
// through Freshcoat's. The host then passes back the filter it got.
void CheckFreshcoatCrashDump(HMODULE freshcoat, const std::string& dir);

// Last: the seven start-up calls and the 24 FMOD import entries lead into
// Freshcoat; the game's audio start-up on the lane's fmodex.dll (driver
// caps 0, mono control panel) gets the DSP buffer call and stereo; a
// repeated Event::setVolume from its elision site reaches fmod_event.dll
// once while Freshcoat's stack walk numbers frames as Windows does (Wine
// 8.0's own starts one frame later; what it makes of the pair is noted).
void CheckFreshcoatAudio(HMODULE freshcoat);

// In the plain program, before Freshcoat loads: a Freshcoat.ini beside it
// with the render probe off. After its installer ended: the program's
// GetProcAddress import is left to Wine, and looks Direct3DCreate9 up as
// Wine does.
void PrepareFreshcoatRenderOff(const std::string& dir);
void CheckFreshcoatRenderOff(HMODULE program, HMODULE freshcoat);

} // namespace lane
