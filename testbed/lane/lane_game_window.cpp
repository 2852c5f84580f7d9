// The game's window on Wine. The game's own procedure records each message
// and answers it with 0; a real window also needs the system's default
// answers (a window whose WM_NCCREATE is answered 0 is never made, and one
// that never validates its paint is painted for ever), so the class
// procedure runs the game's and then the default one. It also reads each
// WM_INPUT record while the message is handled, the only time it can be
// read, for the checks to compare with what DirectInput's poll reports.

#include "testbed/lane/lane_game_window.h"

#include "testbed/game/game_input_internal.h"
#include "testbed/game/image_layout_table.h"

#include <atomic>

namespace lane {
namespace {

std::atomic<int> messages{0};
std::atomic<long> motionX{0};
std::atomic<long> motionY{0};

void NoteRawRecord(LPARAM handle)
{
    messages.fetch_add(1);
    RAWINPUT record{};
    UINT size = sizeof record;
    if (GetRawInputData(reinterpret_cast<HRAWINPUT>(handle), RID_INPUT, &record, &size, sizeof(RAWINPUTHEADER)) !=
            sizeof record ||
        record.header.dwType != RIM_TYPEMOUSE || (record.data.mouse.usFlags & MOUSE_MOVE_ABSOLUTE) != 0)
        return;
    motionX.fetch_add(record.data.mouse.lLastX);
    motionY.fetch_add(record.data.mouse.lLastY);
}

LRESULT CALLBACK HostWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INPUT) NoteRawRecord(lParam);
    standin_game::GameWindowProcedure(window, message, wParam, lParam);
    return DefWindowProcW(window, message, wParam, lParam);
}

constexpr wchar_t kClass[] = L"CorvelleGame";

} // namespace

RawMotion RawMotionSeen()
{
    return {messages.load(), motionX.load(), motionY.load()};
}

void ForgetRawMotion()
{
    messages = 0;
    motionX = 0;
    motionY = 0;
}

} // namespace lane

namespace standin_game {

HWND CreateGameWindow()
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &lane::HostWindowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = lane::kClass;
    RegisterClassExW(&windowClass);   // fails harmlessly once registered
    using CreateWindowRoutine = decltype(&CreateWindowExW);
    const std::uintptr_t entry = layout::EntryAddress("USER32.dll", "CreateWindowExW");
    const auto create = entry ? *reinterpret_cast<const CreateWindowRoutine*>(entry) : nullptr;
    const HWND window = create ? create(0, lane::kClass, L"Corvelle", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 640,
                                        480, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr)
                               : nullptr;
    detail::RememberGameWindow(window);
    return window;
}

} // namespace standin_game
