// Putting the replacements into the runtime's method tables, once each:
// the tables are shared by every object of an interface, so the first
// object's placement covers the later ones.
#include "freshcoat/render/render_hooks.h"

#include "freshcoat/core/code_patches.h"
#include "freshcoat/core/exclusive_lock.h"
#include "freshcoat/render/render_state.h"

void PlaceCreationHook(void* direct3d)
{
    if (direct3d == nullptr)
        return;
    ExclusiveLock lock(renderHookLock);
    if (creationHookPlaced)
        return;
    // A slot that could not be opened leaves the flag clear: the next
    // Direct3DCreate9 tries again.
    if (HookVtableSlot(direct3d, kDirect3D9CreateDeviceSlot,
                       reinterpret_cast<const void*>(&Direct3DCreateDeviceHook),
                       &previousCreateDevice))
        creationHookPlaced = true;
}

void PlaceDeviceHooks(void* device)
{
    if (device == nullptr)
        return;
    ExclusiveLock lock(renderHookLock);
    if (deviceHooksPlaced)
        return;
    // Both are tried whatever the first gives; one placed is enough for the
    // flag, so only a device where neither could be placed is tried again.
    const bool testPlaced = HookVtableSlot(device, kDevice9TestCooperativeLevelSlot,
                                           reinterpret_cast<const void*>(&TestCooperativeLevelHook),
                                           &previousTestCooperativeLevel);
    const bool resetPlaced = HookVtableSlot(device, kDevice9ResetSlot,
                                            reinterpret_cast<const void*>(&ResetHook),
                                            &previousReset);
    if (testPlaced || resetPlaced)
        deviceHooksPlaced = true;
}
