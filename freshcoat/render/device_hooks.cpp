// The CreateDevice, TestCooperativeLevel and Reset replacements: the render
// policies around the runtime's calls, and one retry with the game's own
// record when the presentation policy's change may be what failed.
#include "freshcoat/render/render_hooks.h"

#include "freshcoat/core/messages.h"
#include "freshcoat/render/render_policies.h"
#include "freshcoat/render/render_state.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

// Ties each replacement to the signature its slot is called through, so a mismatch in arguments or
// calling convention fails the build rather than the stack.
static_assert(std::is_same_v<decltype(&Direct3DCreateDeviceHook), CreateDeviceMethod>);
static_assert(std::is_same_v<decltype(&TestCooperativeLevelHook), TestCooperativeLevelMethod>);
static_assert(std::is_same_v<decltype(&ResetHook), ResetMethod>);

namespace {

constexpr char kCreateDevicePrefix[] = "IDirect3D9::CreateDevice";
constexpr char kTestCooperativeLevelPrefix[] = "IDirect3DDevice9::TestCooperativeLevel";
constexpr char kResetPrefix[] = "IDirect3DDevice9::Reset";
constexpr char kResetRetryPrefix[] = "IDirect3DDevice9::Reset retry";

// Takes the slot by reference, so the acquire load reads the shared variable itself; a value
// parameter would load only a copy made without ordering.
template <class Method>
Method PreviousMethod(void* const& slot)
{
    return reinterpret_cast<Method>(__atomic_load_n(&slot, __ATOMIC_ACQUIRE));
}

// The name used in the dump prefix; any value not listed gives UNKNOWN.
const char* DeviceTypeName(DWORD deviceType)
{
    switch (deviceType) {
    case 1: return "HAL";
    case 2: return "REF";
    case 3: return "SW";
    case 4: return "NULLREF";
    default: return "UNKNOWN";
    }
}

// The records are copied as the runtime sees them: 56 bytes, whatever they
// hold.
void CopyRecord(D3DPRESENT_PARAMETERS* to, const D3DPRESENT_PARAMETERS* from)
{
    std::memcpy(to, from, sizeof(D3DPRESENT_PARAMETERS));
}

} // namespace

HRESULT WINAPI Direct3DCreateDeviceHook(void* direct3d, UINT adapter, DWORD deviceType,
                                        HWND focusWindow, DWORD behaviourFlags,
                                        D3DPRESENT_PARAMETERS* parameters, void** device)
{
    // With no previous method known, the call fails with E_FAIL rather than going through a null
    // pointer.
    const auto real = PreviousMethod<CreateDeviceMethod>(previousCreateDevice);
    if (real == nullptr)
        return E_FAIL;
    // The game's record as it came in, kept before the policy may change it, for the retry below.
    D3DPRESENT_PARAMETERS gameRecord{};
    if (parameters != nullptr)
        CopyRecord(&gameRecord, parameters);
    const bool policyChanged = ApplyPresentationPolicy(parameters, kCreateDevicePrefix);

    // Built without the heap: the prefix cannot fail where a line could.
    char dumpPrefix[96];
    // For adapter 0 and type 1 the prefix reads "IDirect3D9::CreateDevice(adapter=0, type=HAL)";
    // snprintf cuts anything past 95 characters.
    std::snprintf(dumpPrefix, sizeof dumpPrefix, "%s(adapter=%u, type=%s)", kCreateDevicePrefix,
                  static_cast<unsigned>(adapter), DeviceTypeName(deviceType));
    DumpPresentParameters(dumpPrefix, focusWindow, behaviourFlags, parameters);

    HRESULT result =
        real(direct3d, adapter, deviceType, focusWindow, behaviourFlags, parameters, device);
    // Retried once, only when the policy changed the record; a failure with the game's own values
    // is returned unchanged.
    if (result < 0 && parameters != nullptr && policyChanged) {
        // The retry runs with the game's own values, and they stay in its record whatever the
        // second call returns.
        CopyRecord(parameters, &gameRecord);
        result = real(direct3d, adapter, deviceType, focusWindow, behaviourFlags, parameters,
                      device);
    }
    // Read after failure too, so the line shows whatever the runtime left in *device.
    void* const created = device != nullptr ? *device : nullptr;
    ComposeQuietly([&](MessageLine& line) {
        line << "IDirect3D9::CreateDevice result hr=0x" << Hex(static_cast<std::uint32_t>(result))
             << ", device=0x" << HexAddress(created);
    });
    if (result >= 0 && device != nullptr) {
        // The record's device window comes first, the focus window second; when neither is set,
        // the previously remembered window stays.
        HWND window = parameters != nullptr ? parameters->hDeviceWindow : nullptr;
        if (window == nullptr)
            window = focusWindow;
        if (window != nullptr)
            rememberedDeviceWindow.store(window);
        // Placement happens once per method table (hook_placement.cpp), so later devices pass
        // through without placing again.
        PlaceDeviceHooks(created);
    }
    return result;
}

HRESULT WINAPI TestCooperativeLevelHook(void* device)
{
    const auto real = PreviousMethod<TestCooperativeLevelMethod>(previousTestCooperativeLevel);
    if (real == nullptr)
        return E_FAIL;
    // The runtime's result is returned unchanged; the throttling only observes it.
    const HRESULT result = real(device);
    ThrottleLostDevice(kTestCooperativeLevelPrefix, result);
    return result;
}

HRESULT WINAPI ResetHook(void* device, D3DPRESENT_PARAMETERS* parameters)
{
    const auto real = PreviousMethod<ResetMethod>(previousReset);
    if (real == nullptr)
        return E_FAIL;
    D3DPRESENT_PARAMETERS gameRecord{};
    if (parameters != nullptr)
        CopyRecord(&gameRecord, parameters);
    // The policy runs before the sanitation, so the sanitation works on the record the policy
    // produced.
    const bool policyChanged = ApplyPresentationPolicy(parameters, kResetPrefix);
    ApplyResetSanitation(parameters, kResetPrefix);
    DumpPresentParameters(kResetPrefix, nullptr, 0, parameters);

    HRESULT result = real(device, parameters);
    // A failure is retried only when the policy changed the record; otherwise the first result
    // stands.
    if (result < 0 && parameters != nullptr && policyChanged) {
        // The retry uses a sanitized copy of the game's record without the policy, so parameters
        // still hold the failed values until they are copied back below.
        D3DPRESENT_PARAMETERS retry = gameRecord;
        ApplyResetSanitation(&retry, kResetRetryPrefix);
        result = real(device, &retry);
        // The game sees what the device was reset with; after a second
        // failure it gets its own record back, so the policy's interval
        // does not stay in it for every later reset.
        CopyRecord(parameters, result >= 0 ? &retry : &gameRecord);
    }
    ComposeQuietly([&](MessageLine& line) {
        line << "IDirect3DDevice9::Reset result hr=0x" << Hex(static_cast<std::uint32_t>(result));
    });
    // Only a successful reset whose record names a device window updates the remembered window.
    if (result >= 0 && parameters != nullptr && parameters->hDeviceWindow != nullptr)
        rememberedDeviceWindow.store(parameters->hDeviceWindow);
    // Sees the final result, which is the retry's when a retry was made.
    ThrottleLostDevice(kResetPrefix, result);
    return result;
}
