// The DirectInput devices the game created for a system mouse. A keyboard
// device shares the mouse's method table, so the redirected methods ask
// here before they touch a device's data or window.
//
// Changed under the DirectInput hook lock, read without a lock. Devices
// are never reported released, so a game that creates its mouse again and
// again fills every place; a new mouse then takes the places in turn,
// over older records, as the newest device is the one the game polls.
#pragma once

#include <cstddef>

constexpr std::size_t kMouseDeviceCapacity = 32;

// Records a device created for a mouse identifier. False for null.
bool RememberMouseDevice(const void* device);
// A device came back at an address a mouse device had: it is something else now.
void ForgetMouseDevice(const void* device);
bool IsMouseDevice(const void* device);
void ForgetAllMouseDevices();
