// Raw-input records of any type and size delivered to the game window that
// Freshcoat subclassed, and the game's polls of its system mouse through
// the redirected GetDeviceState, set up as the game does it:
// DirectInput8Create, CreateDevice for the system mouse and
// SetCooperativeLevel on the window, each through Freshcoat's replacement.
// Windows (the window, its messages, GetRawInputData) is the stand-in's;
// DirectInput is the target's own (see below).
//
// Input layout (little-endian; missing bytes read as 0):
//   byte     set-up: bit 0 the Unicode interface; bit 1 polls with the
//            20-byte state (else 16); bits 2-3 the mouse's GUID (system
//            mouse, its two emulated forms); bit 4 LogInputHooks; bit 5
//            a data format of the game's own, whose size follows
//   byte     (only with bit 5) that size, mod 64
//   DirectInput's own mouse report: dword lX, lY, lZ; 8 button bytes
//   then steps until the input ends (at most 96), one byte each (mod 6):
//   0, 1, 5  a record: byte size (bit 7 set: 40, else mod 64); byte type
//         choice (mod 4: mouse, keyboard, HID, the dword below); dword
//         type; word usFlags; dword lLastX; dword lLastY; byte filler of
//         the record's other bytes
//   2     a poll: byte size choice (mod 4: the format's size, 8, 12, the
//         byte below); byte size; byte result choice (mod 4: none
//         scripted, DI_OK, S_FALSE, input lost)
//   3     the raw-input switch flips
//   4     WM_INPUT whose handle names no record (byte: 0 null, else a
//         stale handle)
// After the steps one more poll with the format's size.
//
// What must hold: only 40-byte mouse records with relative motion add to
// the sums; a successful poll of at least 12 bytes sees each axis's sum,
// saturated to 32 bits, where it is not 0 and DirectInput's own report
// everywhere else, and the sums start again from 0; a successful poll of
// fewer bytes gets DirectInput's report alone and leaves the sums for the
// next; a failed poll leaves the caller's data and the sums alone; every WM_INPUT reaches the game's
// own procedure; every record is released.
#include "freshcoat/input/direct_input_hooks.h"
#include "freshcoat/input/input_install.h"
#include "freshcoat/input/input_switches.h"
#include "freshcoat/input/raw_mouse_window.h"
#include "testbed/win/direct_input.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/window_control.h"
#include "tests/fuzz/support/fuzz_support.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMaxSteps = 96;
constexpr LRESULT kGameAnswer = 0x600D;
// RIM_TYPEMOUSE, RIM_TYPEKEYBOARD, RIM_TYPEHID.
constexpr DWORD kRecordTypes[] = {0, 1, 2};
constexpr HRESULT kDiOk = 0;
constexpr HRESULT kSFalse = 1;
constexpr HRESULT kInputLost = static_cast<HRESULT>(0x8007001Eu);

int gameInputMessages = 0;

LRESULT CALLBACK GameProcedure(HWND, UINT message, WPARAM, LPARAM)
{
    if (message == WM_INPUT)
        ++gameInputMessages;
    return kGameAnswer;
}

// ---- DirectInput, as the game's process gets it ----------------------------
// The target's own objects, with exactly the entry types Freshcoat calls
// them by: the stand-in's typed methods (its object type first, the GUIDs
// by reference in its declarations) fail the sanitizer's function-type
// check when called through Freshcoat's C-level declarations, although
// both pass the same arguments. They keep the stand-in's strictness where
// it matters here: GetDeviceState refuses null data and any size but the
// data format's with E_INVALIDARG, leaving the data alone, and a failing
// result leaves it alone too; SetCooperativeLevel wants an existing window.
// A format longer than the mouse state reads 0 past it.
using DirectInput8CreateEntry = HRESULT(WINAPI*)(HINSTANCE, DWORD, const GUID*, void**, void*);
using CreateDeviceEntry = HRESULT(WINAPI*)(void*, const GUID*, void**, void*);
using GetDeviceStateEntry = HRESULT(WINAPI*)(void*, DWORD, void*);
using SetCooperativeLevelEntry = HRESULT(WINAPI*)(void*, HWND, DWORD);

constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT kBadHandle = static_cast<HRESULT>(0x80070006u);
constexpr std::size_t kInterfaceSlots = 11;
constexpr std::size_t kDeviceSlots = 32;
constexpr std::size_t kPageSize = 0x1000;

struct FakeObject {
    void* const* table;
};

struct FakeDirectInput {
    void** tables = nullptr;   // one read-only page: the interface table, then the device table
    FakeObject directInput{};
    FakeObject mouse{};
    DWORD stateSize = 0;
    standin::DIMOUSESTATE2 own{};
    HRESULT nextResult = kDiOk;
    DWORD tableProtection = PAGE_READONLY;
};
FakeDirectInput fake;

bool SameGuid(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

HRESULT WINAPI FakeCreateDevice(void*, const GUID* device, void** out, void*)
{
    if (device == nullptr || out == nullptr)
        return kInvalidArgument;
    *out = nullptr;
    if (!SameGuid(*device, standin::kGuidSysMouse) && !SameGuid(*device, standin::kGuidSysMouseEm) &&
        !SameGuid(*device, standin::kGuidSysMouseEm2))
        return kClassNotRegistered;
    *out = &fake.mouse;
    return kDiOk;
}

HRESULT WINAPI FakeGetDeviceState(void*, DWORD size, void* data)
{
    if (data == nullptr || size != fake.stateSize)
        return kInvalidArgument;
    const HRESULT result = fake.nextResult;
    fake.nextResult = kDiOk;
    if (result < 0)
        return result;
    // A format longer than the mouse state reads 0 for its further objects.
    const std::size_t own = std::min<std::size_t>(size, sizeof fake.own);
    std::memcpy(data, &fake.own, own);
    std::memset(static_cast<std::uint8_t*>(data) + own, 0, size - own);
    return result;
}

HRESULT WINAPI FakeSetCooperativeLevel(void*, HWND window, DWORD)
{
    return standin::WindowExists(window) ? kDiOk : kBadHandle;
}

HRESULT WINAPI FakeDirectInput8Create(HINSTANCE, DWORD, const GUID* interfaceId, void** out, void*)
{
    if (interfaceId == nullptr || out == nullptr)
        return kInvalidArgument;
    *out = &fake.directInput;
    return kDiOk;
}

// Lays the method tables out afresh, as a new process finds them: the
// runtime's methods in a read-only page Freshcoat must unprotect.
bool LayOutTables()
{
    if (fake.tables == nullptr) {
        void* page = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            return false;
        fake.tables = static_cast<void**>(page);
    }
    if (mprotect(fake.tables, kPageSize, PROT_READ | PROT_WRITE) != 0)
        return false;
    std::memset(fake.tables, 0, kPageSize);
    void** interfaceTable = fake.tables;
    void** deviceTable = fake.tables + kInterfaceSlots;
    interfaceTable[kCreateDeviceSlot] = reinterpret_cast<void*>(CreateDeviceEntry{&FakeCreateDevice});
    deviceTable[kGetDeviceStateSlot] = reinterpret_cast<void*>(GetDeviceStateEntry{&FakeGetDeviceState});
    deviceTable[kSetCooperativeLevelSlot] =
        reinterpret_cast<void*>(SetCooperativeLevelEntry{&FakeSetCooperativeLevel});
    static_assert(kInterfaceSlots + kDeviceSlots <= kPageSize / sizeof(void*));
    fake.directInput.table = interfaceTable;
    fake.mouse.table = deviceTable;
    if (mprotect(fake.tables, kPageSize, PROT_READ) != 0)
        return false;
    // The stand-in's VirtualQuery and VirtualProtect answer for this page
    // from what is known here, without reading the process's memory map
    // (slow under the sanitizers).
    fake.tableProtection = PAGE_READONLY;
    const std::uintptr_t page = reinterpret_cast<std::uintptr_t>(fake.tables);
    standin::SetMemoryRangeAnswer(
        page, kPageSize,
        [page](std::uintptr_t, MEMORY_BASIC_INFORMATION& info) {
            info.BaseAddress = reinterpret_cast<PVOID>(page);
            info.AllocationBase = reinterpret_cast<PVOID>(page);
            info.AllocationProtect = PAGE_READONLY;
            info.RegionSize = kPageSize;
            info.State = MEM_COMMIT;
            info.Protect = fake.tableProtection;
            info.Type = MEM_IMAGE;
        },
        [](std::uintptr_t, std::uintptr_t, DWORD protect) { fake.tableProtection = protect; });
    return true;
}

template <typename Entry>
Entry MethodOf(const FakeObject* object, unsigned slot)
{
    return reinterpret_cast<Entry>(object->table[slot]);
}

struct Game {
    HWND window = nullptr;
    FakeObject* mouse = nullptr;
    DWORD stateSize = 0;
    standin::DIMOUSESTATE2 own{};
};

// The set-up the game runs before its first poll; false when a step that
// must succeed was refused (a finding).
bool StartGame(fuzz::InputReader& in, Game& game)
{
    const std::uint8_t flags = in.Byte();
    const bool wide = flags & 1;
    const bool twentyBytes = flags & 2;
    const GUID guids[] = {standin::kGuidSysMouse, standin::kGuidSysMouseEm, standin::kGuidSysMouseEm2,
                          standin::kGuidSysMouse};
    const GUID& guid = guids[(flags >> 2) & 3];
    // A data format of the game's own, of any size (an X and Y pair only,
    // say), instead of one of the two standard ones.
    const bool customFormat = flags & 32;
    const DWORD customSize = customFormat ? in.Byte() % 64 : 0;

    standin::Reset();
    ForgetInputHooks();
    rawInputSwitch.store(true);
    inputLogSwitch.store((flags & 16) != 0);
    clipSwitch.store(false);
    guardSwitch.store(false);
    __atomic_store_n(&previousDirectInput8Create,
                     reinterpret_cast<void*>(DirectInput8CreateEntry{&FakeDirectInput8Create}), __ATOMIC_RELEASE);
    gameInputMessages = 0;
    if (!LayOutTables())
        return false;

    game.own.lX = static_cast<LONG>(in.Dword());
    game.own.lY = static_cast<LONG>(in.Dword());
    game.own.lZ = static_cast<LONG>(in.Dword());
    for (BYTE& button : game.own.rgbButtons)
        button = in.Byte();
    game.stateSize = customFormat  ? customSize
                     : twentyBytes ? sizeof(standin::DIMOUSESTATE2)
                                   : sizeof(standin::DIMOUSESTATE);
    fake.own = game.own;
    fake.stateSize = game.stateSize;
    fake.nextResult = kDiOk;

    game.window = standin::CreateTestWindow(&GameProcedure);
    void* directInput = nullptr;
    const GUID& interfaceId = wide ? standin::kIidDirectInput8W : standin::kIidDirectInput8A;
    if (DirectInput8CreateHook(nullptr, standin::kDirectInputVersion, &interfaceId, &directInput, nullptr) !=
            kDiOk ||
        directInput != &fake.directInput)
        return false;
    void* mouse = nullptr;
    if (MethodOf<CreateDeviceEntry>(&fake.directInput, kCreateDeviceSlot)(directInput, &guid, &mouse, nullptr) !=
            kDiOk ||
        mouse != &fake.mouse)
        return false;
    game.mouse = &fake.mouse;
    if (MethodOf<SetCooperativeLevelEntry>(game.mouse, kSetCooperativeLevelSlot)(
            game.mouse, game.window, standin::kDisclNonExclusive | standin::kDisclForeground) != kDiOk)
        return false;
    return standin::WindowProcedure(game.window) == &RawInputWindowProcedure &&
           MethodOf<void*>(game.mouse, kGetDeviceStateSlot) == reinterpret_cast<void*>(&GetDeviceStateHook);
}

// The motion the game should see next, kept apart from Freshcoat's own
// accumulators.
struct Model {
    long long x = 0;
    long long y = 0;
    bool switchOn = true;
};

LONG Saturated(long long value)
{
    return static_cast<LONG>(std::clamp<long long>(value, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()));
}

void DeliverRecord(fuzz::InputReader& in, const Game& game, Model& model)
{
    const std::uint8_t sizeByte = in.Byte();
    const std::size_t size = (sizeByte & 0x80) ? 40 : sizeByte % 64;
    const std::uint8_t typeChoice = in.Byte() % 4;
    const DWORD rawType = in.Dword();
    const DWORD type = typeChoice < 3 ? kRecordTypes[typeChoice] : rawType;
    const USHORT flags = in.Word();
    const LONG lastX = static_cast<LONG>(in.Dword());
    const LONG lastY = static_cast<LONG>(in.Dword());
    const std::uint8_t filler = in.Byte();

    // A mouse record as a 32-bit process receives it, cut or lengthened to
    // `size` bytes.
    RAWINPUT record;
    std::memset(&record, filler, sizeof record);
    record.header.dwType = type;
    record.header.dwSize = static_cast<DWORD>(size);
    record.header.hDevice = reinterpret_cast<HANDLE>(std::uintptr_t{0x00010041});
    record.header.wParam = RIM_INPUT;
    record.data.mouse.usFlags = flags;
    record.data.mouse.lLastX = lastX;
    record.data.mouse.lLastY = lastY;
    std::vector<std::uint8_t> bytes(size, filler);
    if (size != 0)
        std::memcpy(bytes.data(), &record, std::min(size, sizeof record));

    const bool counts = size == 40 && type == 0 && (flags & MOUSE_MOVE_ABSOLUTE) == 0;
    if (counts && model.switchOn) {
        model.x += lastX;
        model.y += lastY;
    }
    const HRAWINPUT handle = standin::QueueRawInput(bytes);
    const int before = gameInputMessages;
    const LRESULT answer = standin::DeliverMessage(game.window, WM_INPUT, RIM_INPUT, reinterpret_cast<LPARAM>(handle));
    FUZZ_REQUIRE(answer == kGameAnswer);
    FUZZ_REQUIRE(gameInputMessages == before + 1);
    FUZZ_REQUIRE(standin::RawInputRecordsHeld() == 0);
}

void DeliverUnknownHandle(fuzz::InputReader& in, const Game& game)
{
    // Handles of records already delivered are never valid again.
    const LPARAM handle = in.Byte() == 0 ? 0 : static_cast<LPARAM>(0x00CA0004);
    const int before = gameInputMessages;
    FUZZ_REQUIRE(standin::DeliverMessage(game.window, WM_INPUT, RIM_INPUT, handle) == kGameAnswer);
    FUZZ_REQUIRE(gameInputMessages == before + 1);
}

void Poll(const Game& game, Model& model, DWORD size, int resultChoice)
{
    constexpr std::uint8_t kFill = 0xC5;
    std::vector<std::uint8_t> data(size, kFill);
    void* pointer = size != 0 ? data.data() : nullptr;
    const bool accepted = pointer != nullptr && size == game.stateSize;
    HRESULT expected = accepted ? kDiOk : kInvalidArgument;
    // A result is only set for a call DirectInput takes, so none is left
    // over for a later poll.
    if (accepted && resultChoice != 0) {
        expected = resultChoice == 1 ? kDiOk : resultChoice == 2 ? kSFalse : kInputLost;
        fake.nextResult = expected;
    }
    const HRESULT result =
        MethodOf<GetDeviceStateEntry>(game.mouse, kGetDeviceStateSlot)(game.mouse, size, pointer);
    FUZZ_REQUIRE_MSG(result == expected, "GetDeviceState answered " + std::to_string(result));

    if (result < 0) {
        // Nothing written, nothing taken.
        FUZZ_REQUIRE(std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == kFill; }));
        return;
    }
    std::vector<std::uint8_t> want(size, 0);
    std::memcpy(want.data(), &game.own, std::min<std::size_t>(size, sizeof game.own));
    if (size < 12) {
        // Too short for the three axes: DirectInput's report as it is, and
        // the sums wait for the next poll.
        FUZZ_REQUIRE_MSG(data == want, "a poll of " + std::to_string(size) + " bytes was changed");
        return;
    }
    if (model.switchOn) {
        if (model.x != 0) {
            const LONG x = Saturated(model.x);
            std::memcpy(want.data(), &x, sizeof x);
        }
        if (model.y != 0) {
            const LONG y = Saturated(model.y);
            std::memcpy(want.data() + 4, &y, sizeof y);
        }
    }
    LONG seenX = 0;
    LONG seenY = 0;
    std::memcpy(&seenX, data.data(), sizeof seenX);
    std::memcpy(&seenY, data.data() + 4, sizeof seenY);
    FUZZ_REQUIRE_MSG(data == want, "the game saw lX=" + std::to_string(seenX) + " lY=" + std::to_string(seenY) +
                                       " for sums " + std::to_string(model.x) + ", " + std::to_string(model.y));
    model.x = 0;
    model.y = 0;
}

void PollStep(fuzz::InputReader& in, const Game& game, Model& model)
{
    const std::uint8_t choice = in.Byte() % 4;
    const std::uint8_t sizeByte = in.Byte();
    const int resultChoice = in.Byte() % 4;
    const DWORD sizes[] = {game.stateSize, 8, 12, sizeByte};
    Poll(game, model, sizes[choice], resultChoice);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::InputReader in(data, size);
    Game game;
    FUZZ_REQUIRE_MSG(StartGame(in, game), "the game's DirectInput set-up failed");
    Model model;
    for (std::size_t step = 0; step < kMaxSteps && in.Remaining() != 0; ++step) {
        switch (in.Byte() % 6) {
        case 0:
        case 1:
        case 5:
            DeliverRecord(in, game, model);
            break;
        case 2:
            PollStep(in, game, model);
            break;
        case 3:
            model.switchOn = !model.switchOn;
            rawInputSwitch.store(model.switchOn);
            break;
        default:
            DeliverUnknownHandle(in, game);
            break;
        }
    }
    Poll(game, model, game.stateSize, 0);
    FUZZ_REQUIRE(standin::RawInputRecordsHeld() == 0);
    FUZZ_REQUIRE(standin::WindowProcedureFaults() == 0);
    return 0;
}
