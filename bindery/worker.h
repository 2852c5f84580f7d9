// Bindery's worker thread: the key-name patch, the bindings at start, the
// wait for the game's "start" page and the polling loop that drives the
// custom controls pages, key capture and the torch key.
#pragma once

#include "winapi/winapi.h"

#include <cstdint>
#include <string_view>

// ---- Worker state (worker thread only, except where bindingsLock says) -------

// Guards capturePending, capturedEntry and the redirect of the game's
// "controls" page. Initialized by the worker before first use, never deleted.
extern CRITICAL_SECTION bindingsLock;

// The start-up step at the "start" page has been done.
extern bool initialized;

// An entry waits for a key press (set by ActivateSelectedEntry, finished by
// CaptureStep). Read and written under bindingsLock.
extern bool capturePending;
extern void* capturedEntry;   // host entry object, or null

// Custom page visible in the previous pass: 0 none, 1 movement, 2 action.
extern std::int32_t lastPage;
// Enter was down in the previous pass.
extern bool prevEnterDown;
// Enter must be released before a press counts.
extern bool enterBlocked;
// Enter presses before this tick count are ignored.
extern std::uint32_t graceUntil;
// Tick count of the last menu action (entering a page, selecting an entry,
// finishing a capture).
extern std::uint32_t lastActionTime;
// Tick count of the last periodic ApplyCustomBindings.
extern std::uint32_t lastReapply;
// The page's entries were refreshed since the page became visible.
extern bool movementRefreshed;
extern bool actionRefreshed;

// Which custom page the current pass found visible (the pass's first page
// queries); "reset" picks its page from these.
extern bool movementVisible;
extern bool actionVisible;

// Timing of the loop, in milliseconds.
constexpr std::uint32_t kWaitingPassPause = 200;     // while waiting for "start"
constexpr std::uint32_t kPassPause = 50;             // normal end of a pass
constexpr std::uint32_t kEnterReleasePause = 30;     // capture waits for Enter release
constexpr std::uint32_t kAfterActionPause = 150;     // after an Enter action or a capture
constexpr std::uint32_t kEnterGrace = 250;           // after entering a custom page
constexpr std::uint32_t kCaptureSettle = 200;        // capture scans only after more than this
constexpr std::uint32_t kEnterSpacing = 300;         // two Enter actions more than this apart
constexpr std::uint32_t kReapplyInterval = 1000;     // periodic re-apply after more than this

// ---- Operations -----------------------------------------------------------------

// Asks the game's front end whether the page with this name is the active
// one. The text must stay valid for the call only.
bool IsPageActive(std::string_view pageName);

// Thread procedure started by InitializeASI; never returns.
DWORD WINAPI BindingWorker(LPVOID parameter);

// The parts of BindingWorker, one call each, for the loop and its tests:
// start-up before the loop, one pass while waiting for "start", one pass
// once running. Each pass ends with its own sleeps.
void WorkerStartUp();
void WaitingPass();
void RunningPass();

// Test support: the worker state of a freshly loaded module (bindingsLock
// is left as it is).
void ResetWorkerState();
