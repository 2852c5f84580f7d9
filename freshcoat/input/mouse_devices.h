// The DirectInput devices the game created for a system mouse. A keyboard
// device shares the mouse's method table, so the redirected methods ask
// here before they touch a device's data or window.
//
// Changed under the DirectInput hook lock, read without a lock. Fixed
// capacity: while every place is taken a new mouse device is not recorded
// and keeps DirectInput's own behaviour.
#pragma once

#include <cstddef>

constexpr std::size_t kMouseDeviceCapacity = 32;

// Records a device created for a mouse identifier. False when full.
bool RememberMouseDevice(const void* device);
// A device came back at an address a mouse device had: it is something else now.
void ForgetMouseDevice(const void* device);
bool IsMouseDevice(const void* device);
void ForgetAllMouseDevices();
