// The player area of the stand-in game (see player.h).

#include "testbed/game/player.h"

#include "testbed/game/image_internal.h"
#include "testbed/win/standin_scope.h"

#ifndef _WIN32
#include <sys/mman.h>
#endif
#include <xbyak/xbyak.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

namespace standin_game {
namespace player {
namespace {

// The torch routines' bodies, each reached by a 5-byte jump from its
// address (0x5271F1 and 0x527201 lie only 16 bytes apart).
constexpr std::uintptr_t kTorchOnBody = 0x527210;
// The on body spans 0x527210 to 0x52723F and the off body starts right after, so each body must
// fit in kBodySize bytes or it would run into the next one.
constexpr std::uintptr_t kTorchOffBody = 0x527240;
constexpr std::size_t kBodySize = 0x30;

constexpr std::size_t kPlayerSize = 0x400;
constexpr std::size_t kInventorySize = 0x40;
constexpr std::size_t kWeaponSize = 0x200;
constexpr std::size_t kTorchObjectSize = 0x400;
// A slot field holding -2 names no slot; PutPlayerInGame writes it into all five inventory fields.
constexpr std::int32_t kNoSlot = -2;

// One lock guards every field. `slots` is what the weapon-in-slot routine answers from, and the
// three vectors record calls until ClearPlayerRecords or ResetPlayer empties them.
struct PlayerState {
    std::mutex lock;
    void* player = nullptr;
    void* inventory = nullptr;
    std::map<std::int32_t, void*> slots;
    std::vector<SlotQuery> slotQueries;
    std::vector<TorchCall> torchCalls;
    std::vector<PrintCall> printCalls;
};

// The object is allocated once and never deleted, so the reference stays valid during static
// destruction.
PlayerState& State()
{
    // Never destroyed: a module's worker may call the game until the
    // process ends.
    static PlayerState& state = *new PlayerState;
    return state;
}

// Zeroed memory that lives until the process ends.
std::uint8_t* NewObject(std::size_t size)
{
    // The trailing `()` value-initialises the array, so every byte starts at zero; nothing ever
    // deletes it.
    return new std::uint8_t[size]();
}

std::uintptr_t AddressOf(const void* object, std::uint32_t offset)
{
    return reinterpret_cast<std::uintptr_t>(object) + offset;
}

void Check(bool laidRight, const char* what)
{
    if (!laidRight) {
        std::fprintf(stderr, "stand-in game: %s is not at its fixed address\n", what);
        std::abort();
    }
}

// Reached from the laid routine at 0x4F66C6 with (player, slot) pushed cdecl.
// force_align_arg_pointer realigns the stack because the game calls with only 4-byte alignment.
// Every query is recorded, even one for a slot that holds nothing, and such a slot answers null.
__attribute__((cdecl, force_align_arg_pointer)) void* GameWeaponInSlot(void* player, std::int32_t slot)
{
    const standin::CodeScope scope;
    PlayerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.slotQueries.push_back({player, slot});
    const auto found = state.slots.find(slot);
    return found == state.slots.end() ? nullptr : found->second;
}

// Any nonzero `on` is recorded as true.
__attribute__((cdecl, force_align_arg_pointer)) void GameTorchCalled(void* weapon, std::uint32_t on)
{
    const standin::CodeScope scope;
    PlayerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.torchCalls.push_back({weapon, on != 0});
}

// The text as the game's C runtime would format it. Conversions without
// flags or width: %s %d %i %u %x %X %c %p and %%; %p gives eight upper-case
// hexadecimal digits. Anything else is copied as it stands.
std::string FormatLikeGame(const char* format, va_list arguments)
{
    std::string text;
    char number[32];
    for (const char* at = format; *at != '\0'; ++at) {
        // A '%' that ends the format is copied as a plain character and consumes no argument.
        if (*at != '%' || at[1] == '\0') {
            text += *at;
            continue;
        }
        ++at;
        switch (*at) {
        case '%': text += '%'; break;
        case 's': {
            const char* value = va_arg(arguments, const char*);
            text += value != nullptr ? value : "(null)";
            break;
        }
        case 'd':
        case 'i': std::snprintf(number, sizeof number, "%d", va_arg(arguments, int)); text += number; break;
        case 'u': std::snprintf(number, sizeof number, "%u", va_arg(arguments, unsigned)); text += number; break;
        case 'x': std::snprintf(number, sizeof number, "%x", va_arg(arguments, unsigned)); text += number; break;
        case 'X': std::snprintf(number, sizeof number, "%X", va_arg(arguments, unsigned)); text += number; break;
        case 'c': text += static_cast<char>(va_arg(arguments, int)); break;
        case 'p':
            std::snprintf(number, sizeof number, "%08X",
                          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(va_arg(arguments, void*))));
            text += number;
            break;
        // An unsupported conversion such as "%q" is copied as "%q" and takes no argument, so the
        // arguments after it are not shifted.
        default:
            text += '%';
            text += *at;
            break;
        }
    }
    return text;
}

// A null format records an empty format and empty text without reading any argument.
__attribute__((cdecl, force_align_arg_pointer)) void GamePrint(std::int32_t channel, const char* format, ...)
{
    const standin::CodeScope scope;
    va_list arguments;
    va_start(arguments, format);
    std::string text = format != nullptr ? FormatLikeGame(format, arguments) : std::string();
    va_end(arguments);
    PlayerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.printCalls.push_back({channel, format != nullptr ? format : "", std::move(text)});
}

void LayJump(std::uintptr_t at, const void* to, const char* what)
{
    Xbyak::CodeGenerator code(5, reinterpret_cast<void*>(at));
    // T_NEAR forces the 5-byte rel32 form. The Check then confirms that exactly five bytes were
    // written, which keeps 0x5271F1 and 0x527201 from overlapping.
    code.jmp(to, Xbyak::CodeGenerator::T_NEAR);
    Check(reinterpret_cast<std::uintptr_t>(code.getCurr()) == at + 5, what);
}

void LayWeaponInSlot()
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(0x40, reinterpret_cast<void*>(kWeaponInSlotRoutine));
    // Pushing EAX first makes the player the first cdecl argument, matching GameWeaponInSlot's
    // parameter order.
    code.push(eax);   // slot
    code.push(ecx);   // player
    code.call(reinterpret_cast<const void*>(&GameWeaponInSlot));
    code.add(esp, 8);
    // EAX still holds GameWeaponInSlot's answer. The other registers are overwritten with marks,
    // so a caller that expects them preserved reads garbage.
    code.mov(ecx, 0xBAD0C0C0);
    code.mov(edx, 0xBAD0D0D0);
    code.mov(ebx, 0xBAD0B0B0);
    code.mov(esi, 0xBAD05151);
    code.mov(edi, 0xBAD0D1D1);
    code.ret();
    Check(code.getSize() <= 0x40, "the weapon-in-slot routine");
}

void LayTorchRoutine(std::uintptr_t entry, std::uintptr_t body, bool on, const char* what)
{
    using namespace Xbyak::util;
    LayJump(entry, reinterpret_cast<const void*>(body), what);
    Xbyak::CodeGenerator code(kBodySize, reinterpret_cast<void*>(body));
    // ECX is caller-saved under cdecl, so the weapon is kept on the stack across the call and
    // popped back before the light pointer is read.
    code.push(ecx);   // keep the weapon
    code.push(on ? 1 : 0);
    code.push(ecx);
    code.call(reinterpret_cast<const void*>(&GameTorchCalled));
    code.add(esp, 8);
    code.pop(ecx);
    code.mov(eax, ptr[ecx + kWeaponLightField]);
    // With a TorchRoutineFaults weapon, EAX holds UnmappedAddress() and this write faults after
    // GameTorchCalled has already recorded the call.
    code.mov(dword[eax], on ? 1 : 0);
    // A plain ret removes no stack arguments, as the torch routines take none.
    code.ret();
}

} // namespace

std::uintptr_t UnmappedAddress()
{
    // Initialised once, thread-safely, so every caller gets the same address; LightOn relies on
    // comparing against that same value.
    static const std::uintptr_t address = [] {
#ifdef _WIN32
        void* page = VirtualAlloc(nullptr, detail::kPageSize, MEM_RESERVE, PAGE_NOACCESS);
        Check(page != nullptr, "an unmapped page");
#else
        void* page = mmap(nullptr, detail::kPageSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        Check(page != MAP_FAILED, "an unmapped page");
#endif
        // The address is 16 bytes into the reserved page, so it still lies inside the inaccessible
        // page.
        return reinterpret_cast<std::uintptr_t>(page) + 0x10;
    }();
    return address;
}

void* MakeWeapon(WeaponKind kind)
{
    std::uint8_t* weapon = NewObject(kWeaponSize);
    std::uint8_t* torchObject = NewObject(kTorchObjectSize);
    std::uint8_t* light = NewObject(sizeof(std::uint32_t));
    std::uintptr_t torchObjectField = reinterpret_cast<std::uintptr_t>(torchObject);
    std::uintptr_t lightField = reinterpret_cast<std::uintptr_t>(light);
    // Each kind changes just one field from the torch default. The torch object's qualifies flag
    // is written even when the weapon's field no longer points at it.
    std::uint32_t qualifies = 1;
    switch (kind) {
    case WeaponKind::Torch: break;
    case WeaponKind::NoTorch: qualifies = 0; break;
    case WeaponKind::NoTorchObject: torchObjectField = 0; break;
    case WeaponKind::TorchObjectUnmapped: torchObjectField = UnmappedAddress(); break;
    case WeaponKind::TorchRoutineFaults: lightField = UnmappedAddress(); break;
    }
    detail::Put<std::uint32_t>(AddressOf(torchObject, kTorchObjectQualifiesField), qualifies);
    detail::Put<std::uint32_t>(AddressOf(weapon, kWeaponTorchObjectField),
                               static_cast<std::uint32_t>(torchObjectField));
    detail::Put<std::uint32_t>(AddressOf(weapon, kWeaponLightField), static_cast<std::uint32_t>(lightField));
    return weapon;
}

void* PutPlayerInGame()
{
    // The light cell comes from NewObject and so starts at 0, which is why a new weapon's light is
    // off.
    std::uint8_t* player = NewObject(kPlayerSize);
    std::uint8_t* inventory = NewObject(kInventorySize);
    detail::Put<std::uint32_t>(AddressOf(player, kPlayerInventoryField),
                               static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(inventory)));
    for (const std::uint32_t field : kInventorySlotFields)
        detail::Put<std::int32_t>(AddressOf(inventory, field), kNoSlot);
    {
        PlayerState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        state.player = player;
        state.inventory = inventory;
        // Clearing the slots stops weapons put in for an earlier player from answering for this
        // one.
        state.slots.clear();
    }
    // The cell is written last, after the inventory fields and the recorded state are in place.
    detail::Put<std::uint32_t>(kPlayerCell, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(player)));
    return player;
}

void RemovePlayer()
{
    // Only the cell changes; Player() and Inventory() keep answering the old objects.
    detail::Put<std::uint32_t>(kPlayerCell, 0);
}

void* Player()
{
    PlayerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.player;
}

void* Inventory()
{
    PlayerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.inventory;
}

void SetInventoryField(int field, std::int32_t slot)
{
    void* inventory = Inventory();
    // Throws before any player exists or for a field outside 0..4. For example, field 2 writes
    // +0x14.
    if (inventory == nullptr || field < 0 || field >= 5)
        throw std::out_of_range("stand-in game: no such inventory field");
    detail::Put<std::int32_t>(AddressOf(inventory, kInventorySlotFields[field]), slot);
}

void SetInventoryPointer(std::uintptr_t address)
{
    void* player = Player();
    if (player == nullptr)
        throw std::logic_error("stand-in game: no player");
    detail::Put<std::uint32_t>(AddressOf(player, kPlayerInventoryField), static_cast<std::uint32_t>(address));
}

void PutWeaponInSlot(std::int32_t slot, void* weapon)
{
    PlayerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Erasing rather than storing null makes the slot answer null through the map lookup's miss
    // path.
    if (weapon == nullptr)
        state.slots.erase(slot);
    else
        state.slots[slot] = weapon;
}

void EquipWeapon(void* weapon, std::int32_t slot)
{
    PutWeaponInSlot(slot, weapon);
    // Field 0 is +0x4.
    SetInventoryField(0, slot);
}

void* PutBrokenInventoryInGame()
{
    PutPlayerInGame();
    void* faulting = MakeWeapon(WeaponKind::TorchRoutineFaults);
    EquipWeapon(faulting, 1);
    PutWeaponInSlot(0, MakeWeapon(WeaponKind::TorchObjectUnmapped));
    // Slot 3 holds an address into the unmapped page, not a weapon object.
    PutWeaponInSlot(3, reinterpret_cast<void*>(UnmappedAddress()));
    // EquipWeapon set field 0 to 1, and this overwrites it, so fields 0, 1 and 2 end up naming
    // slots 0, 3 and 1. Fields 3 and 4 keep -2.
    SetInventoryField(0, 0);
    SetInventoryField(1, 3);
    SetInventoryField(2, 1);
    return faulting;
}

bool LightOn(void* weapon)
{
    std::uint32_t light = 0;
    std::memcpy(&light, reinterpret_cast<const void*>(AddressOf(weapon, kWeaponLightField)), sizeof light);
    // A light pointer at the unmapped page is reported as off without reading it, so LightOn never
    // faults on a TorchRoutineFaults weapon.
    if (light == UnmappedAddress())
        return false;
    std::uint32_t value = 0;
    std::memcpy(&value, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(light)), sizeof value);
    return value != 0;
}

std::vector<SlotQuery> SlotQueries()
{
    PlayerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // The vector is copied under the lock, so the caller gets a snapshot that later calls do not
    // change.
    return state.slotQueries;
}

std::vector<TorchCall> TorchCalls()
{
    PlayerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.torchCalls;
}

std::vector<PrintCall> PrintCalls()
{
    PlayerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.printCalls;
}

// Only the records are cleared; the player, the inventory and the slot map stay.
void ClearPlayerRecords()
{
    PlayerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.slotQueries.clear();
    state.torchCalls.clear();
    state.printCalls.clear();
}

} // namespace player

namespace detail {

void LayPlayer()
{
    using namespace player;
    LayWeaponInSlot();
    LayTorchRoutine(kTorchOnRoutine, kTorchOnBody, true, "the torch-on routine");
    LayTorchRoutine(kTorchOffRoutine, kTorchOffBody, false, "the torch-off routine");
    // Print gets no body of its own: the jump lands directly in GamePrint, whose cdecl variadic
    // signature takes the game's arguments as they were pushed.
    LayJump(kPrintRoutine, reinterpret_cast<const void*>(&GamePrint), "the print routine");
}

void ResetPlayer()
{
    using namespace player;
    // The cell is zeroed before the state is cleared. The objects themselves are not freed, so
    // code still holding them reads valid memory.
    Put<std::uint32_t>(kPlayerCell, 0);
    PlayerState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.player = nullptr;
    state.inventory = nullptr;
    state.slots.clear();
    state.slotQueries.clear();
    state.torchCalls.clear();
    state.printCalls.clear();
}

} // namespace detail
} // namespace standin_game
