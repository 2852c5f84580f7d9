// Raw-input records behind GetRawInputData, and RegisterRawInputDevices.
//
// Records are laid out as a 32-bit process receives them (a mouse record is
// 40 bytes, a keyboard record 32). A record's handle stays valid until a
// WM_INPUT carrying it has been delivered (DeliverMessage), then it is freed,
// so a long stream of records does not grow memory. Handles come from a
// counter and are not reused soon after, so a stale handle is unknown.
//
// GetRawInputData checks, in this order: the header size (must be 16, else
// ERROR_INVALID_PARAMETER), the command (RID_INPUT or RID_HEADER, else
// ERROR_INVALID_FLAGS), the handle (ERROR_INVALID_HANDLE), the size pointer
// (null: ERROR_NOACCESS); then a null data pointer gets the needed size and
// 0, a smaller buffer ERROR_INSUFFICIENT_BUFFER, and otherwise the bytes are
// copied and counted. Every failure answers (UINT)-1 and changes nothing.
//
// Deviations from Windows:
// - The order of the checks above is the stand-in's; Windows documents none.
// - A record queued with fewer than 16 bytes reads as zeros past its end for
//   RID_HEADER.
// - RegisterRawInputDevices checks the record size, the count, the target
//   windows and RIDEV_REMOVE with a target (ERROR_INVALID_PARAMETER); other
//   flag combinations and usages are taken as given. Registrations are not
//   dropped when their window is destroyed.

#include "testbed/win/window_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace {

// The devices' handles as records carry them.
constexpr std::uintptr_t kMouseDevice = 0x00010041;
constexpr std::uintptr_t kKeyboardDevice = 0x00010043;

struct RawInputState {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, std::vector<std::uint8_t>> records;
    std::uint32_t nextHandle = 0x00CA0004;
    std::vector<RAWINPUTDEVICE> registrations;
    std::optional<DWORD> registerFailure;
};

// Created on first use and never destroyed (see standin_internal.h).
RawInputState& State()
{
    static RawInputState* state = new RawInputState;
    return *state;
}

UINT Fail(DWORD error)
{
    SetLastError(error);
    return static_cast<UINT>(-1);
}

BOOL Refuse(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

template <typename Data>
std::vector<std::uint8_t> Record(DWORD type, std::uintptr_t device, const Data& data)
{
    std::vector<std::uint8_t> record(sizeof(RAWINPUTHEADER) + sizeof(Data));
    RAWINPUTHEADER header{};
    header.dwType = type;
    header.dwSize = static_cast<DWORD>(record.size());
    header.hDevice = reinterpret_cast<HANDLE>(device);
    header.wParam = RIM_INPUT;
    std::memcpy(record.data(), &header, sizeof header);
    std::memcpy(record.data() + sizeof header, &data, sizeof data);
    return record;
}

} // namespace

UINT WINAPI GetRawInputData(HRAWINPUT rawInput, UINT command, LPVOID data, PUINT size, UINT headerSize)
{
    if (headerSize != sizeof(RAWINPUTHEADER))
        return Fail(ERROR_INVALID_PARAMETER);
    if (command != RID_INPUT && command != RID_HEADER)
        return Fail(ERROR_INVALID_FLAGS);
    RawInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.records.find(reinterpret_cast<std::uintptr_t>(rawInput));
    if (found == state.records.end())
        return Fail(ERROR_INVALID_HANDLE);
    if (size == nullptr)
        return Fail(ERROR_NOACCESS);
    const std::vector<std::uint8_t>& record = found->second;
    const UINT needed = command == RID_HEADER ? sizeof(RAWINPUTHEADER) : static_cast<UINT>(record.size());
    if (data == nullptr) {
        *size = needed;
        return 0;
    }
    if (*size < needed)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    const std::size_t available = std::min<std::size_t>(needed, record.size());
    // An empty record has no bytes (and maybe no storage) to copy.
    if (available != 0)
        std::memcpy(data, record.data(), available);
    std::memset(static_cast<std::uint8_t*>(data) + available, 0, needed - available);
    return needed;
}

BOOL WINAPI RegisterRawInputDevices(PCRAWINPUTDEVICE devices, UINT count, UINT size)
{
    RawInputState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.registerFailure) {
            const DWORD error = *state.registerFailure;
            state.registerFailure.reset();
            return Refuse(error);
        }
    }
    if (size != sizeof(RAWINPUTDEVICE) || devices == nullptr || count == 0)
        return Refuse(ERROR_INVALID_PARAMETER);
    // Every record is checked before any is taken: nothing is half-registered.
    for (UINT i = 0; i < count; ++i) {
        const RAWINPUTDEVICE& device = devices[i];
        if ((device.dwFlags & RIDEV_REMOVE) != 0 && device.hwndTarget != nullptr)
            return Refuse(ERROR_INVALID_PARAMETER);
        if (device.hwndTarget != nullptr && !standin::WindowExists(device.hwndTarget))
            return Refuse(ERROR_INVALID_WINDOW_HANDLE);
    }
    standin::RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    for (UINT i = 0; i < count; ++i) {
        const RAWINPUTDEVICE& device = devices[i];
        auto& list = state.registrations;
        const auto same = std::find_if(list.begin(), list.end(), [&device](const RAWINPUTDEVICE& held) {
            return held.usUsagePage == device.usUsagePage && held.usUsage == device.usUsage;
        });
        if ((device.dwFlags & RIDEV_REMOVE) != 0) {
            if (same != list.end())
                list.erase(same);
        } else if (same != list.end()) {
            *same = device;
        } else {
            list.push_back(device);
        }
    }
    return TRUE;
}

namespace standin {

HRAWINPUT QueueRawInput(const std::vector<std::uint8_t>& record)
{
    RawInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    const std::uintptr_t handle = state.nextHandle;
    state.nextHandle += 4;
    state.records[handle] = record;
    return reinterpret_cast<HRAWINPUT>(handle);
}

HRAWINPUT QueueRawMouse(LONG lastX, LONG lastY, USHORT flags)
{
    RAWMOUSE mouse{};
    mouse.usFlags = flags;
    mouse.lLastX = lastX;
    mouse.lLastY = lastY;
    RecordingScope recording;
    return QueueRawInput(Record(RIM_TYPEMOUSE, kMouseDevice, mouse));
}

HRAWINPUT QueueRawKeyboard(USHORT virtualKey)
{
    RAWKEYBOARD keyboard{};
    keyboard.VKey = virtualKey;
    keyboard.Message = WM_KEYDOWN;
    RecordingScope recording;
    return QueueRawInput(Record(RIM_TYPEKEYBOARD, kKeyboardDevice, keyboard));
}

LRESULT DeliverRawMouse(HWND window, LONG lastX, LONG lastY, USHORT flags)
{
    const HRAWINPUT record = QueueRawMouse(lastX, lastY, flags);
    return DeliverMessage(window, WM_INPUT, RIM_INPUT, reinterpret_cast<LPARAM>(record));
}

std::uint32_t RawInputRecordsHeld()
{
    RawInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return static_cast<std::uint32_t>(state.records.size());
}

std::vector<RAWINPUTDEVICE> RegisteredRawInputDevices()
{
    RawInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    return state.registrations;
}

void FailNextRegisterRawInputDevices(DWORD error)
{
    RawInputState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.registerFailure = error;
}

namespace internal {

void ReleaseRawInput(HRAWINPUT rawInput)
{
    RawInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.records.erase(reinterpret_cast<std::uintptr_t>(rawInput));
}

void ResetRawInput()
{
    RawInputState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.records.clear();
    state.registrations.clear();
    state.registerFailure.reset();
}

} // namespace internal

} // namespace standin
