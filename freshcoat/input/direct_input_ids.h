// The DirectInput 8 identifiers raw mouse input compares, with their
// published values. Written here so the plug-in needs no DirectInput header
// or library: it never imports DINPUT8.dll itself.
#pragma once

#include "winapi/winapi.h"

extern const GUID IID_IDirectInput8A;
extern const GUID IID_IDirectInput8W;
extern const GUID GUID_SysMouse;
extern const GUID GUID_SysMouseEm;
extern const GUID GUID_SysMouseEm2;

// Compared as 16 bytes; null never matches.
bool SameGuid(const GUID* a, const GUID& b);

// One of the two IDirectInput8 interface identifiers.
bool IsDirectInput8Interface(const GUID* interfaceId);
// One of the three system-mouse device identifiers.
bool IsSystemMouse(const GUID* deviceId);
