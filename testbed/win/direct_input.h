// DirectInput 8 as the stand-in game and the tests call it (test-bed
// declarations). Layouts and values are DirectInput's own for a 32-bit
// process.
//
// Only the entry point is global (it is what the game's import entry leads
// to). Everything else lives in namespace standin, under names of its own:
// module code declares the DirectInput identifiers it compares itself, and
// the two sets must be able to meet in one test.
#pragma once

#include "testbed/win/windows_standin.h"

struct IUnknown;
typedef IUnknown* LPUNKNOWN;

// Creates an IDirectInput8A or IDirectInput8W object (by `interfaceId`).
STANDIN_API HRESULT WINAPI DirectInput8Create(HINSTANCE instance, DWORD version, REFIID interfaceId,
                                              LPVOID* out, LPUNKNOWN outer);

namespace standin {

inline constexpr DWORD kDirectInputVersion = 0x0800;

// Published identifiers.
inline constexpr GUID kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID kIidDirectInput8A = {0xBF798030, 0x483A, 0x4DA2, {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}};
inline constexpr GUID kIidDirectInput8W = {0xBF798031, 0x483A, 0x4DA2, {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}};
inline constexpr GUID kIidDirectInputDevice8A = {0x54D41080, 0xDC15, 0x4833, {0xA4, 0x1B, 0x74, 0x8F, 0x73, 0xA3, 0x81, 0x79}};
inline constexpr GUID kIidDirectInputDevice8W = {0x54D41081, 0xDC15, 0x4833, {0xA4, 0x1B, 0x74, 0x8F, 0x73, 0xA3, 0x81, 0x79}};
inline constexpr GUID kGuidSysMouse = {0x6F1D2B60, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID kGuidSysKeyboard = {0x6F1D2B61, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID kGuidSysMouseEm = {0x6F1D2B80, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID kGuidSysMouseEm2 = {0x6F1D2B81, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// Results (DI_OK, DI_NOEFFECT, DIERR_...).
inline constexpr HRESULT kDiOk = 0;
inline constexpr HRESULT kDiNoEffect = 1;                                       // S_FALSE
inline constexpr HRESULT kDiErrInvalidParam = static_cast<HRESULT>(0x80070057); // E_INVALIDARG
inline constexpr HRESULT kDiErrNoInterface = static_cast<HRESULT>(0x80004002);  // E_NOINTERFACE
inline constexpr HRESULT kDiErrUnsupported = static_cast<HRESULT>(0x80004001);  // E_NOTIMPL
inline constexpr HRESULT kDiErrDeviceNotReg = static_cast<HRESULT>(0x80040154); // REGDB_E_CLASSNOTREG
inline constexpr HRESULT kDiErrNotAcquired = static_cast<HRESULT>(0x8007000C);
inline constexpr HRESULT kDiErrInputLost = static_cast<HRESULT>(0x8007001E);
inline constexpr HRESULT kDiErrAcquired = static_cast<HRESULT>(0x800700AA);
inline constexpr HRESULT kDiErrOldVersion = static_cast<HRESULT>(0x8007047E);
inline constexpr HRESULT kDiErrBetaVersion = static_cast<HRESULT>(0x80070481);
inline constexpr HRESULT kEHandle = static_cast<HRESULT>(0x80070006);           // E_HANDLE

// SetCooperativeLevel flags (DISCL_...).
inline constexpr DWORD kDisclExclusive = 0x01;
inline constexpr DWORD kDisclNonExclusive = 0x02;
inline constexpr DWORD kDisclForeground = 0x04;
inline constexpr DWORD kDisclBackground = 0x08;
inline constexpr DWORD kDisclNoWinKey = 0x10;

// Device states.
struct DIMOUSESTATE {
    LONG lX;
    LONG lY;
    LONG lZ;
    BYTE rgbButtons[4];
};
struct DIMOUSESTATE2 {
    LONG lX;
    LONG lY;
    LONG lZ;
    BYTE rgbButtons[8];
};
static_assert(sizeof(DIMOUSESTATE) == 16 && sizeof(DIMOUSESTATE2) == 20);
inline constexpr DWORD kKeyboardStateSize = 256;

// Data formats (what SetDataFormat takes).
struct DIOBJECTDATAFORMAT {
    const GUID* pguid;
    DWORD dwOfs;
    DWORD dwType;
    DWORD dwFlags;
};
struct DIDATAFORMAT {
    DWORD dwSize;      // sizeof(DIDATAFORMAT)
    DWORD dwObjSize;   // sizeof(DIOBJECTDATAFORMAT)
    DWORD dwFlags;
    DWORD dwDataSize;  // bytes GetDeviceState then fills
    DWORD dwNumObjs;
    DIOBJECTDATAFORMAT* rgodf;
};
static_assert(sizeof(DIOBJECTDATAFORMAT) == 16 && sizeof(DIDATAFORMAT) == 24);
inline constexpr DWORD kDidfRelAxis = 0x2;

// The library's predefined formats (c_dfDIMouse, c_dfDIMouse2,
// c_dfDIKeyboard). Deviation: their object lists are left out (dwNumObjs 0,
// rgodf null); the stand-in tells formats apart by dwDataSize alone.
extern const DIDATAFORMAT kDataFormatMouse;
extern const DIDATAFORMAT kDataFormatMouse2;
extern const DIDATAFORMAT kDataFormatKeyboard;

// Method slots of IDirectInput8A/W (11 slots).
enum DirectInput8Slot : int {
    kDi8QueryInterface, kDi8AddRef, kDi8Release, kDi8CreateDevice, kDi8EnumDevices,
    kDi8GetDeviceStatus, kDi8RunControlPanel, kDi8Initialize, kDi8FindDevice,
    kDi8EnumDevicesBySemantics, kDi8ConfigureDevices,
    kDi8SlotCount
};
// Method slots of IDirectInputDevice8A/W (32 slots).
enum DirectInputDevice8Slot : int {
    kDevQueryInterface, kDevAddRef, kDevRelease, kDevGetCapabilities, kDevEnumObjects,
    kDevGetProperty, kDevSetProperty, kDevAcquire, kDevUnacquire, kDevGetDeviceState,
    kDevGetDeviceData, kDevSetDataFormat, kDevSetEventNotification, kDevSetCooperativeLevel,
    kDevGetObjectInfo, kDevGetDeviceInfo, kDevRunControlPanel, kDevInitialize, kDevCreateEffect,
    kDevEnumEffects, kDevGetEffectInfo, kDevGetForceFeedbackState, kDevSendForceFeedbackCommand,
    kDevEnumCreatedEffectObjects, kDevEscape, kDevPoll, kDevSendDeviceData, kDevEnumEffectsInFile,
    kDevWriteEffectToFile, kDevBuildActionMap, kDevSetActionMap, kDevGetImageInfo,
    kDevSlotCount
};

// The methods a test or the stand-in game calls, each stdcall with the
// object first, as they sit in the method tables.
typedef HRESULT(WINAPI* QueryInterfaceMethod)(void* object, REFIID interfaceId, void** out);
typedef ULONG(WINAPI* ReferenceMethod)(void* object);   // AddRef, Release
typedef HRESULT(WINAPI* CreateDeviceMethod)(void* object, REFGUID device, void** out, LPUNKNOWN outer);
typedef HRESULT(WINAPI* NoArgumentMethod)(void* device); // Acquire, Unacquire, Poll
typedef HRESULT(WINAPI* GetDeviceStateMethod)(void* device, DWORD size, LPVOID data);
typedef HRESULT(WINAPI* SetDataFormatMethod)(void* device, const DIDATAFORMAT* format);
typedef HRESULT(WINAPI* SetCooperativeLevelMethod)(void* device, HWND window, DWORD flags);

// What slot `slot` of the object's method table holds now.
inline void* MethodAt(const void* object, int slot)
{
    return (*static_cast<void* const* const*>(object))[slot];
}
template <typename Method>
Method MethodOf(const void* object, int slot)
{
    return reinterpret_cast<Method>(MethodAt(object, slot));
}

} // namespace standin
