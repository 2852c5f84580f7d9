/*
 * Chains DirectInput 8 object creation so that the system mouse's polls report raw-input motion.
 * DirectInput8CreateHook redirects CreateDevice in the new interface's table. CreateDeviceHook
 * records mouse devices and redirects their GetDeviceState and SetCooperativeLevel slots. Those
 * two hooks overwrite lX and lY in each poll and install the window hook. Each replacement looks
 * up the method its own object's table held before and returns E_FAIL when there is none. All
 * table and device-record changes run under directInputHookLock.
 */
#include "freshcoat/input/direct_input_hooks.h"

#include "freshcoat/input/direct_input_ids.h"
#include "freshcoat/input/input_state.h"
#include "freshcoat/input/input_switches.h"
#include "freshcoat/input/method_table_records.h"
#include "freshcoat/input/motion_sums.h"
#include "freshcoat/input/mouse_devices.h"
#include "freshcoat/input/raw_mouse_window.h"

#include <cstring>

void* previousDirectInput8Create = nullptr;
SRWLOCK directInputHookLock = SRWLOCK_INIT;

namespace {

using DirectInput8CreateFunction = HRESULT(WINAPI*)(HINSTANCE, DWORD, const GUID*, void**, void*);
using CreateDeviceMethod = HRESULT(WINAPI*)(void*, const GUID*, void**, void*);
using GetDeviceStateMethod = HRESULT(WINAPI*)(void*, DWORD, void*);
using SetCooperativeLevelMethod = HRESULT(WINAPI*)(void*, HWND, DWORD);

// The first 12 bytes of a mouse's state: lX, lY, lZ.
constexpr DWORD kMouseMotionBytes = 12;

// Previous methods per table. An interface record uses position 0 for CreateDevice, and a device
// record uses positions 0 and 1 as named below.
MethodTableRecord directInputTableRecords[kDirectInputTableCapacity] = {};
MethodTableRecord deviceTableRecords[kDeviceTableCapacity] = {};
constexpr MethodTableRecords kDirectInputTables{directInputTableRecords,
                                                kDirectInputTableCapacity};
constexpr MethodTableRecords kDeviceTables{deviceTableRecords, kDeviceTableCapacity};

// Positions in a device table's record.
constexpr std::size_t kGetDeviceStatePosition = 0;
constexpr std::size_t kSetCooperativeLevelPosition = 1;

void HookCreateDevice(void* directInput)
{
    const unsigned slots[] = {kCreateDeviceSlot};
    const void* const replacements[] = {reinterpret_cast<const void*>(&CreateDeviceHook)};
    ExclusiveLock lock(directInputHookLock);
    HookTableSlots(kDirectInputTables, directInput, slots, replacements, 1);
}

// A device created for a mouse identifier gets the device hooks; any other
// device at an address a mouse had is no longer one.
void NoteCreatedDevice(void* device, bool mouse)
{
    const unsigned slots[] = {kGetDeviceStateSlot, kSetCooperativeLevelSlot};
    const void* const replacements[] = {reinterpret_cast<const void*>(&GetDeviceStateHook),
                                        reinterpret_cast<const void*>(&SetCooperativeLevelHook)};
    ExclusiveLock lock(directInputHookLock);
    if (!mouse) {
        ForgetMouseDevice(device);
        return;
    }
    if (RememberMouseDevice(device))
        HookTableSlots(kDeviceTables, device, slots, replacements, 2);
}

// Zero motion leaves the value DirectInput wrote. Otherwise the 64-bit sum goes through
// SaturateToLong and is copied byte-wise, with no assumption about the buffer's alignment.
void DeliverAxis(void* data, std::size_t offset, std::int64_t sum)
{
    if (sum == 0)
        return;
    const LONG value = SaturateToLong(sum);
    std::memcpy(static_cast<unsigned char*>(data) + offset, &value, sizeof value);
}

} // namespace

HRESULT WINAPI DirectInput8CreateHook(HINSTANCE instance, DWORD version, const GUID* interfaceId,
                                      void** out, void* outer)
{
    const auto real = reinterpret_cast<DirectInput8CreateFunction>(
        __atomic_load_n(&previousDirectInput8Create, __ATOMIC_ACQUIRE));
    if (!real)
        return E_FAIL;
    const HRESULT hr = real(instance, version, interfaceId, out, outer);
    // Only a successful create of one of the two IDirectInput8 interfaces, with raw input on, gets
    // its CreateDevice redirected. Any other result passes through unchanged.
    if (FAILED(hr) || !out || !*out || !rawInputSwitch.load() ||
        !IsDirectInput8Interface(interfaceId))
        return hr;
    HookCreateDevice(*out);
    return hr;
}

HRESULT WINAPI CreateDeviceHook(void* directInput, const GUID* deviceId, void** outDevice,
                                void* outer)
{
    const auto real = reinterpret_cast<CreateDeviceMethod>(PreviousCreateDevice(directInput));
    if (!real)
        return E_FAIL;
    const HRESULT hr = real(directInput, deviceId, outDevice, outer);
    if (FAILED(hr) || !outDevice || !*outDevice)
        return hr;
    // Every created device is noted. With raw input off or a non-mouse identifier it is passed as
    // not a mouse, which clears any stale record at that address.
    NoteCreatedDevice(*outDevice, rawInputSwitch.load() && IsSystemMouse(deviceId));
    return hr;
}

HRESULT WINAPI GetDeviceStateHook(void* device, DWORD size, void* data)
{
    const auto real = reinterpret_cast<GetDeviceStateMethod>(PreviousGetDeviceState(device));
    if (!real)
        return E_FAIL;
    const HRESULT hr = real(device, size, data);
    // A buffer under 12 bytes cannot hold lX, lY and lZ, so such polls, like polls of non-mouse
    // devices, pass through untouched.
    if (FAILED(hr) || !data || size < kMouseMotionBytes || !IsMouseDevice(device))
        return hr;
    // Both sums are taken on every mouse poll whether or not raw input is on; only their delivery
    // depends on the switch.
    const std::int64_t y = TakeMotion(motionAccumulatorY);
    const std::int64_t x = TakeMotion(motionAccumulatorX);
    if (rawInputSwitch.load()) {
        // lX is written at offset 0 and lY at offset sizeof(LONG), which is 4.
        DeliverAxis(data, 0, x);
        DeliverAxis(data, sizeof(LONG), y);
    }
    return hr;
}

HRESULT WINAPI SetCooperativeLevelHook(void* device, HWND window, DWORD flags)
{
    const auto real =
        reinterpret_cast<SetCooperativeLevelMethod>(PreviousSetCooperativeLevel(device));
    if (!real)
        return E_FAIL;
    const HRESULT hr = real(device, window, flags);
    // Only the window named in a successful SetCooperativeLevel on a recorded mouse gets the
    // window hook.
    if (SUCCEEDED(hr) && rawInputSwitch.load() && IsMouseDevice(device))
        InstallWindowHook(window);
    return hr;
}

void* PreviousCreateDevice(const void* directInput)
{
    // CreateDevice is the only slot the interface records hold, at position 0.
    return PreviousMethod(kDirectInputTables, directInput, 0);
}

void* PreviousGetDeviceState(const void* device)
{
    return PreviousMethod(kDeviceTables, device, kGetDeviceStatePosition);
}

void* PreviousSetCooperativeLevel(const void* device)
{
    return PreviousMethod(kDeviceTables, device, kSetCooperativeLevelPosition);
}

void ForgetDirectInputHooks()
{
    ExclusiveLock lock(directInputHookLock);
    ForgetTables(kDirectInputTables);
    ForgetTables(kDeviceTables);
    ForgetAllMouseDevices();
    // Cleared last, after the records, so a later DirectInput8CreateHook returns E_FAIL.
    __atomic_store_n(&previousDirectInput8Create, nullptr, __ATOMIC_RELEASE);
}
