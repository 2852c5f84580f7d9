// The four operations run around the device calls: the presentation
// policy, the reset sanitation, the lost-device throttle and the parameter
// dump. Each starts its lines with the caller's prefix (the name of the
// intercepted call). None of them throws: a line that cannot be composed is
// dropped.
#pragma once

#include "freshcoat/render/direct3d9_types.h"

// Full-screen records asking for the driver's default interval get
// interval one, when both policy switches are on. True when it changed the
// record.
bool ApplyPresentationPolicy(D3DPRESENT_PARAMETERS* parameters, const char* prefix);

// Before a reset: no refresh rate in windowed mode, and the remembered
// device window for a missing one. True when it changed the record.
bool ApplyResetSanitation(D3DPRESENT_PARAMETERS* parameters, const char* prefix);

// Counts lost-device results and sleeps on each; any other result ends the
// streak.
void ThrottleLostDevice(const char* prefix, HRESULT result);

// One line with every presentation parameter, only with logRenderHooks.
void DumpPresentParameters(const char* prefix, HWND window, DWORD behaviourFlags,
                           const D3DPRESENT_PARAMETERS* parameters);
