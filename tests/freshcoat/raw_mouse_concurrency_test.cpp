// Raw mouse input with the game's threads running at once: WM_INPUT on the
// window's thread against polls on another, two threads creating objects,
// a poll while the input lock is held, and the calls that must never be
// made with the input lock held.
#include "freshcoat/input/cursor_clip.h"
#include "freshcoat/input/direct_input_hooks.h"
#include "freshcoat/input/raw_mouse_window.h"
#include "input_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace input_test;

class RawMouseConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing the procedure logs after installing means calls made during set-up are never
        // counted by the tests.
        StartOver({});
        InstallRawMouseInput(standin_game::Image());
        for (ProcedureLog& log : procedureLogs)
            log.Clear();
    }
};

TEST_F(RawMouseConcurrencyTest, EveryRecordSentReachesExactlyOnePoll)
{
    const HWND window = standin::CreateTestWindow(&GameProcedure<0>);
    void* mouse = CreatePolledMouse();
    ASSERT_EQ(SetCooperativeLevel(mouse, window), standin::kDiOk);
    standin::SetMouseState(standin::DIMOUSESTATE2{}); // DirectInput's own motion: 0

    // Enough records that delivery and polling overlap many times on a multi-core machine.
    constexpr int kRecords = 200000;
    std::atomic<bool> sending{true};
    std::int64_t sentX = 0, sentY = 0;
    std::thread windowThread([&] {
        for (int i = 0; i < kRecords; ++i) {
            // x cycles through -6..6 and y through -2500..3500 in steps of 1000, so both signs
            // mix; for example i = 8 gives x = 8 - 6 = 2 and y = 1 * 1000 - 2500 = -1500.
            const LONG x = (i % 13) - 6;
            const LONG y = (i % 7) * 1000 - 2500;
            // The sent sums are written only on this thread and read only after join, which orders
            // them before the comparison.
            sentX += x;
            sentY += y;
            standin::DeliverRawMouse(window, x, y);
        }
        sending = false;
    });
    std::int64_t seenX = 0, seenY = 0;
    int polls = 0;
    auto poll = [&] {
        const standin::DIMOUSESTATE state = Poll(mouse);
        seenX += state.lX;
        seenY += state.lY;
        ++polls;
    };
    // The main thread polls as fast as it can while records arrive; the poll after join collects
    // whatever arrived after the last poll in the loop.
    while (sending.load())
        poll();
    windowThread.join();
    poll();

    // Equal sums mean no record was lost between threads or counted by two polls.
    EXPECT_EQ(seenX, sentX);
    EXPECT_EQ(seenY, sentY);
    EXPECT_EQ(procedureLogs[0].wmInput.load(), kRecords);
    // More than one poll shows the polls really ran while records were still being delivered.
    EXPECT_GT(polls, 1);
}

TEST_F(RawMouseConcurrencyTest, TwoThreadsCreatingAtOnceHookEachSlotOnce)
{
    using standin::DirectInputTable;
    constexpr int kRounds = 150;
    std::atomic<int> ready{0};
    auto create = [&](int thread) {
        // A spin barrier: each thread announces itself and waits for the other, so both creation
        // loops start together.
        ++ready;
        while (ready.load() < 2) {
        }
        for (int i = 0; i < kRounds; ++i) {
            // On the same round the two threads pick opposite widths, so A and W objects are
            // created at the same moment; rounds where i % 3 is 0 use the other mouse identifier.
            const bool wide = (i + thread) % 2 != 0;
            void* directInput = CreateDirectInput(wide ? standin::kIidDirectInput8W : standin::kIidDirectInput8A);
            CreateDevice(directInput, i % 3 ? standin::kGuidSysMouse : standin::kGuidSysMouseEm2);
            CreateDevice(directInput, standin::kGuidSysKeyboard);
        }
    };
    std::thread other(create, 1);
    create(0);
    other.join();

    // One patched method-table entry and the replacement it must end up holding.
    struct Slot {
        DirectInputTable table;
        int slot;
        const void* replacement;
    };
    const Slot slots[] = {
        {DirectInputTable::DirectInput8A, standin::kDi8CreateDevice, reinterpret_cast<void*>(&CreateDeviceHook)},
        {DirectInputTable::DirectInput8W, standin::kDi8CreateDevice, reinterpret_cast<void*>(&CreateDeviceHook)},
        {DirectInputTable::Device8A, standin::kDevGetDeviceState, reinterpret_cast<void*>(&GetDeviceStateHook)},
        {DirectInputTable::Device8W, standin::kDevGetDeviceState, reinterpret_cast<void*>(&GetDeviceStateHook)},
        {DirectInputTable::Device8A, standin::kDevSetCooperativeLevel, reinterpret_cast<void*>(&SetCooperativeLevelHook)},
        {DirectInputTable::Device8W, standin::kDevSetCooperativeLevel, reinterpret_cast<void*>(&SetCooperativeLevelHook)},
    };
    const std::vector<standin::VirtualProtectCall> protects = standin::VirtualProtectCalls();
    for (const Slot& s : slots) {
        // table * 100 + slot names the failing entry in the trace.
        SCOPED_TRACE(static_cast<int>(s.table) * 100 + s.slot);
        void* const* table = standin::DirectInputMethodTable(s.table);
        EXPECT_EQ(table[s.slot], s.replacement);
        const auto address = reinterpret_cast<std::uintptr_t>(&table[s.slot]);
        // Count the VirtualProtect calls that opened exactly this entry for writing; one means the
        // entry was patched once although 300 objects and 600 devices were created by two threads.
        int opened = 0;
        for (const standin::VirtualProtectCall& call : protects)
            opened += call.address == address && call.newProtect == PAGE_EXECUTE_READWRITE;
        EXPECT_EQ(opened, 1);
    }
    // The newest mouse of either width (the one the game would poll) polls
    // through its own table's method. The threads alternate widths, so each
    // width's newest is among the last few mice recorded.
    void* newest[2] = {};
    // Later records overwrite earlier ones, so each width's slot ends with the last mouse
    // recorded; the bool width indexes the pair directly.
    for (const standin::DirectInputDeviceRecord& record : standin::DirectInputDevices()) {
        if (record.kind == standin::DirectInputDeviceKind::Mouse)
            newest[record.wide] = record.device;
    }
    ASSERT_TRUE(newest[0] && newest[1]);
    const HWND window = standin::CreateTestWindow(&GameProcedure<0>);
    // Each newest mouse gets its own cooperative level and a fresh 3,4 record, and its poll must
    // report the 3 through the hooked path.
    for (void* mouse : newest) {
        PrepareForPolling(mouse, standin::kDataFormatMouse);
        ASSERT_EQ(SetCooperativeLevel(mouse, window), standin::kDiOk);
        standin::DeliverRawMouse(window, 3, 4);
        EXPECT_EQ(Poll(mouse).lX, 3);
    }
    // Every object and device keeps its own table's previous methods.
    for (const standin::DirectInputObjectRecord& record : standin::DirectInputObjects()) {
        // Each object's saved CreateDevice must be the original of its own width's table, never
        // the other width's.
        const DirectInputTable table = record.wide ? DirectInputTable::DirectInput8W : DirectInputTable::DirectInput8A;
        EXPECT_EQ(PreviousCreateDevice(record.object),
                  standin::OriginalDirectInputMethod(table, standin::kDi8CreateDevice));
    }
    for (const standin::DirectInputDeviceRecord& record : standin::DirectInputDevices()) {
        // The same check for devices, for both hooked device methods.
        const DirectInputTable table = record.wide ? DirectInputTable::Device8W : DirectInputTable::Device8A;
        EXPECT_EQ(PreviousGetDeviceState(record.device),
                  standin::OriginalDirectInputMethod(table, standin::kDevGetDeviceState));
        EXPECT_EQ(PreviousSetCooperativeLevel(record.device),
                  standin::OriginalDirectInputMethod(table, standin::kDevSetCooperativeLevel));
    }
}

TEST_F(RawMouseConcurrencyTest, APollCompletesWhileTheInputLockIsHeld)
{
    const HWND window = standin::CreateTestWindow(&GameProcedure<0>);
    void* mouse = CreatePolledMouse();
    ASSERT_EQ(SetCooperativeLevel(mouse, window), standin::kDiOk);
    // The motion is delivered before the lock is taken, so the poll has a sum to report.
    standin::DeliverRawMouse(window, 17, -4);

    // The main thread holds the input lock exclusively while another thread polls.
    AcquireSRWLockExclusive(&inputLock);
    std::packaged_task<standin::DIMOUSESTATE()> poll([&] { return Poll(mouse); });
    std::future<standin::DIMOUSESTATE> polled = poll.get_future();
    std::thread poller(std::move(poll));
    // Generous: a poll that needs the lock never finishes while it is held.
    const bool finished = polled.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Releasing before join lets a poll blocked on the lock finish, so the join cannot hang even
    // when the test fails.
    ReleaseSRWLockExclusive(&inputLock);
    poller.join();
    ASSERT_TRUE(finished);
    const standin::DIMOUSESTATE state = polled.get();
    // The poll reports the 17,-4 delivered beforehand.
    EXPECT_EQ(state.lX, 17);
    EXPECT_EQ(state.lY, -4);
}

// The game's ClipCursor import, observed: was it entered with the input lock held?
std::atomic<int> clipCallsWithInputLock{0};
// Counts every call that reaches the observed import, with or without the lock.
std::atomic<int> clipCalls{0};
// Counts the call, notes whether the input lock is held at entry, then forwards to the real
// ClipCursor.
BOOL WINAPI ObservedClipCursor(const RECT* rectangle)
{
    ++clipCalls;
    if (InputLockHeld())
        ++clipCallsWithInputLock;
    return ClipCursor(rectangle);
}

using ClipCursorFunction = BOOL(WINAPI*)(const RECT*);
// Reads the game's USER32 ClipCursor import entry as a 32-bit value and calls through it, so the
// call passes through whatever currently sits in the entry, hook included.
ClipCursorFunction GameClipCursor()
{
    return reinterpret_cast<ClipCursorFunction>(static_cast<std::uintptr_t>(
        standin_game::ReadDword(standin_game::ImportEntryAddress("USER32.dll", "ClipCursor"))));
}

// The game releases its own clip when it is deactivated.
void ReleaseOnDeactivate(HWND, UINT message, WPARAM wParam)
{
    // WM_ACTIVATEAPP with wParam 0 is the deactivation; the release goes through the game's
    // import, so ClipCursor is entered from inside the window procedure.
    if (message == WM_ACTIVATEAPP && wParam == 0)
        GameClipCursor()(nullptr);
}

TEST_F(RawMouseConcurrencyTest, NeitherTheGamesProcedureNorClipCursorIsEnteredWithTheInputLock)
{
    // Turns on the clip switch and zeroes both counters before this test's calls.
    clipSwitch.store(true);
    clipCalls = 0;
    clipCallsWithInputLock = 0;
    // The observed function goes into the import entry before the clip hook is installed, so the
    // hook records it as the previous ClipCursor; the assertion after install checks this.
    standin_game::WriteDword(standin_game::ImportEntryAddress("USER32.dll", "ClipCursor"),
                             static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&ObservedClipCursor)));
    InstallCursorClipHook(standin_game::Image());
    ASSERT_EQ(previousClipCursor, reinterpret_cast<void*>(&ObservedClipCursor));

    const HWND window = standin::CreateTestWindow(&GameProcedure<0>);
    void* mouse = CreatePolledMouse();
    ASSERT_EQ(SetCooperativeLevel(mouse, window), standin::kDiOk);
    const RECT clip{0, 0, 1920, 1080};
    // The game's own clip, through the hooked import.
    ASSERT_TRUE(GameClipCursor()(&clip));
    struct Message {
        UINT message;
        WPARAM wParam;
    };
    // Focus and activation changes in both directions, including a wParam of 2 for WM_ACTIVATEAPP.
    const Message messages[] = {
        {WM_KILLFOCUS, 0}, {WM_SETFOCUS, 0}, {WM_ACTIVATEAPP, 0}, {WM_ACTIVATEAPP, 1},
        {WM_ACTIVATEAPP, 2}, {WM_KILLFOCUS, 0}, {WM_ACTIVATEAPP, 1},
    };
    for (const Message& m : messages)
        standin::DeliverMessage(window, m.message, m.wParam, 0);
    // From here the game procedure itself calls ClipCursor when it is deactivated.
    procedureLogs[0].onMessage = &ReleaseOnDeactivate;
    standin::DeliverMessage(window, WM_ACTIVATEAPP, 0, 0);
    standin::DeliverMessage(window, WM_ACTIVATEAPP, 1, 0);
    standin::DeliverRawMouse(window, 1, 1);
    standin::DeliverMessage(window, WM_NCDESTROY, 0, 0);

    // 11 calls: the 7 listed messages, two more activation changes, one WM_INPUT and WM_NCDESTROY.
    EXPECT_EQ(procedureLogs[0].calls.load(), 11);
    EXPECT_EQ(procedureLogs[0].enteredWithInputLock.load(), 0);
    // At least 5 ClipCursor calls in all, and none entered with the input lock held.
    EXPECT_GE(clipCalls.load(), 5);
    EXPECT_EQ(clipCallsWithInputLock.load(), 0);
    // No window procedure call faulted during the sequence.
    EXPECT_EQ(standin::WindowProcedureFaults(), 0u);
}

} // namespace
