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

// The start-up step, once, the first time the game shows its "start" page.
void StartUpAtStartPage()
{
    const DWORD attributes = GetFileAttributesA(BindingsPath().c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        SeedBindings();
        SaveBindings();
    }
    ApplyCustomBindings();
    BuildCustomPages();

    EnterCriticalSection(&bindingsLock);
    LinkCustomPages();
    initialized = true;
    LeaveCriticalSection(&bindingsLock);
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
    void* manager = reinterpret_cast<hb::FrontEndManagerFn>(hb::kFrontEndManager)();
    const hb::NamePair name{pageName.data(), static_cast<std::uint32_t>(pageName.size())};
    return reinterpret_cast<hb::IsPageActiveFn>(hb::kIsPageActive)(manager, &name) != 0;
}

void WorkerStartUp()
{
    InitializeCriticalSection(&bindingsLock);
    FillDefaultBindings();
    host::WriteCallInstruction(hb::kKeyNameCall, reinterpret_cast<const void*>(&KeyNameCallback));
    BindingsPath();
    LoadBindings();
}

void WaitingPass()
{
    if (IsPageActive("start"))
        StartUpAtStartPage();
    Sleep(kWaitingPassPause);
}

void RunningPass()
{
    const std::uint32_t now = GetTickCount();
    movementVisible = IsPageActive("mymovementkeys");
    actionVisible = IsPageActive("myactionkeys");

    EnterCriticalSection(&bindingsLock);
    const bool pending = capturePending;
    LeaveCriticalSection(&bindingsLock);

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

    if (pageCode == kNoPage) {
        Sleep(kPassPause);
        return;
    }

    if (pending) {
        if (enterBlocked) {
            Sleep(kEnterReleasePause);
            return;
        }
        if (now - lastActionTime <= kCaptureSettle) {
            Sleep(kPassPause);
            return;
        }
        const std::optional<std::uint32_t> virtualKey = ScanPressedKey();
        if (!virtualKey) {
            Sleep(kPassPause);
            return;
        }
        lastActionTime = now;
        CaptureStep(*virtualKey);
        Sleep(kAfterActionPause);
        Sleep(kPassPause);
        return;
    }

    if (enterBlocked || !enterPressed || now < graceUntil || now - lastActionTime <= kEnterSpacing) {
        Sleep(kPassPause);
        return;
    }
    lastActionTime = now;
    ActivateSelectedEntry();
    Sleep(kAfterActionPause);
    Sleep(kPassPause);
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
