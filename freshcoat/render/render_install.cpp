// The render installer: settings and state to their starting values, then
// the game's GetProcAddress import.
#include "freshcoat/render/render_hooks.h"

#include "freshcoat/core/exclusive_lock.h"
#include "freshcoat/core/import_hooks.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/render/render_state.h"
#include "host/freshcoat_imports.h"

HRESULT InstallRenderProbe(HMODULE hostImage, bool logHooks, bool presentationPolicy,
                           bool forceIntervalOne, bool resetSanitation, bool lostDeviceThrottle,
                           std::uint32_t lostDeviceSleepSettingMs)
{
    // The settings are stored before the null check below, so even a call that returns E_HANDLE
    // leaves them and the cleared state in place.
    logRenderHooks.store(logHooks);
    presentationPolicyEnabled.store(presentationPolicy);
    forceFullscreenIntervalOne.store(forceIntervalOne);
    resetSanitationEnabled.store(resetSanitation);
    lostDeviceThrottleEnabled.store(lostDeviceThrottle);
    // Stored clamped, so a setting of 0 becomes 1 and 100 becomes 16.
    lostDeviceSleepMs.store(ClampLostDeviceSleep(lostDeviceSleepSettingMs));
    lostDeviceStreak.store(0);
    rememberedDeviceWindow.store(nullptr);
    {
        // The one-shot flags and the previous slots are reset together under the hook lock, so the
        // next IDirect3D9 object and device to come along get their tables hooked again.
        ExclusiveLock lock(renderHookLock);
        creationHookPlaced = false;
        deviceHooksPlaced = false;
        // Release stores with the __atomic built-ins, matching how the replacements read these
        // slots.
        __atomic_store_n(&previousDirect3DCreate9, nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&previousCreateDevice, nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&previousTestCooperativeLevel, nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&previousReset, nullptr, __ATOMIC_RELEASE);
    }

    if (hostImage == nullptr)
        return kEHandle;
    // Not cleared first: an entry an earlier install hooked keeps its hook
    // and the hook its real function.
    if (!HookImport(hostImage, host::freshcoat::kGetProcAddressImport.dll,
                    host::freshcoat::kGetProcAddressImport.name,
                    reinterpret_cast<const void*>(&GetProcAddressHook), &previousGetProcAddress))
        return E_FAIL;

    if (lostDeviceThrottle) {
        // Read back from the stored value, so the line shows the clamped sleep; the line is
        // written whether or not logHooks is set.
        const std::uint32_t sleepMs = lostDeviceSleepMs.load();
        ComposeQuietly([&](MessageLine& line) {
            line << "Enabled render lost-device throttle: sleep_ms=" << static_cast<unsigned>(sleepMs);
        });
    }
    return 0;
}
