// What a test (or the stand-in game) can observe and steer of the stand-in
// DirectInput 8.
//
// Objects. DirectInput8Create makes an IDirectInput8A or IDirectInput8W
// object; its CreateDevice makes a mouse device for kGuidSysMouse,
// kGuidSysMouseEm and kGuidSysMouseEm2, a keyboard device for
// kGuidSysKeyboard, and answers kDiErrDeviceNotReg for any other GUID.
// Every object starts with a pointer to its interface's method table. There
// are four tables, one per interface, shared by all objects of that
// interface: IDirectInput8A, IDirectInput8W, IDirectInputDevice8A and
// IDirectInputDevice8W (keyboard and mouse devices share their width's
// table). The tables lie in one read-only page, as in the real runtime's
// image: a module writes a slot only after VirtualProtect.
//
// Polling a device, as the real runtime requires:
// 1. SetDataFormat with a format whose dwSize is 24, dwObjSize 16 and
//    dwDataSize one the device takes: 16 (DIMOUSESTATE) or 20
//    (DIMOUSESTATE2) for a mouse, 256 for a keyboard (kDataFormatMouse,
//    kDataFormatMouse2, kDataFormatKeyboard); otherwise kDiErrInvalidParam.
//    While the device is acquired: kDiErrAcquired.
// 2. Acquire: kDiErrInvalidParam before a data format is set; kDiNoEffect
//    when already acquired; kDiOk otherwise.
// 3. GetDeviceState(size, data): kDiErrInvalidParam for null data or, once
//    a format is set, a size other than its dwDataSize (checked first);
//    kDiErrNotAcquired for a device not acquired (so also before any
//    format); otherwise the device's data is copied and the scripted result
//    (kDiOk unless scripted) returned. A failing result leaves the data
//    untouched.
// SetCooperativeLevel is not needed for polling. It takes exactly one of
// kDisclExclusive/kDisclNonExclusive and one of kDisclForeground/
// kDisclBackground (kDisclNoWinKey allowed), else kDiErrInvalidParam;
// exclusive and background together answer kDiErrUnsupported (not offered
// for the system keyboard and mouse); the window must exist
// (CreateTestWindow), else kEHandle (a null window too).
// Unacquire answers kDiNoEffect for a device not acquired; Poll answers
// kDiNoEffect on an acquired device and kDiErrNotAcquired otherwise.
//
// Scripted results. A scripted result is taken by the next call of that
// method that passes the stand-in's own checks (a call the real runtime
// refuses keeps its refusal and leaves the script in place). Scripts queue:
// each such call takes the oldest that applies to it.
//
// Deviations from DirectInput:
// - Motion is not consumed by a poll: every mouse poll reports the state set
//   by SetMouseState until it is changed (all zero at start), every keyboard
//   poll the bytes set by SetKeyboardState.
// - A foreground cooperative level is not tied to the foreground window: a
//   device stays acquired whatever GetForegroundWindow answers, and no
//   device ever reports kDiErrInputLost unless scripted.
// - QueryInterface answers IUnknown and the object's own interface only (the
//   real objects also give the other character width's interface).
// - EnumDevices, GetDeviceStatus, RunControlPanel, Initialize, FindDevice,
//   EnumDevicesBySemantics, ConfigureDevices and, on devices,
//   GetCapabilities, EnumObjects, Get/SetProperty, GetDeviceData,
//   SetEventNotification, GetObjectInfo, GetDeviceInfo, RunControlPanel,
//   Initialize, the effect methods, Escape, SendDeviceData and the action-map
//   methods are recorded and answer kDiErrUnsupported, touching nothing.
// - The instance and version of DirectInput8Create are recorded; the version
//   must be kDirectInputVersion (kDiErrOldVersion below, kDiErrBetaVersion
//   above); an outer unknown is recorded and otherwise ignored.
// - An object whose last reference is released stays in memory (calls on it
//   are still recorded) until Reset.
//
// standin::Reset() forgets every object (their memory is freed), script,
// record, mouse state and keyboard bytes, and puts the original methods back
// into all four tables, leaving the page read-only again.
#pragma once

#include "testbed/win/direct_input.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace standin {

// ---- Scripted data ----------------------------------------------------------
void SetMouseState(const DIMOUSESTATE2& state);
void SetKeyboardState(const std::array<BYTE, 256>& keys);

// ---- Scripted results -------------------------------------------------------
// DirectInput8Create: a failure stores null in *out; a success stores a new
// object, or null when `nullObject`.
void ScriptDirectInput8Create(HRESULT result, bool nullObject = false);
// CreateDevice: the same for the device.
void ScriptCreateDevice(HRESULT result, bool nullDevice = false);
// GetDeviceState and SetCooperativeLevel: with a device, only a call on that
// device takes the script; without one (null), the next call on any device.
void ScriptGetDeviceState(HRESULT result, const void* device = nullptr);
void ScriptSetCooperativeLevel(HRESULT result, const void* device = nullptr);

// ---- The method tables --------------------------------------------------------
enum class DirectInputTable { DirectInput8A, DirectInput8W, Device8A, Device8W };
// The table itself (what the objects point at).
void* const* DirectInputMethodTable(DirectInputTable table);
// The stand-in's own method for a slot, whatever the table holds now.
void* OriginalDirectInputMethod(DirectInputTable table, int slot);

// ---- Records ------------------------------------------------------------------
struct DirectInputCall {
    const char* method = "";    // "DirectInput8Create" or the method's name
    int slot = -1;              // -1 for DirectInput8Create
    bool device = false;        // a method of IDirectInputDevice8A/W
    bool wide = false;          // the method run is the W table's (DirectInput8Create: the W IID was
                                // asked for); a method of one table run on an object of the
                                // other shows here against the object's own width
    void* object = nullptr;     // null for DirectInput8Create
    std::vector<std::uint32_t> arguments;   // after the object, as passed
    GUID guid{};                // the GUID/IID a QueryInterface, CreateDevice or DirectInput8Create named
    HRESULT result = 0;         // AddRef and Release: the count they returned
    DWORD threadId = 0;
};
// The first kKeptDirectInputCalls calls since Reset or ClearDirectInputCalls,
// in order; later calls are counted only, so a game polling for millions of
// frames does not fill memory.
inline constexpr std::size_t kKeptDirectInputCalls = 65536;
std::vector<DirectInputCall> DirectInputCalls();
// Every call since Reset or ClearDirectInputCalls, kept or not.
std::uint64_t DirectInputCallCount();
void ClearDirectInputCalls();

enum class DirectInputDeviceKind { Mouse, Keyboard };
struct DirectInputObjectRecord {
    void* object = nullptr;
    bool wide = false;
    ULONG references = 0;
};
struct DirectInputDeviceRecord {
    void* device = nullptr;
    void* creator = nullptr;    // the IDirectInput8 object it came from
    bool wide = false;
    DirectInputDeviceKind kind = DirectInputDeviceKind::Mouse;
    GUID guid{};                // as CreateDevice was given it
    ULONG references = 0;
    DWORD dataSize = 0;         // of the format set; 0 before SetDataFormat
    bool acquired = false;
    HWND window = nullptr;      // of the last successful SetCooperativeLevel
    DWORD cooperativeFlags = 0;
};
// In creation order.
std::vector<DirectInputObjectRecord> DirectInputObjects();
std::vector<DirectInputDeviceRecord> DirectInputDevices();

} // namespace standin
