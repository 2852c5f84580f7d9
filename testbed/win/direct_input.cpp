// The stand-in DirectInput 8: DirectInput8Create, the IDirectInput8A/W
// objects and their keyboard and mouse devices (see direct_input_control.h
// for what each method does and where it deviates from DirectInput).
//
// Each interface has one method table shared by all its objects; the A and
// W tables hold distinct functions, so a method of one table called on an
// object of the other shows up in the records (the call's width against the
// object's). The four tables lie in one page that is read-only except while
// the layer itself writes it, as the runtime's tables lie in its image.
//
// Every method is stdcall with the object first, as COM calls it.

#include "testbed/win/direct_input_control.h"
#include "testbed/win/window_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace standin {

// The predefined formats pass SetDataFormat only on the matching device kind: the two mouse
// formats (16 and 20 bytes) only on a mouse device, the keyboard format (256 bytes) only on a
// keyboard device.
const DIDATAFORMAT kDataFormatMouse = {sizeof(DIDATAFORMAT), sizeof(DIOBJECTDATAFORMAT), kDidfRelAxis,
                                       sizeof(DIMOUSESTATE), 0, nullptr};
const DIDATAFORMAT kDataFormatMouse2 = {sizeof(DIDATAFORMAT), sizeof(DIOBJECTDATAFORMAT), kDidfRelAxis,
                                        sizeof(DIMOUSESTATE2), 0, nullptr};
const DIDATAFORMAT kDataFormatKeyboard = {sizeof(DIDATAFORMAT), sizeof(DIOBJECTDATAFORMAT), 0,
                                          kKeyboardStateSize, 0, nullptr};

} // namespace standin

namespace {

using standin::DirectInputCall;
using standin::DirectInputDeviceKind;
using namespace standin;

// Picks an object's method table: DirectInput, or device for the other two kinds. For devices it
// also decides which state GetDeviceState copies and which data sizes SetDataFormat accepts.
enum class Kind { DirectInput, Mouse, Keyboard };

// A COM object: the method table pointer first, as every caller expects.
struct Object {
    // Set by TableFor to the table page shared by every object of the same interface and width. A
    // test can compare it with DirectInputMethodTable.
    void* const* table = nullptr;
    Kind kind = Kind::DirectInput;
    // Comes from the requested interface id for DirectInput objects. For devices it comes from the
    // width of the CreateDevice method that was called, not from the creator's own width.
    bool wide = false;
    // Starts at 1 for the reference handed to the creator. Release stops at zero and never frees
    // the object; it lives in DirectInputState::objects until ResetDirectInput.
    ULONG references = 1;
    // Devices only.
    Object* creator = nullptr;
    // The device id given to CreateDevice: one of the three mouse ids or the keyboard id.
    GUID guid{};
    // Zero until SetDataFormat succeeds. Acquire refuses a device whose value is still zero.
    DWORD dataSize = 0;
    // True between a successful Acquire and the next Unacquire. SetDataFormat refuses while it is
    // set.
    bool acquired = false;
    // Stored together with cooperativeFlags only when SetCooperativeLevel succeeds. Nothing here
    // reads either field except DirectInputDevices.
    HWND window = nullptr;
    DWORD cooperativeFlags = 0;
};
// MethodAt reads an object's first word as its table pointer, so the table must stay at offset
// zero.
static_assert(offsetof(Object, table) == 0);

// One queued outcome for DirectInput8Create or CreateDevice. A failing result, or nullObject,
// means no object is made and the result is returned. A success result with nullObject false
// returns that code with a new object; for example kDiNoEffect returns 1 and a valid object.
struct Script {
    HRESULT result = kDiOk;
    bool nullObject = false;
};

// One queued outcome for GetDeviceState or SetCooperativeLevel. It is consumed only by a call on
// the named device, or by any call when device is null.
struct DeviceScript {
    HRESULT result = kDiOk;
    const void* device = nullptr;   // null: any device
};

// Every member is read and written only under lock. Each method, entry point and test function
// takes it for the whole call.
struct DirectInputState {
    std::mutex lock;
    // Owns every object ever created. Pointers handed to callers stay valid until ResetDirectInput
    // clears the vector.
    std::vector<std::unique_ptr<Object>> objects;   // creation order
    // Holds at most kKeptDirectInputCalls records. callCount keeps counting past that cap.
    std::vector<DirectInputCall> calls;
    std::uint64_t callCount = 0;
    std::deque<Script> createScripts;
    std::deque<Script> deviceScripts;
    std::deque<DeviceScript> stateScripts;
    std::deque<DeviceScript> cooperativeScripts;
    // One mouse state and one key array, shared by all devices of each kind. SetMouseState and
    // SetKeyboardState overwrite them.
    DIMOUSESTATE2 mouse{};
    std::array<BYTE, 256> keys{};
};

// Created on first use and never destroyed (see standin_internal.h).
DirectInputState& State()
{
    // Allocated on the heap and never deleted, so methods called during static destruction still
    // find live state.
    static DirectInputState* state = new DirectInputState;
    return *state;
}

// Indexed by slot, so the order must match DirectInput8Slot, just as kDeviceNames must match
// DirectInputDevice8Slot.
constexpr const char* kDirectInputNames[kDi8SlotCount] = {
    "QueryInterface", "AddRef", "Release", "CreateDevice", "EnumDevices", "GetDeviceStatus",
    "RunControlPanel", "Initialize", "FindDevice", "EnumDevicesBySemantics", "ConfigureDevices"};
constexpr const char* kDeviceNames[kDevSlotCount] = {
    "QueryInterface", "AddRef", "Release", "GetCapabilities", "EnumObjects", "GetProperty",
    "SetProperty", "Acquire", "Unacquire", "GetDeviceState", "GetDeviceData", "SetDataFormat",
    "SetEventNotification", "SetCooperativeLevel", "GetObjectInfo", "GetDeviceInfo", "RunControlPanel",
    "Initialize", "CreateEffect", "EnumEffects", "GetEffectInfo", "GetForceFeedbackState",
    "SendForceFeedbackCommand", "EnumCreatedEffectObjects", "Escape", "Poll", "SendDeviceData",
    "EnumEffectsInFile", "WriteEffectToFile", "BuildActionMap", "SetActionMap", "GetImageInfo"};

// Keeps the low 32 bits of a pointer. In the 32-bit process the header describes, that is the
// whole pointer.
std::uint32_t Word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Compares all 16 bytes, so two ids match only when every field is equal.
bool SameGuid(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// Appends one call record; the caller holds the lock.
void Record(DirectInputState& state, bool device, bool wide, int slot, const void* object,
            std::initializer_list<std::uint32_t> arguments, const GUID* guid, HRESULT result)
{
    // Counted before the cap check. With a cap of N and N+5 calls, DirectInputCalls returns N
    // records while DirectInputCallCount returns N+5.
    ++state.callCount;
    if (state.calls.size() >= kKeptDirectInputCalls)
        return;
    // The record's allocations happen inside a RecordingScope, as do those in NewObject and in the
    // test-facing functions below.
    standin::RecordingScope recording;
    DirectInputCall call;
    // Slot -1 marks DirectInput8Create, the one recorded call that has no table slot.
    call.method = slot < 0 ? "DirectInput8Create" : device ? kDeviceNames[slot] : kDirectInputNames[slot];
    call.slot = slot;
    call.device = device;
    call.wide = wide;
    call.object = const_cast<void*>(object);
    call.arguments = arguments;
    // A call without an id leaves the record's guid default-constructed.
    if (guid != nullptr)
        call.guid = *guid;
    call.result = result;
    call.threadId = GetCurrentThreadId();
    state.calls.push_back(std::move(call));
}

// Pops the oldest script. With an empty queue it returns false and leaves *taken as the caller's
// default Script, which is kDiOk with an object.
bool TakeScript(std::deque<Script>& scripts, Script* taken)
{
    if (scripts.empty())
        return false;
    *taken = scripts.front();
    scripts.pop_front();
    return true;
}

// The oldest script for this device (or for any device) sets *result.
void TakeScript(std::deque<DeviceScript>& scripts, const void* device, HRESULT* result)
{
    // Walks the queue oldest first and takes the first entry for this device or for any device;
    // entries for other devices stay queued. For example, with [{E, devB}, {S, null}], a call on
    // devA takes S. If nothing matches, *result keeps the caller's value.
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
        if (it->device == nullptr || it->device == device) {
            *result = it->result;
            scripts.erase(it);
            return;
        }
    }
}

// ---- The method tables --------------------------------------------------------
struct TablePage {
    // Index 0 holds the A table and index 1 the W table, matching the bool wide used throughout.
    void* directInput[2][kDi8SlotCount];   // [wide]
    void* device[2][kDevSlotCount];
};
// The whole page must fit in one 4096-byte page so it can be mapped read-only as a unit.
static_assert(sizeof(TablePage) <= 4096);

// Declared ahead because TableFor and NewObject need the live tables, which are built from the
// fill functions further down.
TablePage* Tables();

// Returns a table inside the live mapped copy, not OriginalTables. A slot overwritten there takes
// effect for every existing and future object of that interface and width.
void* const* TableFor(bool device, bool wide)
{
    TablePage* page = Tables();
    return device ? page->device[wide] : page->directInput[wide];
}

// The caller holds the lock. The returned pointer stays owned by state.objects.
Object* NewObject(DirectInputState& state, Kind kind, bool wide)
{
    standin::RecordingScope recording;
    auto object = std::make_unique<Object>();
    object->kind = kind;
    object->wide = wide;
    // Any kind other than DirectInput gets the device table.
    object->table = TableFor(kind != Kind::DirectInput, wide);
    state.objects.push_back(std::move(object));
    return state.objects.back().get();
}

// ---- Methods common to both interfaces ------------------------------------------
template <bool Device, bool Wide>
HRESULT WINAPI QueryInterface(Object* self, const GUID* interfaceId, void** out)
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    HRESULT result = E_NOINTERFACE;
    const GUID& own = Device ? (Wide ? kIidDirectInputDevice8W : kIidDirectInputDevice8A)
                             : (Wide ? kIidDirectInput8W : kIidDirectInput8A);
    // With either pointer null, nothing is dereferenced and *out is left as it was.
    if (out == nullptr || interfaceId == nullptr) {
        result = E_POINTER;
    } else if (SameGuid(*interfaceId, kIidUnknown) || SameGuid(*interfaceId, own)) {
        // A successful query hands back the same object and adds a reference, exactly as AddRef
        // would.
        ++self->references;
        *out = self;
        result = S_OK;
    } else {
        *out = nullptr;
    }
    // interfaceId may be null here; Record then copies no guid.
    Record(state, Device, Wide, 0, self, {Word(interfaceId), Word(out)}, interfaceId, result);
    return result;
}

// The new count is stored in the record's result field, cast to HRESULT, so tests can read counts
// from the records.
template <bool Device, bool Wide>
ULONG WINAPI AddRef(Object* self)
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const ULONG count = ++self->references;
    Record(state, Device, Wide, 1, self, {}, nullptr, static_cast<HRESULT>(count));
    return count;
}

// A Release at zero leaves the count at zero, returns 0 and is still recorded. No call here frees
// an object.
template <bool Device, bool Wide>
ULONG WINAPI Release(Object* self)
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (self->references > 0)
        --self->references;
    const ULONG count = self->references;
    Record(state, Device, Wide, 2, self, {}, nullptr, static_cast<HRESULT>(count));
    return count;
}

// A method the stand-in does not model: recorded, answers kDiErrUnsupported.
template <std::size_t>
using Dword = std::uint32_t;

// Left undefined; only the index_sequence specialization below is ever instantiated.
template <bool Device, bool Wide, int Slot, typename Sequence>
struct Unsupported;

// Dword<Index>... expands to Count DWORD parameters after the object. The stdcall callee therefore
// pops the same number of bytes the real method would. The Count passed in the fill functions must
// equal each method's argument count in 32-bit words; for example 4 means 20 bytes, including the
// object.
template <bool Device, bool Wide, int Slot, std::size_t... Index>
struct Unsupported<Device, Wide, Slot, std::index_sequence<Index...>> {
    static HRESULT WINAPI Call(Object* self, Dword<Index>... arguments)
    {
        DirectInputState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        // The arguments are recorded as raw words, whatever they point to.
        Record(state, Device, Wide, Slot, self, {arguments...}, nullptr, kDiErrUnsupported);
        return kDiErrUnsupported;
    }
};

// Each (Device, Wide, Slot) combination instantiates its own function. The A and W tables, and the
// slots within each, therefore hold distinct addresses.
template <bool Device, bool Wide, int Slot, std::size_t Count>
void* UnsupportedMethod()
{
    return reinterpret_cast<void*>(&Unsupported<Device, Wide, Slot, std::make_index_sequence<Count>>::Call);
}

// ---- IDirectInput8 ----------------------------------------------------------------
bool IsMouseGuid(const GUID& guid)
{
    // Any of the three mouse ids makes a Kind::Mouse device.
    return SameGuid(guid, kGuidSysMouse) || SameGuid(guid, kGuidSysMouseEm) || SameGuid(guid, kGuidSysMouseEm2);
}

// Checks run in this order: null pointers, unknown device id, script, creation. An unknown id
// fails before any script is consumed, and outer is only recorded.
template <bool Wide>
HRESULT WINAPI CreateDevice(Object* self, const GUID* deviceId, void** out, LPUNKNOWN outer)
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    HRESULT result = kDiOk;
    if (out == nullptr || deviceId == nullptr) {
        result = kDiErrInvalidParam;
    } else {
        *out = nullptr;
        const bool mouse = IsMouseGuid(*deviceId);
        Script script;
        if (!mouse && !SameGuid(*deviceId, kGuidSysKeyboard)) {
            result = kDiErrDeviceNotReg;
        } else if (TakeScript(state.deviceScripts, &script) && (FAILED(script.result) || script.nullObject)) {
            result = script.result;
        } else {
            // Without a script this is the default kDiOk. With a success script it is that
            // script's code, for example kDiNoEffect.
            result = script.result;
            Object* device = NewObject(state, mouse ? Kind::Mouse : Kind::Keyboard, Wide);
            // The creator is the object the method was called on, whatever its width.
            device->creator = self;
            device->guid = *deviceId;
            *out = device;
        }
    }
    Record(state, false, Wide, kDi8CreateDevice, self, {Word(deviceId), Word(out), Word(outer)}, deviceId,
           result);
    return result;
}

// ---- IDirectInputDevice8 ---------------------------------------------------------
DWORD StateSize(const Object& device, DWORD requested)
{
    if (device.kind == Kind::Keyboard)
        return requested == kKeyboardStateSize ? requested : 0;
    return requested == sizeof(DIMOUSESTATE) || requested == sizeof(DIMOUSESTATE2) ? requested : 0;
}

// A data format is required first. A second Acquire returns kDiNoEffect and leaves the device
// acquired.
template <bool Wide>
HRESULT WINAPI Acquire(Object* self)
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    HRESULT result = kDiOk;
    if (self->dataSize == 0)
        result = kDiErrInvalidParam;
    else if (self->acquired)
        result = kDiNoEffect;
    else
        self->acquired = true;
    Record(state, true, Wide, kDevAcquire, self, {}, nullptr, result);
    return result;
}

// Always leaves the device unacquired. The result only tells whether it had been acquired.
template <bool Wide>
HRESULT WINAPI Unacquire(Object* self)
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const HRESULT result = self->acquired ? kDiOk : kDiNoEffect;
    self->acquired = false;
    Record(state, true, Wide, kDevUnacquire, self, {}, nullptr, result);
    return result;
}

// Acquire needs a format, and SetDataFormat refuses while acquired. An acquired device therefore
// always has dataSize set, and a call that passes both checks copies exactly dataSize bytes.
template <bool Wide>
HRESULT WINAPI GetDeviceState(Object* self, DWORD size, LPVOID data)
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    HRESULT result = kDiOk;
    if (data == nullptr || (self->dataSize != 0 && size != self->dataSize)) {
        result = kDiErrInvalidParam;
    } else if (!self->acquired) {
        result = kDiErrNotAcquired;
    } else {
        // Consulted only when the call would otherwise succeed. A failing script leaves data
        // untouched, while a success code such as kDiNoEffect still copies.
        TakeScript(state.stateScripts, self, &result);
        if (SUCCEEDED(result)) {
            // Both mouse layouts share their leading fields. With a 16-byte format the copy takes
            // lX, lY, lZ and buttons 0 to 3 of the stored DIMOUSESTATE2, and with 20 bytes it
            // takes all eight buttons.
            if (self->kind == Kind::Keyboard)
                std::memcpy(data, state.keys.data(), kKeyboardStateSize);
            else
                std::memcpy(data, &state.mouse, size);
        }
    }
    // size is recorded as the caller passed it, even when it was rejected.
    Record(state, true, Wide, kDevGetDeviceState, self, {size, Word(data)}, nullptr, result);
    return result;
}

// Only dwDataSize is kept; dwFlags, dwNumObjs and rgodf are never read.
template <bool Wide>
HRESULT WINAPI SetDataFormat(Object* self, const DIDATAFORMAT* format)
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    HRESULT result = kDiOk;
    // Validation comes before the acquired check, so a bad format on an acquired device reports
    // kDiErrInvalidParam.
    if (format == nullptr || format->dwSize != sizeof(DIDATAFORMAT) ||
        format->dwObjSize != sizeof(DIOBJECTDATAFORMAT) || StateSize(*self, format->dwDataSize) == 0)
        result = kDiErrInvalidParam;
    else if (self->acquired)
        result = kDiErrAcquired;
    else
        self->dataSize = format->dwDataSize;
    Record(state, true, Wide, kDevSetDataFormat, self, {Word(format)}, nullptr, result);
    return result;
}

// Requires exactly one sharing flag and exactly one focus flag, allows kDisclNoWinKey, and rejects
// any other bit. 0x05 and 0x1A pass; 0x03 (both sharing flags), 0x01 (no focus flag) and 0x25
// (unknown bit) fail.
bool ValidCooperativeFlags(DWORD flags)
{
    const DWORD sharing = flags & (kDisclExclusive | kDisclNonExclusive);
    const DWORD focus = flags & (kDisclForeground | kDisclBackground);
    const DWORD known = kDisclExclusive | kDisclNonExclusive | kDisclForeground | kDisclBackground | kDisclNoWinKey;
    return (flags & ~known) == 0 && (sharing == kDisclExclusive || sharing == kDisclNonExclusive) &&
           (focus == kDisclForeground || focus == kDisclBackground);
}

template <bool Wide>
HRESULT WINAPI SetCooperativeLevel(Object* self, HWND window, DWORD flags)
{
    // Asked before the lock is taken: the window table has a lock of its own.
    const bool windowExists = window != nullptr && WindowExists(window);
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    HRESULT result = kDiOk;
    if (!ValidCooperativeFlags(flags)) {
        result = kDiErrInvalidParam;
    } else if ((flags & (kDisclExclusive | kDisclBackground)) == (kDisclExclusive | kDisclBackground)) {
        // The system keyboard and mouse are never had exclusively in the background.
        result = kDiErrUnsupported;
    } else if (!windowExists) {
        // Reached only after the flag checks, so bad flags on a null or unknown window still
        // report kDiErrInvalidParam or kDiErrUnsupported.
        result = kEHandle;
    } else {
        // A failing script keeps the previous window and flags; a success script stores them as an
        // unscripted call would.
        TakeScript(state.cooperativeScripts, self, &result);
        if (SUCCEEDED(result)) {
            self->window = window;
            self->cooperativeFlags = flags;
        }
    }
    Record(state, true, Wide, kDevSetCooperativeLevel, self, {Word(window), flags}, nullptr, result);
    return result;
}

// There is nothing to poll, so an acquired device answers kDiNoEffect and any other answers
// kDiErrNotAcquired.
template <bool Wide>
HRESULT WINAPI Poll(Object* self)
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const HRESULT result = self->acquired ? kDiNoEffect : kDiErrNotAcquired;
    Record(state, true, Wide, kDevPoll, self, {}, nullptr, result);
    return result;
}

// ---- Filling the tables ---------------------------------------------------------
template <typename Function>
void* Address(Function function)
{
    return reinterpret_cast<void*>(function);
}

// Fills every slot of a DirectInput table. The counts given to UnsupportedMethod are each method's
// arguments after the object.
template <bool Wide>
void FillDirectInput(void** slots)
{
    slots[kDi8QueryInterface] = Address(&QueryInterface<false, Wide>);
    slots[kDi8AddRef] = Address(&AddRef<false, Wide>);
    slots[kDi8Release] = Address(&Release<false, Wide>);
    slots[kDi8CreateDevice] = Address(&CreateDevice<Wide>);
    slots[kDi8EnumDevices] = UnsupportedMethod<false, Wide, kDi8EnumDevices, 4>();
    slots[kDi8GetDeviceStatus] = UnsupportedMethod<false, Wide, kDi8GetDeviceStatus, 1>();
    slots[kDi8RunControlPanel] = UnsupportedMethod<false, Wide, kDi8RunControlPanel, 2>();
    slots[kDi8Initialize] = UnsupportedMethod<false, Wide, kDi8Initialize, 2>();
    slots[kDi8FindDevice] = UnsupportedMethod<false, Wide, kDi8FindDevice, 3>();
    slots[kDi8EnumDevicesBySemantics] = UnsupportedMethod<false, Wide, kDi8EnumDevicesBySemantics, 5>();
    slots[kDi8ConfigureDevices] = UnsupportedMethod<false, Wide, kDi8ConfigureDevices, 4>();
}

// Fills every device slot. A slot left out would stay null from the zero-initialized page.
template <bool Wide>
void FillDevice(void** slots)
{
    slots[kDevQueryInterface] = Address(&QueryInterface<true, Wide>);
    slots[kDevAddRef] = Address(&AddRef<true, Wide>);
    slots[kDevRelease] = Address(&Release<true, Wide>);
    slots[kDevGetCapabilities] = UnsupportedMethod<true, Wide, kDevGetCapabilities, 1>();
    slots[kDevEnumObjects] = UnsupportedMethod<true, Wide, kDevEnumObjects, 3>();
    slots[kDevGetProperty] = UnsupportedMethod<true, Wide, kDevGetProperty, 2>();
    slots[kDevSetProperty] = UnsupportedMethod<true, Wide, kDevSetProperty, 2>();
    slots[kDevAcquire] = Address(&Acquire<Wide>);
    slots[kDevUnacquire] = Address(&Unacquire<Wide>);
    slots[kDevGetDeviceState] = Address(&GetDeviceState<Wide>);
    slots[kDevGetDeviceData] = UnsupportedMethod<true, Wide, kDevGetDeviceData, 4>();
    slots[kDevSetDataFormat] = Address(&SetDataFormat<Wide>);
    slots[kDevSetEventNotification] = UnsupportedMethod<true, Wide, kDevSetEventNotification, 1>();
    slots[kDevSetCooperativeLevel] = Address(&SetCooperativeLevel<Wide>);
    slots[kDevGetObjectInfo] = UnsupportedMethod<true, Wide, kDevGetObjectInfo, 3>();
    slots[kDevGetDeviceInfo] = UnsupportedMethod<true, Wide, kDevGetDeviceInfo, 1>();
    slots[kDevRunControlPanel] = UnsupportedMethod<true, Wide, kDevRunControlPanel, 2>();
    slots[kDevInitialize] = UnsupportedMethod<true, Wide, kDevInitialize, 3>();
    slots[kDevCreateEffect] = UnsupportedMethod<true, Wide, kDevCreateEffect, 4>();
    slots[kDevEnumEffects] = UnsupportedMethod<true, Wide, kDevEnumEffects, 3>();
    slots[kDevGetEffectInfo] = UnsupportedMethod<true, Wide, kDevGetEffectInfo, 2>();
    slots[kDevGetForceFeedbackState] = UnsupportedMethod<true, Wide, kDevGetForceFeedbackState, 1>();
    slots[kDevSendForceFeedbackCommand] = UnsupportedMethod<true, Wide, kDevSendForceFeedbackCommand, 1>();
    slots[kDevEnumCreatedEffectObjects] = UnsupportedMethod<true, Wide, kDevEnumCreatedEffectObjects, 3>();
    slots[kDevEscape] = UnsupportedMethod<true, Wide, kDevEscape, 1>();
    slots[kDevPoll] = Address(&Poll<Wide>);
    slots[kDevSendDeviceData] = UnsupportedMethod<true, Wide, kDevSendDeviceData, 4>();
    slots[kDevEnumEffectsInFile] = UnsupportedMethod<true, Wide, kDevEnumEffectsInFile, 4>();
    slots[kDevWriteEffectToFile] = UnsupportedMethod<true, Wide, kDevWriteEffectToFile, 4>();
    slots[kDevBuildActionMap] = UnsupportedMethod<true, Wide, kDevBuildActionMap, 3>();
    slots[kDevSetActionMap] = UnsupportedMethod<true, Wide, kDevSetActionMap, 3>();
    slots[kDevGetImageInfo] = UnsupportedMethod<true, Wide, kDevGetImageInfo, 1>();
}

// Built once on first use and never written. It remains the source for the live mapping, for
// ResetDirectInput and for OriginalDirectInputMethod, even after live slots are overwritten.
const TablePage& OriginalTables()
{
    static const TablePage original = [] {
        TablePage page{};
        FillDirectInput<false>(page.directInput[0]);
        FillDirectInput<true>(page.directInput[1]);
        FillDevice<false>(page.device[0]);
        FillDevice<true>(page.device[1]);
        return page;
    }();
    return original;
}

// The first call maps a read-only copy of OriginalTables through MapReadOnlyTables. Function-local
// static initialization makes that happen once, even with concurrent first calls.
TablePage* Tables()
{
    static_assert(sizeof(TablePage) <= 4096);
    static TablePage* const page = static_cast<TablePage*>(
        standin::internal::MapReadOnlyTables(&OriginalTables(), sizeof(TablePage)));
    return page;
}

} // namespace

// Checks run in this order: null pointers, version, interface id, script, creation. Every outcome
// is recorded, including rejections.
HRESULT WINAPI DirectInput8Create(HINSTANCE instance, DWORD version, REFIID interfaceId, LPVOID* out,
                                  LPUNKNOWN outer)
{
    // A reference made from a null pointer is still met in practice; keep
    // the compiler from assuming it away.
    const GUID* requested = &interfaceId;
    // The empty asm marks requested as both read and rewritten, so the compiler cannot treat it as
    // non-null.
    asm("" : "+r"(requested));
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    HRESULT result = kDiOk;
    // Worked out before the null check but guarded by it. A null or unrecognised id records the
    // call as A.
    const bool wide = requested != nullptr && SameGuid(*requested, kIidDirectInput8W);
    if (out == nullptr || requested == nullptr) {
        result = kDiErrInvalidParam;
    } else {
        *out = nullptr;
        Script script;
        // The version must equal kDirectInputVersion exactly: 0x0700 gets kDiErrOldVersion and
        // 0x0900 gets kDiErrBetaVersion.
        if (version < kDirectInputVersion) {
            result = kDiErrOldVersion;
        } else if (version > kDirectInputVersion) {
            result = kDiErrBetaVersion;
        } else if (!wide && !SameGuid(*requested, kIidDirectInput8A)) {
            result = kDiErrNoInterface;
        } else if (TakeScript(state.createScripts, &script) && (FAILED(script.result) || script.nullObject)) {
            result = script.result;
        } else {
            result = script.result;
            *out = NewObject(state, Kind::DirectInput, wide);
        }
    }
    // Recorded with slot -1 and a null object, since no object received the call.
    Record(state, false, wide, -1, nullptr,
           {Word(instance), version, Word(requested), Word(out), Word(outer)}, requested, result);
    return result;
}

namespace standin {

// Overwrites the one stored state. Every mouse device's later GetDeviceState sees it; nothing is
// queued.
void SetMouseState(const DIMOUSESTATE2& mouse)
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.mouse = mouse;
}

void SetKeyboardState(const std::array<BYTE, 256>& keys)
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.keys = keys;
}

// Scripts are consumed first in, first out, one per DirectInput8Create call that passes its
// argument, version and interface checks.
void ScriptDirectInput8Create(HRESULT result, bool nullObject)
{
    DirectInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.createScripts.push_back({result, nullObject});
}

// Consumed one per CreateDevice call with a recognised device id.
void ScriptCreateDevice(HRESULT result, bool nullDevice)
{
    DirectInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.deviceScripts.push_back({result, nullDevice});
}

// A null device lets the script be taken by the next eligible GetDeviceState call on any device.
void ScriptGetDeviceState(HRESULT result, const void* device)
{
    DirectInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.stateScripts.push_back({result, device});
}

// Taken only by a call whose flags and window already pass; device works as in
// ScriptGetDeviceState.
void ScriptSetCooperativeLevel(HRESULT result, const void* device)
{
    DirectInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.cooperativeScripts.push_back({result, device});
}

// Returns the live mapped table objects point at; a value outside the enum gives nullptr.
void* const* DirectInputMethodTable(DirectInputTable table)
{
    switch (table) {
    case DirectInputTable::DirectInput8A: return TableFor(false, false);
    case DirectInputTable::DirectInput8W: return TableFor(false, true);
    case DirectInputTable::Device8A: return TableFor(true, false);
    case DirectInputTable::Device8W: return TableFor(true, true);
    }
    return nullptr;
}

// Reads the built-in function, not the live slot, so it still finds the layer's own method after a
// slot is overwritten.
void* OriginalDirectInputMethod(DirectInputTable table, int slot)
{
    const TablePage& original = OriginalTables();
    const bool device = table == DirectInputTable::Device8A || table == DirectInputTable::Device8W;
    const bool wide = table == DirectInputTable::DirectInput8W || table == DirectInputTable::Device8W;
    // Out-of-range slots give nullptr. For example, slot 11 is past the end of a DirectInput table
    // but is SetDataFormat in a device table.
    if (slot < 0 || slot >= (device ? int{kDevSlotCount} : int{kDi8SlotCount}))
        return nullptr;
    return device ? original.device[wide][slot] : original.directInput[wide][slot];
}

// Returns a copy, so later calls do not change the returned vector.
std::vector<DirectInputCall> DirectInputCalls()
{
    DirectInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    return state.calls;
}

std::uint64_t DirectInputCallCount()
{
    DirectInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.callCount;
}

// Clears records and the count only; objects, scripts, tables and input states stay.
void ClearDirectInputCalls()
{
    DirectInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.calls.clear();
    state.callCount = 0;
}

// Lists DirectInput objects in creation order, including those whose count has dropped to zero.
std::vector<DirectInputObjectRecord> DirectInputObjects()
{
    DirectInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<DirectInputObjectRecord> records;
    for (const auto& object : state.objects)
        if (object->kind == Kind::DirectInput)
            records.push_back({object.get(), object->wide, object->references});
    return records;
}

// Lists devices in creation order, whichever DirectInput object created them.
std::vector<DirectInputDeviceRecord> DirectInputDevices()
{
    DirectInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<DirectInputDeviceRecord> records;
    for (const auto& object : state.objects) {
        if (object->kind == Kind::DirectInput)
            continue;
        DirectInputDeviceRecord record;
        record.device = object.get();
        record.creator = object->creator;
        record.wide = object->wide;
        record.kind = object->kind == Kind::Mouse ? DirectInputDeviceKind::Mouse : DirectInputDeviceKind::Keyboard;
        record.guid = object->guid;
        record.references = object->references;
        record.dataSize = object->dataSize;
        record.acquired = object->acquired;
        record.window = object->window;
        record.cooperativeFlags = object->cooperativeFlags;
        records.push_back(record);
    }
    return records;
}

// Rewrites the live tables from OriginalTables before taking the lock, then frees every object.
// Pointers handed out earlier no longer point at live objects.
void internal::ResetDirectInput()
{
    standin::internal::LayReadOnlyTables(Tables(), &OriginalTables(), sizeof(TablePage));
    DirectInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.objects.clear();
    state.calls.clear();
    state.callCount = 0;
    state.createScripts.clear();
    state.deviceScripts.clear();
    state.stateScripts.clear();
    state.cooperativeScripts.clear();
    // Both input states return to all zeros, as at first use.
    state.mouse = DIMOUSESTATE2{};
    state.keys.fill(0);
}

} // namespace standin
