// Freshcoat's render settings and state: copied and cleared by the render
// installer, read by the replacements on whichever game thread calls the
// device. Every value a replacement reads is atomic; the previous-pointer
// slots are read and written with the __atomic built-ins.
#pragma once

#include "winapi/winapi.h"

#include <atomic>
#include <cstdint>

// Settings.
extern std::atomic<bool> logRenderHooks;
extern std::atomic<bool> presentationPolicyEnabled;        // EnableRenderPresentationPolicy
extern std::atomic<bool> forceFullscreenIntervalOne;       // RenderForceFullscreenIntervalOne
extern std::atomic<bool> resetSanitationEnabled;           // EnableRenderResetSanitation
extern std::atomic<bool> lostDeviceThrottleEnabled;        // EnableRenderDeviceLostThrottle
extern std::atomic<std::uint32_t> lostDeviceSleepMs;       // 1 to 16 once installed

// Consecutive lost-device results of TestCooperativeLevel and Reset.
extern std::atomic<std::uint32_t> lostDeviceStreak;
// The last non-null device window a creation or reset worked with.
extern std::atomic<HWND> rememberedDeviceWindow;

// What each replaced function or method was before Freshcoat's replacement
// (null until set). The three method slots, once set, are never
// overwritten; the Direct3DCreate9 slot takes every intercepted lookup.
extern void* previousGetProcAddress;
extern void* previousDirect3DCreate9;
extern void* previousCreateDevice;
extern void* previousTestCooperativeLevel;
extern void* previousReset;

// Guards the method-table writes and the two one-shot flags below; never
// held across a call into Direct3D.
extern SRWLOCK renderHookLock;
extern bool creationHookPlaced;
extern bool deviceHooksPlaced;

// The stored sleep for a RenderDeviceLostSleepMs setting: 0 becomes 1,
// anything above 16 (as an unsigned value) becomes 16.
std::uint32_t ClampLostDeviceSleep(std::uint32_t settingMs);
