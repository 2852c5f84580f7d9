/*
 * Defines the shared render settings and state with their starting values: every switch off, a 1
 * ms sleep, no streak, no window, empty previous slots and both one-shot flags clear.
 */
#include "freshcoat/render/render_state.h"

std::atomic<bool> logRenderHooks{false};
std::atomic<bool> presentationPolicyEnabled{false};
std::atomic<bool> forceFullscreenIntervalOne{false};
std::atomic<bool> resetSanitationEnabled{false};
std::atomic<bool> lostDeviceThrottleEnabled{false};
std::atomic<std::uint32_t> lostDeviceSleepMs{1};

std::atomic<std::uint32_t> lostDeviceStreak{0};
std::atomic<HWND> rememberedDeviceWindow{nullptr};

void* previousGetProcAddress = nullptr;
void* previousDirect3DCreate9 = nullptr;
void* previousCreateDevice = nullptr;
void* previousTestCooperativeLevel = nullptr;
void* previousReset = nullptr;

SRWLOCK renderHookLock = SRWLOCK_INIT;
bool creationHookPlaced = false;
bool deviceHooksPlaced = false;

std::uint32_t ClampLostDeviceSleep(std::uint32_t settingMs)
{
    if (settingMs == 0)
        return 1;
    // For example, 0 gives 1, 5 gives 5 and 100 gives 16.
    return settingMs > 16 ? 16 : settingMs;
}
