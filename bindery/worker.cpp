// Bindery's worker thread: start-up, the wait for the game's "start" page,
// and the polling loop behind the custom controls pages.

#include "bindery/worker.h"

#include "bindery/bindings.h"
#include "bindery/bindings_file.h"
#include "bindery/key_capture.h"
#include "bindery/key_names.h"
#include "bindery/pages.h"
#include "bindery/torch.h"
#include "host/bindery.h"
#include "host/code_writes.h"

#include <optional>

CRITICAL_SECTION bindingsLock;
bool initialized = false;
bool capturePending = false;
void* capturedEntry = nullptr;
std::int32_t lastPage = 0;
bool prevEnterDown = false;
bool enterBlocked = false;
std::uint32_t graceUntil = 0;
std::uint32_t lastActionTime = 0;
std::uint32_t lastReapply = 0;
bool movementRefreshed = false;
bool actionRefreshed = false;
bool movementVisible = false;
bool actionVisible = false;

namespace {

namespace hb = host::bindery;

enum PageCode : std::int32_t { kNoPage = 0, kMovementPage = 1, kActionPage = 2 };

bool KeyDown(int virtualKey)
{
    return (static_cast<std::uint16_t>(GetAsyncKeyState(virtualKey)) & 0x8000) != 0;
}

// Holds bindingsLock for a scope, and lets go of it even when an exception
// ends the scope early.
class BindingsLockHeld {
public:
    BindingsLockHeld() { EnterCriticalSection(&bindingsLock); }
    ~BindingsLockHeld() { LeaveCriticalSection(&bindingsLock); }
    BindingsLockHeld(const BindingsLockHeld&) = delete;
    BindingsLockHeld& operator=(const BindingsLockHeld&) = delete;
};

// The start-up step, the first time the game shows its "start" page. If it
// is cut short (memory ran out), the next pass at "start" does it again;
// every part of it may run twice except building a page, which
// BuildCustomPages does only for a page not registered yet.
void StartUpAtStartPage()
{
    const DWORD attributes = GetFileAttributesA(BindingsPath().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        SeedBindings();
        SaveBindings();
    }
    ApplyCustomBindings();
    BuildCustomPages();

    const BindingsLockHeld held;
    LinkCustomPages();
    initialized = true;
}

// Shows the host table's codes on a page's entries once each time the page
// becomes visible.
void RefreshWhenShown(bool visible, bool& refreshed, const std::vector<void*>& entries)
{
    if (!visible) {
        refreshed = false;
        return;
    }
    if (refreshed)
        return;
    ApplyCustomBindings();
    RefreshEntries(entries);
    refreshed = true;
}

} // namespace

bool IsPageActive(std::string_view pageName)
{
    // While the game is starting (or ending) it has no front end to ask.
    void* manager = reinterpret_cast<hb::FrontEndManagerFn>(hb::kFrontEndManager)();
    if (manager == nullptr)
        return false;
    const hb::NamePair name{pageName.data(), static_cast<std::uint32_t>(pageName.size())};
    return reinterpret_cast<hb::IsPageActiveFn>(hb::kIsPageActive)(manager, &name) != 0;
}

void WorkerStartUp()
{
    InitializeCriticalSection(&bindingsLock);
    // Running out of memory in one step must not end the worker (and with
    // it the game); the steps after it still run.
    try {
        FillDefaultBindings();
    } catch (...) {
        // "reset" then has no defaults to restore.
    }
    try {
        // InitializeASI checked the E8 already; the write needs the call to
        // be there, so it is asked again right before.
        if (host::IsCallOperand(hb::kKeyNameCallOperand))
            host::WriteCallOperand(hb::kKeyNameCallOperand, reinterpret_cast<const void*>(&KeyNameCallback));
    } catch (...) {
        // The menu then shows the game's own key names.
    }
    try {
        BindingsPath();
        LoadBindings();
    } catch (...) {
        // Nothing saved is loaded; the path is worked out again when first
        // needed.
    }
}

void WaitingPass()
{
    // An exception (memory ran out) must not end the worker, whose end
    // would end the game: the pass's work is skipped and the next pass
    // tries again.
    try {
        if (IsPageActive("start"))
            StartUpAtStartPage();
    } catch (...) {
    }
    Sleep(kWaitingPassPause);
}

namespace {

// How a running pass ends: which pauses follow its work.
enum class PassEnd { Pause, WaitForEnterRelease, AfterAction };

PassEnd RunningPassWork()
{
    const std::uint32_t now = GetTickCount();
    movementVisible = IsPageActive("mymovementkeys");
    actionVisible = IsPageActive("myactionkeys");

    bool pending = false;
    {
        const BindingsLockHeld held;
        pending = capturePending;
    }

    const std::int32_t pageCode = movementVisible ? kMovementPage : actionVisible ? kActionPage : kNoPage;
    if (pageCode == kNoPage && !pending)
        TorchStep();

    const bool enterDown = KeyDown(VK_RETURN);
    if (enterBlocked && !enterDown)
        enterBlocked = false;
    const bool enterPressed = enterDown && !prevEnterDown;
    prevEnterDown = enterDown;

    if (pageCode != lastPage) {
        lastPage = pageCode;
        if (pageCode != kNoPage) {
            // The Enter press that opened the page must not act on it.
            enterBlocked = true;
            graceUntil = now + kEnterGrace;
            lastActionTime = now;
            prevEnterDown = true;
        }
    }

    // While a capture waits the table stays as it is until the new key is
    // in; the saved bindings would otherwise be written over it meanwhile.
    if (!pending && now - lastReapply > kReapplyInterval) {
        lastReapply = now;
        ApplyCustomBindings();
    }

    RefreshWhenShown(movementVisible, movementRefreshed, movementEntries);
    RefreshWhenShown(actionVisible, actionRefreshed, actionEntries);

    if (pageCode == kNoPage)
        return PassEnd::Pause;

    if (pending) {
        if (enterBlocked)
            return PassEnd::WaitForEnterRelease;
        if (now - lastActionTime <= kCaptureSettle)
            return PassEnd::Pause;
        const std::optional<std::uint32_t> virtualKey = ScanPressedKey();
        if (!virtualKey)
            return PassEnd::Pause;
        lastActionTime = now;
        CaptureStep(*virtualKey);
        return PassEnd::AfterAction;
    }

    if (enterBlocked || !enterPressed || now < graceUntil || now - lastActionTime <= kEnterSpacing)
        return PassEnd::Pause;
    lastActionTime = now;
    ActivateSelectedEntry();
    return PassEnd::AfterAction;
}

} // namespace

void RunningPass()
{
    PassEnd end = PassEnd::Pause;
    // As in WaitingPass: an exception skips the rest of the pass's work and
    // the loop goes on.
    try {
        end = RunningPassWork();
    } catch (...) {
        end = PassEnd::Pause;
    }
    switch (end) {
    case PassEnd::Pause:
        Sleep(kPassPause);
        break;
    case PassEnd::WaitForEnterRelease:
        Sleep(kEnterReleasePause);
        break;
    case PassEnd::AfterAction:
        Sleep(kAfterActionPause);
        Sleep(kPassPause);
        break;
    }
}

void ResetWorkerState()
{
    initialized = false;
    capturePending = false;
    capturedEntry = nullptr;
    lastPage = 0;
    prevEnterDown = false;
    enterBlocked = false;
    graceUntil = 0;
    lastActionTime = 0;
    lastReapply = 0;
    movementRefreshed = false;
    actionRefreshed = false;
    movementVisible = false;
    actionVisible = false;
}

DWORD WINAPI BindingWorker(LPVOID)
{
    WorkerStartUp();
    for (;;) {
        if (!initialized)
            WaitingPass();
        else
            RunningPass();
    }
}
