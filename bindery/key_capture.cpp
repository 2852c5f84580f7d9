#include "bindery/key_capture.h"
#include "bindery/c_locale_number.h"

#include "bindery/bindings.h"
#include "bindery/bindings_file.h"
#include "bindery/pages.h"
#include "bindery/worker.h"
#include "host/bindery.h"
#include "winapi/winapi.h"

#include <cstdlib>

namespace hb = host::bindery;

namespace {

constexpr int kHighestScannedKey = 254;

bool KeyDown(int virtualKey)
{
    return (GetAsyncKeyState(virtualKey) & 0x8000) != 0;
}

// The side-specific modifier keys, which the scan meets before the generic
// VK_SHIFT, VK_CONTROL and VK_MENU, bind the keyboard's own scan codes of
// those keys.
struct SideKey {
    std::uint32_t virtualKey;
    KeyCode code;
};
constexpr SideKey kSideKeys[] = {
    {VK_LSHIFT, 42},     // LSHIFT
    {VK_RSHIFT, 54},     // RSHIFT
    {VK_LCONTROL, 29},   // LCONTROL
    {VK_RCONTROL, 157},  // RCONTROL
    {VK_LMENU, 56},      // LMENU
    {VK_RMENU, 184},     // right Alt: no name of its own, shown "unsupported" and saved as a number
};

// The action index an entry's name gives, read as atoi reads it but
// without its undefined overflow: out-of-range names come back as
// LONG_MAX or LONG_MIN, both above 59 when taken as unsigned.
std::int32_t ActionIndexOf(const char* name)
{
    static_assert(sizeof(long) == sizeof(std::int32_t), "both builds are 32-bit");
    return static_cast<std::int32_t>(CLocaleStrtol(name, nullptr, 10));
}

} // namespace

std::optional<std::uint32_t> ScanPressedKey()
{
    for (int virtualKey = kHighestScannedKey; virtualKey >= 0; --virtualKey) {
        // A key that reads up is asked once more before the scan moves on.
        if (KeyDown(virtualKey) || KeyDown(virtualKey))
            return static_cast<std::uint32_t>(virtualKey);
    }
    return std::nullopt;
}

KeyCode CapturedKeyCode(std::uint32_t virtualKey)
{
    for (const SideKey& key : kSideKeys)
        if (key.virtualKey == virtualKey)
            return key.code;
    return VirtualKeyToKeyCode(virtualKey);
}

void CaptureStep(std::uint32_t virtualKey)
{
    EnterCriticalSection(&bindingsLock);
    void* entry = capturedEntry;
    capturePending = false;
    capturedEntry = nullptr;
    LeaveCriticalSection(&bindingsLock);
    if (entry == nullptr)
        return;

    const KeyCode code = CapturedKeyCode(virtualKey);
    WriteHostField<std::int32_t>(entry, hb::kEntryKeyCode, code);

    const char* name = ReadHostField<const char*>(entry, hb::kEntryName);
    if (name == nullptr)
        return;
    const std::int32_t action = ActionIndexOf(name);
    if (static_cast<std::uint32_t>(action) > hb::kHighestActionIndex)
        return;
    WriteHostBinding(action, code);
    if (IsManagedAction(action)) {
        customCode[static_cast<std::size_t>(action)] = code;
        hasCustom[static_cast<std::size_t>(action)] = true;
        SaveBindings();
    }
}
