// GetAsyncKeyState over a keyboard and mouse that tests script.
//
// As Windows documents it: bit 15 of the result is set while the key is
// down; bit 0 is set when the key went down since the previous
// GetAsyncKeyState call for the same code (in this process); codes outside
// 0..255 give 0; VK_SHIFT, VK_CONTROL and VK_MENU report the key of either
// side. Deviations: the answer does not depend on which window has the
// focus or on swapped mouse buttons, and 0 is never returned for lack of
// desktop access.

#include "testbed/win/keyboard_control.h"
#include "testbed/win/standin_internal.h"

#include <array>
#include <mutex>
#include <vector>

namespace {

constexpr int kCodeCount = 256;

struct Schedule {
    int key;
    DWORD from;
    DWORD until;
};

struct KeyboardState {
    std::mutex lock;
    std::array<bool, kCodeCount> held{};
    // Per queried code: went down since that code's last query.
    std::array<bool, kCodeCount> pressedSince{};
    // Per queried code: tick count of its last query (schedules that start
    // after it count as a press).
    std::array<bool, kCodeCount> queried{};
    std::array<DWORD, kCodeCount> lastQueryTick{};
    std::array<std::uint64_t, kCodeCount> queryCounts{};
    std::uint64_t totalQueries = 0;
    std::vector<Schedule> schedules;
};

KeyboardState& State()
{
    // Never destroyed (see standin_internal.h).
    static KeyboardState& state = *new KeyboardState;
    return state;
}

bool InRange(int key)
{
    return key >= 0 && key < kCodeCount;
}

// The physical key a press of `key` means.
int PhysicalKey(int key)
{
    switch (key) {
    case VK_SHIFT: return VK_LSHIFT;
    case VK_CONTROL: return VK_LCONTROL;
    case VK_MENU: return VK_LMENU;
    default: return key;
    }
}

// The generic code that also reports a side-specific key, or 0.
int GenericKey(int key)
{
    switch (key) {
    case VK_LSHIFT: case VK_RSHIFT: return VK_SHIFT;
    case VK_LCONTROL: case VK_RCONTROL: return VK_CONTROL;
    case VK_LMENU: case VK_RMENU: return VK_MENU;
    default: return 0;
    }
}

// Whether physical key `key` counts for a query of `queried`.
bool Reports(int queried, int key)
{
    return key == queried || (queried != 0 && GenericKey(key) == queried);
}

bool ScheduledDown(const Schedule& schedule, DWORD now)
{
    return DWORD(now - schedule.from) < DWORD(schedule.until - schedule.from);
}

// Caller holds the lock.
bool Down(const KeyboardState& state, int queried, DWORD now)
{
    for (int key = 0; key < kCodeCount; ++key)
        if (state.held[key] && Reports(queried, key))
            return true;
    for (const Schedule& schedule : state.schedules)
        if (Reports(queried, schedule.key) && ScheduledDown(schedule, now))
            return true;
    return false;
}

// Caller holds the lock. A scheduled press of the code whose start lies
// after the code's previous query and not after now.
bool ScheduledPressSinceLastQuery(const KeyboardState& state, int queried, DWORD now)
{
    for (const Schedule& schedule : state.schedules) {
        if (!Reports(queried, schedule.key) || schedule.from == schedule.until)
            continue;
        const bool started = DWORD(now - schedule.from) < 0x80000000u;
        const bool afterLastQuery =
            !state.queried[queried] || DWORD(schedule.from - state.lastQueryTick[queried]) - 1 < 0x7FFFFFFFu;
        if (started && afterLastQuery)
            return true;
    }
    return false;
}

} // namespace

SHORT WINAPI GetAsyncKeyState(int virtualKey)
{
    const DWORD now = GetTickCount();
    KeyboardState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.totalQueries;
    if (!InRange(virtualKey))
        return 0;
    ++state.queryCounts[virtualKey];
    std::uint16_t result = 0;
    if (Down(state, virtualKey, now))
        result |= 0x8000;
    if (state.pressedSince[virtualKey] || ScheduledPressSinceLastQuery(state, virtualKey, now))
        result |= 0x0001;
    state.pressedSince[virtualKey] = false;
    state.queried[virtualKey] = true;
    state.lastQueryTick[virtualKey] = now;
    return static_cast<SHORT>(result);
}

namespace standin {

void PressKey(int virtualKey)
{
    if (!InRange(virtualKey) || virtualKey == 0)
        return;
    const int key = PhysicalKey(virtualKey);
    KeyboardState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.held[key])
        return;
    state.held[key] = true;
    state.pressedSince[key] = true;
    if (const int generic = GenericKey(key))
        state.pressedSince[generic] = true;
}

void ReleaseKey(int virtualKey)
{
    if (!InRange(virtualKey))
        return;
    KeyboardState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.held[PhysicalKey(virtualKey)] = false;
}

void ReleaseAllKeys()
{
    KeyboardState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.held.fill(false);
    state.pressedSince.fill(false);
    state.schedules.clear();
}

void ScheduleKeyDown(int virtualKey, DWORD fromTick, DWORD untilTick)
{
    if (!InRange(virtualKey) || virtualKey == 0)
        return;
    KeyboardState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.schedules.push_back({PhysicalKey(virtualKey), fromTick, untilTick});
}

bool IsKeyDown(int virtualKey)
{
    if (!InRange(virtualKey))
        return false;
    const DWORD now = GetTickCount();
    KeyboardState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return Down(state, virtualKey, now);
}

std::uint64_t KeyQueryCount(int virtualKey)
{
    if (!InRange(virtualKey))
        return 0;
    KeyboardState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.queryCounts[virtualKey];
}

std::uint64_t TotalKeyQueries()
{
    KeyboardState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.totalQueries;
}

void ClearKeyQueries()
{
    KeyboardState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.queryCounts.fill(0);
    state.totalQueries = 0;
}

namespace internal {

void ResetKeyboard()
{
    KeyboardState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.held.fill(false);
    state.pressedSince.fill(false);
    state.queried.fill(false);
    state.lastQueryTick.fill(0);
    state.queryCounts.fill(0);
    state.totalQueries = 0;
    state.schedules.clear();
}

} // namespace internal
} // namespace standin
