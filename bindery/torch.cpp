/*
 * Polls the torch key once per call and toggles the torch of the player's current weapon,
 * switching it on again at intervals while it is on. TorchStep reads the key bound to the torch
 * action, detects a fresh press against torchKeyWasDown, finds the weapon through
 * FindCurrentWeapon and switches it through SetWeaponTorch. Weapon and inventory fields are read
 * with GuardedRead32, so a bad pointer gives false or null. The four globals carry the state from
 * one call to the next, and ResetTorchState clears them.
 */
#include "bindery/torch.h"

#include "bindery/bindings.h"
#include "bindery/guarded_access.h"
#include "bindery/key_names.h"
#include "bindery/weapon_in_slot.h"
#include "host/bindery.h"
#include "winapi/winapi.h"

namespace hb = host::bindery;

bool torchKeyWasDown = false;
void* lastWeapon = nullptr;
bool torchOn = false;
std::uint32_t lastTorchTime = 0;

namespace {

// Slot numbers the game's slot routine accepts from an inventory field.
constexpr std::int32_t kLowestSlot = -1;
constexpr std::int32_t kHighestSlot = 64;
// Slots searched when no inventory field leads to a torch weapon.
constexpr std::int32_t kFallbackSlotCount = 16;

// The integer address of a field, the form GuardedRead32 takes.
std::uintptr_t Address(const void* object, std::uint32_t offset)
{
    return reinterpret_cast<std::uintptr_t>(object) + offset;
}

// Unsigned wraparound makes one comparison cover -1 to 64: slot minus -1 is slot plus 1, so -1
// gives 0 and 64 gives 65, both within 65, while 65 gives 66 and any other negative value wraps to
// a huge number.
bool IsUsableSlot(std::uint32_t slot)
{
    return slot - static_cast<std::uint32_t>(kLowestSlot) <=
           static_cast<std::uint32_t>(kHighestSlot - kLowestSlot);
}

} // namespace

bool IsTorchWeapon(void* weapon)
{
    if (weapon == nullptr)
        return false;
    std::uint32_t torchObject = 0;
    // A weapon qualifies only when both its torch-object pointer and that object's field read
    // without fault and are nonzero.
    if (!GuardedRead32(Address(weapon, hb::kWeaponTorchObject), torchObject) || torchObject == 0)
        return false;
    std::uint32_t qualifies = 0;
    if (!GuardedRead32(torchObject + hb::kTorchObjectQualifies, qualifies))
        return false;
    return qualifies != 0;
}

void* FindCurrentWeapon(void* player)
{
    std::uint32_t inventory = 0;
    if (!GuardedRead32(Address(player, hb::kPlayerInventory), inventory) || inventory == 0)
        return nullptr;
    // Each inventory field holds a slot number, checked against the accepted range before the
    // unguarded WeaponInSlot is called with it.
    for (const std::uint32_t field : hb::kInventorySlots) {
        std::uint32_t slot = 0;
        if (!GuardedRead32(inventory + field, slot) || !IsUsableSlot(slot))
            continue;
        void* weapon = WeaponInSlot(player, static_cast<std::int32_t>(slot));
        if (IsTorchWeapon(weapon))
            return weapon;
    }
    // Fallback: slots 0 to 15 in order; the first torch weapon wins.
    for (std::int32_t slot = 0; slot < kFallbackSlotCount; ++slot) {
        void* weapon = WeaponInSlot(player, slot);
        if (IsTorchWeapon(weapon))
            return weapon;
    }
    return nullptr;
}

void SetWeaponTorch(void* weapon, bool on)
{
    if (weapon == nullptr)
        return;
    GuardedMemberCall(on ? hb::kTorchOn : hb::kTorchOff, weapon);
}

void TorchStep()
{
    std::uint32_t virtualKey = 0;
    // With no virtual key for the bound code, the previous-down flag is cleared so a later binding
    // does not start from a stale state.
    if (!KeyCodeToVirtualKey(ReadHostBinding(kTorchAction), virtualKey)) {
        torchKeyWasDown = false;
        return;
    }
    const bool down = (GetAsyncKeyState(static_cast<int>(virtualKey)) & 0x8000) != 0;
    const bool pressed = down && !torchKeyWasDown;
    torchKeyWasDown = down;

    // The player pointer is read afresh through a volatile cell each poll; null leaves the
    // remembered weapon as it is.
    void* player = *reinterpret_cast<void* const volatile*>(hb::kPlayerCell);
    if (player == nullptr)
        return;
    void* weapon = FindCurrentWeapon(player);
    if (weapon != lastWeapon) {
        // A newly found weapon starts with its torch off as far as we know;
        // the previous weapon is not switched off.
        lastWeapon = weapon;
        torchOn = false;
        lastTorchTime = 0;
    }
    if (weapon == nullptr)
        return;

    if (pressed) {
        torchOn = !torchOn;
        SetWeaponTorch(weapon, torchOn);
        reinterpret_cast<hb::PrintFn>(hb::kPrint)(kTorchPrintChannel, "[KM] Torch toggle: %s (weapon=%p)",
                                                  torchOn ? "ON" : "OFF", weapon);
        lastTorchTime = GetTickCount();
    }
    if (torchOn) {
        // Switched on again while on, so it stays on whatever the game does
        // to it in between.
        const std::uint32_t now = GetTickCount();
        // Unsigned subtraction survives the tick count wrapping: with the last switch at
        // 4294967200 and now at 100, the difference is 196.
        if (now - lastTorchTime > kTorchReassertInterval) {
            SetWeaponTorch(weapon, true);
            lastTorchTime = now;
        }
    }
}

void ResetTorchState()
{
    torchKeyWasDown = false;
    lastWeapon = nullptr;
    torchOn = false;
    lastTorchTime = 0;
}
