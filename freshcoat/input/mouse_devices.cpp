/*
 * Keeps a fixed table of device addresses marked as mice. Lookups scan it with acquire loads and
 * changes store with release, so lock-free readers see whole entries. Remembering reuses a
 * matching entry, then a free one, and otherwise overwrites places in turn.
 */
#include "freshcoat/input/mouse_devices.h"

namespace {

const void* mouseDevices[kMouseDeviceCapacity] = {};
// The place a new mouse takes when none is free. Under the hook lock.
std::size_t nextReplaced = 0;

const void** Find(const void* device)
{
    for (const void*& place : mouseDevices) {
        if (__atomic_load_n(&place, __ATOMIC_ACQUIRE) == device)
            return &place;
    }
    return nullptr;
}

} // namespace

bool RememberMouseDevice(const void* device)
{
    if (!device)
        return false;
    if (Find(device))
        return true;
    const void** place = Find(nullptr);
    if (!place) {
        place = &mouseDevices[nextReplaced];
        // With capacity 32, the first new device that finds no free place overwrites place 0, and
        // the next one overwrites place 1.
        nextReplaced = (nextReplaced + 1) % kMouseDeviceCapacity;
    }
    __atomic_store_n(place, device, __ATOMIC_RELEASE);
    return true;
}

void ForgetMouseDevice(const void* device)
{
    if (!device)
        return;
    if (const void** place = Find(device))
        __atomic_store_n(place, nullptr, __ATOMIC_RELEASE);
}

bool IsMouseDevice(const void* device)
{
    return device && Find(device) != nullptr;
}

void ForgetAllMouseDevices()
{
    for (const void*& place : mouseDevices)
        __atomic_store_n(&place, nullptr, __ATOMIC_RELEASE);
    nextReplaced = 0;
}
