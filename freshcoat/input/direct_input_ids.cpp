/*
 * Defines the DirectInput 8 interface and system-mouse identifiers, and matches a caller's
 * identifier against them by comparing raw bytes.
 */
#include "freshcoat/input/direct_input_ids.h"

#include <cstring>

// memcmp compares the whole structure, so GUID must be exactly 16 bytes with no padding.
static_assert(sizeof(GUID) == 16);

const GUID IID_IDirectInput8A = {0xBF798030, 0x483A, 0x4DA2,
                                 {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}};
const GUID IID_IDirectInput8W = {0xBF798031, 0x483A, 0x4DA2,
                                 {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}};
const GUID GUID_SysMouse = {0x6F1D2B60, 0xD5A0, 0x11CF,
                            {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID GUID_SysMouseEm = {0x6F1D2B80, 0xD5A0, 0x11CF,
                              {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID GUID_SysMouseEm2 = {0x6F1D2B81, 0xD5A0, 0x11CF,
                               {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

bool SameGuid(const GUID* a, const GUID& b)
{
    // A null pointer short-circuits to false before memcmp could read it.
    return a && std::memcmp(a, &b, sizeof b) == 0;
}

bool IsDirectInput8Interface(const GUID* interfaceId)
{
    return SameGuid(interfaceId, IID_IDirectInput8A) || SameGuid(interfaceId, IID_IDirectInput8W);
}

bool IsSystemMouse(const GUID* deviceId)
{
    return SameGuid(deviceId, GUID_SysMouse) || SameGuid(deviceId, GUID_SysMouseEm) ||
           SameGuid(deviceId, GUID_SysMouseEm2);
}
