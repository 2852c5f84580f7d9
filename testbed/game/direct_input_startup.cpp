// The game's DirectInput 8: its start-up (the interface, a system mouse and
// a system keyboard, each with its data format, cooperative level and
// acquisition) and its per-frame poll, whose mouse motion moves the camera.
// Every call leaves through one of the game's call sites.

#include "testbed/game/game_input_internal.h"
#include "testbed/game/image_internal.h"

#include <iterator>
#include <mutex>

namespace standin_game {

// Published DirectInput identifiers.
const GUID kIidDirectInput8A = {0xBF798030, 0x483A, 0x4DA2, {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}};
const GUID kIidDirectInput8W = {0xBF798031, 0x483A, 0x4DA2, {0xAA, 0x99, 0x5D, 0x64, 0xED, 0x36, 0x97, 0x00}};
const GUID kGuidSysMouse = {0x6F1D2B60, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kGuidSysKeyboard = {0x6F1D2B61, 0xD5A0, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

namespace detail {
namespace {

const GUID kGuidXAxis = {0xA36D02E0, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kGuidYAxis = {0xA36D02E1, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kGuidZAxis = {0xA36D02E2, 0xC9F3, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
const GUID kGuidKey = {0x55728220, 0xD33C, 0x11CF, {0xBF, 0xC7, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// DIOBJECTDATAFORMAT and DIDATAFORMAT, as the game links them in.
struct ObjectDataFormat {
    const GUID* guid;
    DWORD offset;
    DWORD type;
    DWORD flags;
};
struct DataFormat {
    DWORD size;
    DWORD objectSize;
    DWORD flags;
    DWORD dataSize;
    DWORD objectCount;
    const ObjectDataFormat* objects;
};
static_assert(sizeof(ObjectDataFormat) == 16 && sizeof(DataFormat) == 24);

constexpr DWORD kRelativeAxes = 0x2;              // DIDF_RELAXIS
constexpr DWORD kAnyAxis = 0x00FFFF03;            // DIDFT_AXIS | DIDFT_ANYINSTANCE
constexpr DWORD kAnyButton = 0x00FFFF0C;          // DIDFT_BUTTON | DIDFT_ANYINSTANCE
constexpr DWORD kOptional = 0x80000000;           // DIDFT_OPTIONAL
constexpr DWORD kButton = 0x0000000C;             // DIDFT_BUTTON

// DIMOUSESTATE: lX, lY, lZ, then four button bytes.
const ObjectDataFormat kMouseObjects[] = {
    {&kGuidXAxis, 0, kAnyAxis, 0},
    {&kGuidYAxis, 4, kAnyAxis, 0},
    {&kGuidZAxis, 8, kAnyAxis | kOptional, 0},
    {nullptr, 12, kAnyButton, 0},
    {nullptr, 13, kAnyButton, 0},
    {nullptr, 14, kAnyButton | kOptional, 0},
    {nullptr, 15, kAnyButton | kOptional, 0},
};
const DataFormat kMouseFormat = {sizeof(DataFormat), sizeof(ObjectDataFormat), kRelativeAxes,
                                 sizeof(MouseState), std::size(kMouseObjects), kMouseObjects};

// One optional button per key, instance = offset = scan code.
struct KeyboardObjects {
    ObjectDataFormat objects[256];
    KeyboardObjects()
    {
        for (DWORD key = 0; key < 256; ++key)
            objects[key] = {&kGuidKey, key, kButton | kOptional | (key << 8), 0};
    }
};
const KeyboardObjects kKeyboardObjects;
const DataFormat kKeyboardFormat = {sizeof(DataFormat), sizeof(ObjectDataFormat), 0, 256, 256,
                                    kKeyboardObjects.objects};
static_assert(sizeof(MouseState) == 16);

// The game's input state; one game thread runs its input at a time.
struct InputState {
    std::mutex lock;
    std::uint32_t directInput = 0;
    std::uint32_t mouse = 0;
    std::uint32_t keyboard = 0;
    MouseState mouseState;
    std::array<BYTE, 256> keys{};
    CameraTotal camera;
};
InputState state;

std::uint32_t Address(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

HRESULT Call(InputCallSite site, std::initializer_list<std::uint32_t> arguments)
{
    bool called = false;
    const auto result = static_cast<HRESULT>(CallFromSite(site, arguments, &called));
    return called ? result : kNotCalled;
}

// CreateDevice, then the device's set-up; stops at the first failure.
DeviceStart StartDevice(const GUID& guid, const DataFormat& format, HWND window, const InputStartOptions& options,
                        std::uint32_t* device)
{
    DeviceStart start;
    start.create = Call(InputCallSite::CreateDevice, {state.directInput, Address(&guid), Address(device), 0});
    if (FAILED(start.create) || *device == 0) {
        *device = 0;
        return start;
    }
    if (options.setDataFormat) {
        start.dataFormat = Call(InputCallSite::SetDataFormat, {*device, Address(&format)});
        if (FAILED(start.dataFormat)) {
            *device = 0;   // a device without its format cannot be read
            return start;
        }
    }
    // DirectInput keeps its default level when this fails; the game goes on.
    start.cooperativeLevel =
        Call(InputCallSite::SetCooperativeLevel, {*device, Address(window), options.cooperativeFlags});
    start.acquire = Call(InputCallSite::Acquire, {*device});
    return start;
}

} // namespace

void ResetDirectInputState()
{
    std::lock_guard<std::mutex> lock(state.lock);
    state.directInput = state.mouse = state.keyboard = 0;
    state.mouseState = MouseState{};
    state.keys.fill(0);
    state.camera = CameraTotal{};
}

} // namespace detail

InputStart StartDirectInput(HWND window, const InputStartOptions& options)
{
    using namespace detail;
    std::lock_guard<std::mutex> lock(state.lock);
    state.directInput = state.mouse = state.keyboard = 0;
    InputStart start;
    const GUID& iid = options.wideInterface ? kIidDirectInput8W : kIidDirectInput8A;
    std::uint32_t object = 0;
    start.create = Call(InputCallSite::DirectInput8Create,
                        {static_cast<std::uint32_t>(kImageBase), kDirectInputVersion, Address(&iid), Address(&object), 0});
    if (FAILED(start.create) || start.create == kNotCalled || object == 0) return start;
    state.directInput = object;
    start.mouse = StartDevice(kGuidSysMouse, kMouseFormat, window, options, &state.mouse);
    start.keyboard = StartDevice(kGuidSysKeyboard, kKeyboardFormat, window, options, &state.keyboard);
    return start;
}

std::uintptr_t DirectInputObject()
{
    std::lock_guard<std::mutex> lock(detail::state.lock);
    return detail::state.directInput;
}

std::uintptr_t MouseDevice()
{
    std::lock_guard<std::mutex> lock(detail::state.lock);
    return detail::state.mouse;
}

std::uintptr_t KeyboardDevice()
{
    std::lock_guard<std::mutex> lock(detail::state.lock);
    return detail::state.keyboard;
}

InputFrame RunInputFrame()
{
    using namespace detail;
    std::lock_guard<std::mutex> lock(state.lock);
    InputFrame frame;
    // The keyboard first: motion a hook holds back for the mouse is still
    // pending while the keyboard's bytes are read.
    if (state.keyboard != 0) {
        frame.keyboard = Call(InputCallSite::GetDeviceState,
                              {state.keyboard, static_cast<std::uint32_t>(state.keys.size()), Address(state.keys.data())});
        if (FAILED(frame.keyboard)) Call(InputCallSite::Acquire, {state.keyboard});
    }
    if (state.mouse != 0) {
        frame.mouse = Call(InputCallSite::GetDeviceState,
                           {state.mouse, sizeof(MouseState), Address(&state.mouseState)});
        if (SUCCEEDED(frame.mouse)) {
            state.camera.x += state.mouseState.lX;
            state.camera.y += state.mouseState.lY;
        } else {
            Call(InputCallSite::Acquire, {state.mouse});
        }
    }
    frame.mouseState = state.mouseState;
    return frame;
}

CameraTotal CameraMotionTotal()
{
    std::lock_guard<std::mutex> lock(detail::state.lock);
    return detail::state.camera;
}

std::array<BYTE, 256> KeyboardState()
{
    std::lock_guard<std::mutex> lock(detail::state.lock);
    return detail::state.keys;
}

} // namespace standin_game
