// Windows and their procedures, raw input, the cursor clip and the held
// system settings of the stand-in Windows layer.

#include "testbed/win/window_control.h"
#include "testbed/win/standin_control.h"
#include "tests/testbed/convention_cases.h"

#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

namespace {

class WinWindows : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }
};

// ---- Procedures are called as the system calls them ---------------------------------

std::uint32_t procedureEntryEsp = 0;

TEST_F(WinWindows, ProceduresThatBreakTheConventionAreCountedNotCrashedOn)
{
    using namespace Xbyak::util;
    struct Case {
        const char* name;
        std::function<void(Xbyak::CodeGenerator&)> body;   // before the return
        int removed;                                        // bytes of arguments removed
        bool broken;
    };
    // Four 4-byte arguments make 16 bytes; removing 12 or 0 leaves arguments behind, and the case
    // that also points EBP at the stack must still be caught.
    std::vector<Case> cases = {
        {"keeps everything", [](Xbyak::CodeGenerator&) {}, 16, false},
        {"removes one argument too few", [](Xbyak::CodeGenerator&) {}, 12, true},
        {"removes none (cdecl)", [](Xbyak::CodeGenerator&) {}, 0, true},
        {"removes nothing and points EBP at the stack", [](Xbyak::CodeGenerator& c) { c.mov(c.ebp, c.esp); }, 0, true},
    };
    // Register-losing bodies remove all 16 bytes yet still count as broken.
    for (const convention_test::RegisterLoss& loss : convention_test::kRegisterLosses)
        cases.push_back({loss.name, loss.emit, 16, true});

    // Through DeliverMessage and through CallWindowProcW alike.
    const std::function<LRESULT(WNDPROC, HWND)> callers[] = {
        [](WNDPROC, HWND window) { return standin::DeliverMessage(window, WM_SETFOCUS, 1, 2); },
        [](WNDPROC procedure, HWND window) { return CallWindowProcW(procedure, window, WM_SETFOCUS, 1, 2); },
    };
    // Every case runs through both callers, so both paths must count faults the same way.
    for (const auto& call : callers) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            standin::Reset();
            Xbyak::CodeGenerator code(64);
            code.mov(ptr[reinterpret_cast<std::uintptr_t>(&procedureEntryEsp)], esp);
            c.body(code);
            // At entry ESP points at the return address, with window, message, wParam and lParam
            // at +4, +8, +12 and +16; lParam 2 + 0x100 gives the 0x102 expected.
            code.mov(eax, ptr[esp + 16]);   // lParam
            code.add(eax, 0x100);
            code.ret(c.removed);
            const WNDPROC procedure = code.getCode<WNDPROC>();
            const HWND window = standin::CreateTestWindow(procedure);
            // Cleared after CreateTestWindow so the value checked comes from the call below.
            procedureEntryEsp = 0;
            EXPECT_EQ(call(procedure, window), 0x102);
            EXPECT_EQ(standin::WindowProcedureFaults(), c.broken ? 1u : 0u);
            // 4-byte aligned at the call, never 16, as the system leaves it.
            EXPECT_EQ(procedureEntryEsp % 4, 0u);
            EXPECT_NE((procedureEntryEsp + 4) % 16, 0u);
        }
    }
}

// ---- Window data: GWL_WNDPROC ---------------------------------------------------------

LRESULT CALLBACK GameProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Adding 7 shows the game procedure ran: with DefWindowProcW answering 0, the result is 7.
    return DefWindowProcW(window, message, wParam, lParam) + 7;
}

// Holds the procedure the subclass replaced, to which SubclassProcedure forwards; set by the test
// that installs the subclass.
std::atomic<WNDPROC> replacedProcedure{nullptr};
// Every message the subclass saw, in order; cleared by the test that reads it.
std::vector<standin::WindowMessage> subclassSaw;
// Whether the window still existed while the subclass handled the latest message.
bool existedDuringLastMessage = false;

LRESULT CALLBACK SubclassProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    subclassSaw.push_back({window, message, wParam, lParam});
    existedDuringLastMessage = standin::WindowExists(window);
    // Doubling shows the subclass ran: the game procedure's 7 comes back as 14.
    return CallWindowProcW(replacedProcedure.load(), window, message, wParam, lParam) * 2;
}

TEST_F(WinWindows, WindowProcedureIsReadAndReplacedAsDocumented)
{
    const HWND window = standin::CreateTestWindow(&GameProcedure);
    // A handle no test window was given, for the refusal cases.
    const HWND unknown = reinterpret_cast<HWND>(0x00BADBAD);
    // A procedure travels through window data as a LONG, so the pointer is narrowed to 32 bits.
    const LONG subclass = static_cast<LONG>(reinterpret_cast<std::uintptr_t>(&SubclassProcedure));

    struct Refusal {
        const char* name;
        HWND window;
        int index;
        DWORD error;
    };
    const Refusal refusals[] = {
        {"unknown window", unknown, GWL_WNDPROC, ERROR_INVALID_WINDOW_HANDLE},
        {"null window", nullptr, GWL_WNDPROC, ERROR_INVALID_WINDOW_HANDLE},
        {"index other than GWL_WNDPROC", window, -16, ERROR_INVALID_INDEX},
    };
    // Get and Set each answer 0 and set the case's error; the last error is cleared before each
    // call so the check cannot see an older value.
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetWindowLongW(r.window, r.index), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(r.error));
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(SetWindowLongW(r.window, r.index, subclass), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(r.error));
    }
    EXPECT_EQ(standin::WindowProcedure(window), &GameProcedure) << "refusals changed nothing";

    // An armed failure refuses once, with its error, and changes nothing.
    standin::FailNextSetWindowLong(ERROR_ACCESS_DENIED);
    // The armed failure refuses once with its own error, and the procedure stays GameProcedure.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(SetWindowLongW(window, GWL_WNDPROC, subclass), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(standin::WindowProcedure(window), &GameProcedure);

    // Success leaves the last error alone: only a cleared one tells a null
    // previous procedure from a failure.
    SetLastError(0xBEEF);
    // The previous procedure comes back as a LONG; 0xBEEF still in the last error shows that
    // success did not touch it.
    const LONG previous = SetWindowLongW(window, GWL_WNDPROC, subclass);
    EXPECT_EQ(previous, static_cast<LONG>(reinterpret_cast<std::uintptr_t>(&GameProcedure)));
    EXPECT_EQ(GetLastError(), 0xBEEFu);
    // A read returns the new procedure and, like the set, leaves the last error as it was.
    EXPECT_EQ(GetWindowLongW(window, GWL_WNDPROC), subclass);
    EXPECT_EQ(GetLastError(), 0xBEEFu);
}

TEST_F(WinWindows, MessagesReachTheCurrentProcedureAndTheWindowEndsAfterNcDestroy)
{
    subclassSaw.clear();
    const HWND window = standin::CreateTestWindow(&GameProcedure);
    // SetWindowLongW returns the replaced procedure as a LONG; going through uint32_t keeps a
    // negative LONG from being sign-extended when widened to a pointer.
    replacedProcedure = reinterpret_cast<WNDPROC>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(
        SetWindowLongW(window, GWL_WNDPROC, static_cast<LONG>(reinterpret_cast<std::uintptr_t>(&SubclassProcedure))))));

    EXPECT_EQ(standin::DeliverMessage(window, WM_ACTIVATEAPP, 1, 0x44), 14) << "(0 + 7) * 2";
    // WM_NCDESTROY still reaches the subclass and the game procedure, giving 14 again; the window
    // is removed only after it is handled.
    EXPECT_EQ(standin::DeliverMessage(window, WM_NCDESTROY, 0, 0), 14);
    EXPECT_TRUE(existedDuringLastMessage) << "the window lives while its last message is handled";
    EXPECT_FALSE(standin::WindowExists(window));
    EXPECT_EQ(standin::DeliverMessage(window, WM_SETFOCUS, 0, 0), 0) << "nothing reaches a destroyed window";
    // Reading the procedure of the destroyed window fails as for any unknown window.
    EXPECT_EQ(GetWindowLongW(window, GWL_WNDPROC), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    // Two messages: the third went to a destroyed window and reached no procedure.
    ASSERT_EQ(subclassSaw.size(), 2u);
    EXPECT_EQ(subclassSaw[0].message, static_cast<UINT>(WM_ACTIVATEAPP));
    EXPECT_EQ(subclassSaw[0].wParam, 1u);
    EXPECT_EQ(subclassSaw[0].lParam, 0x44);
    const auto defaults = standin::DefWindowProcCalls();
    ASSERT_EQ(defaults.size(), 2u) << "the game's procedure passed both on";
    EXPECT_EQ(defaults[0].window, window);
    EXPECT_EQ(defaults[1].message, static_cast<UINT>(WM_NCDESTROY));
    EXPECT_EQ(standin::WindowProcedureFaults(), 0u);
}

// ---- Raw input --------------------------------------------------------------------------

TEST_F(WinWindows, GetRawInputDataAnswersAsDocumented)
{
    // Queued records: a mouse record with position -3, 9 and the absolute flag, a keyboard record
    // for 'W', and an 11-byte record given byte by byte.
    const HRAWINPUT mouse = standin::QueueRawMouse(-3, 9, MOUSE_MOVE_ABSOLUTE);
    const HRAWINPUT keyboard = standin::QueueRawKeyboard('W');
    const HRAWINPUT odd = standin::QueueRawInput({2, 0, 0, 0, 7, 0, 0, 0, 1, 2, 3});
    const HRAWINPUT garbage = reinterpret_cast<HRAWINPUT>(0xDEADBEEF);
    // GetRawInputData reports failure as (UINT)-1.
    constexpr UINT kFailed = static_cast<UINT>(-1);

    struct Case {
        const char* name;
        HRAWINPUT handle;
        UINT command;
        bool withData;
        UINT size;          // in *pcbSize
        UINT headerSize;
        UINT result;
        DWORD error;        // for failures
        // What *pcbSize holds after the call.
        UINT sizeAfter;
    };
    // With no buffer, the call returns 0 and stores the needed size: 40 for a mouse record, 32 for
    // a keyboard record, 16 for a header. With a buffer it returns the bytes copied and leaves the
    // size as passed, also when a 39-byte buffer is refused. Only a header size of 16 is accepted.
    const Case cases[] = {
        {"mouse, size asked", mouse, RID_INPUT, false, 0, 16, 0, 0, 40},
        {"mouse, header size asked", mouse, RID_HEADER, false, 0, 16, 0, 0, 16},
        {"mouse, 40 bytes", mouse, RID_INPUT, true, 40, 16, 40, 0, 40},
        {"mouse, larger buffer", mouse, RID_INPUT, true, 64, 16, 40, 0, 64},
        {"mouse, buffer one short", mouse, RID_INPUT, true, 39, 16, kFailed, ERROR_INSUFFICIENT_BUFFER, 39},
        {"mouse, header", mouse, RID_HEADER, true, 16, 16, 16, 0, 16},
        {"keyboard, size asked", keyboard, RID_INPUT, false, 0, 16, 0, 0, 32},
        {"keyboard, 32 bytes", keyboard, RID_INPUT, true, 40, 16, 32, 0, 40},
        {"other record, its own size", odd, RID_INPUT, true, 40, 16, 11, 0, 40},
        {"header size 8", mouse, RID_INPUT, true, 40, 8, kFailed, ERROR_INVALID_PARAMETER, 40},
        {"header size 24 (a 64-bit header)", mouse, RID_INPUT, true, 40, 24, kFailed, ERROR_INVALID_PARAMETER, 40},
        {"unknown command", mouse, 0x10000004, true, 40, 16, kFailed, ERROR_INVALID_FLAGS, 40},
        {"garbage handle", garbage, RID_INPUT, true, 40, 16, kFailed, ERROR_INVALID_HANDLE, 40},
        {"null handle", nullptr, RID_INPUT, false, 0, 16, kFailed, ERROR_INVALID_HANDLE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t buffer[64];
        // 0xCC marks bytes the call did not write.
        std::memset(buffer, 0xCC, sizeof buffer);
        UINT size = c.size;
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetRawInputData(c.handle, c.command, c.withData ? buffer : nullptr, &size, c.headerSize),
                  c.result);
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_EQ(GetLastError(), c.result == kFailed ? c.error : static_cast<DWORD>(ERROR_SUCCESS));
        // Bytes copied on success; every byte after them must still be 0xCC.
        const UINT copied = c.withData && c.result != kFailed ? c.result : 0;
        for (UINT i = copied; i < sizeof buffer; ++i)
            ASSERT_EQ(buffer[i], 0xCC) << "byte " << i << " written";
    }
    SetLastError(ERROR_SUCCESS);
    RAWINPUT record{};
    // A null size pointer fails with ERROR_NOACCESS rather than being written through.
    EXPECT_EQ(GetRawInputData(mouse, RID_INPUT, &record, nullptr, 16), kFailed) << "no size pointer";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));

    UINT size = sizeof record;
    // A full read gives back the values the mouse record was queued with.
    ASSERT_EQ(GetRawInputData(mouse, RID_INPUT, &record, &size, sizeof(RAWINPUTHEADER)), 40u);
    EXPECT_EQ(record.header.dwType, static_cast<DWORD>(RIM_TYPEMOUSE));
    EXPECT_EQ(record.header.dwSize, 40u);
    EXPECT_EQ(record.data.mouse.usFlags, MOUSE_MOVE_ABSOLUTE);
    EXPECT_EQ(record.data.mouse.lLastX, -3);
    EXPECT_EQ(record.data.mouse.lLastY, 9);
    // size still holds sizeof record, which the 32-byte keyboard record fits.
    ASSERT_EQ(GetRawInputData(keyboard, RID_INPUT, &record, &size, sizeof(RAWINPUTHEADER)), 32u);
    EXPECT_EQ(record.header.dwType, static_cast<DWORD>(RIM_TYPEKEYBOARD));
    EXPECT_EQ(record.data.keyboard.VKey, 'W');
}

// Sum of lLastX over every mouse record ReadingProcedure read.
std::atomic<std::int64_t> motionRead{0};
// Number of mouse records ReadingProcedure read.
std::atomic<int> recordsRead{0};

// Reads each WM_INPUT record as a raw-input consumer does.
LRESULT CALLBACK ReadingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INPUT) {
        RAWINPUT record{};
        UINT size = sizeof record;
        // Only a 40-byte answer counts, so keyboard records (32 bytes) add nothing to the totals.
        if (GetRawInputData(reinterpret_cast<HRAWINPUT>(lParam), RID_INPUT, &record, &size,
                            sizeof(RAWINPUTHEADER)) == 40) {
            motionRead += record.data.mouse.lLastX;
            ++recordsRead;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(WinWindows, RecordsLiveUntilTheirMessageWasDeliveredOrReset)
{
    motionRead = 0;
    recordsRead = 0;
    const HWND window = standin::CreateTestWindow(&ReadingProcedure);
    // Queued but never delivered, so it must outlive the delivery below.
    const HRAWINPUT kept = standin::QueueRawMouse(1, 1);
    // Delivers a mouse record with lLastX 5 as WM_INPUT; the record is freed once its message has
    // been handled.
    standin::DeliverRawMouse(window, 5, 0);
    EXPECT_EQ(motionRead.load(), 5) << "valid while its message is handled";
    EXPECT_EQ(standin::RawInputRecordsHeld(), 1u) << "the delivered record is gone, the queued one stays";

    UINT size = 0;
    // The kept record still answers a size query.
    EXPECT_EQ(GetRawInputData(kept, RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER)), 0u);
    standin::Reset();
    EXPECT_EQ(standin::RawInputRecordsHeld(), 0u);
    SetLastError(ERROR_SUCCESS);
    // After Reset the kept record's handle is unknown.
    EXPECT_EQ(GetRawInputData(kept, RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER)), static_cast<UINT>(-1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Several threads deliver to one window while others read its data: the
// window table and the records are shared, and nothing is lost or kept.
TEST_F(WinWindows, MessagesFromSeveralThreadsAtOnce)
{
    motionRead = 0;
    recordsRead = 0;
    const HWND window = standin::CreateTestWindow(&ReadingProcedure);
    // Two threads each deliver 4000 records and thread t sends lLastX t + 1, so the sum is 4000 *
    // 1 + 4000 * 2 = 3 * 4000.
    constexpr int kPerThread = 4000;
    std::atomic<bool> delivering{true};
    // Reads the window's procedure throughout delivery; each read must see ReadingProcedure.
    std::thread reader([&] {
        while (delivering)
            EXPECT_EQ(GetWindowLongW(window, GWL_WNDPROC),
                      static_cast<LONG>(reinterpret_cast<std::uintptr_t>(&ReadingProcedure)));
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t)
        senders.emplace_back([window, t] {
            for (int i = 0; i < kPerThread; ++i)
                standin::DeliverRawMouse(window, t + 1, 0);
        });
    for (auto& sender : senders)
        sender.join();
    // Stopped only after both senders finish, so the reads overlap every delivery.
    delivering = false;
    reader.join();
    EXPECT_EQ(recordsRead.load(), 2 * kPerThread);
    EXPECT_EQ(motionRead.load(), 3 * kPerThread);
    // Every delivered record was freed.
    EXPECT_EQ(standin::RawInputRecordsHeld(), 0u);
    EXPECT_EQ(standin::WindowProcedureFaults(), 0u);
}

TEST_F(WinWindows, RawInputRegistrationIsCheckedWhole)
{
    const HWND window = standin::CreateTestWindow(&GameProcedure);
    const HWND other = standin::CreateTestWindow(&GameProcedure);
    const RAWINPUTDEVICE mouse{0x01, 0x02, 0, window};
    const RAWINPUTDEVICE keyboard{0x01, 0x06, 0, window};
    const RAWINPUTDEVICE strayWindow{0x01, 0x06, 0, reinterpret_cast<HWND>(0x00BADBAD)};

    struct Refusal {
        const char* name;
        std::vector<RAWINPUTDEVICE> devices;
        UINT size;
        DWORD error;
    };
    // Each refusal must leave nothing registered: the record size must be 12, the list must not be
    // empty, every target must be a known window, and a removal must name no window.
    const Refusal refusals[] = {
        {"record size 16 (a 64-bit record)", {mouse}, 16, ERROR_INVALID_PARAMETER},
        {"no records", {}, 12, ERROR_INVALID_PARAMETER},
        {"second target is no window", {mouse, strayWindow}, 12, ERROR_INVALID_WINDOW_HANDLE},
        {"removal naming a window", {{0x01, 0x02, RIDEV_REMOVE, window}}, 12, ERROR_INVALID_PARAMETER},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(RegisterRawInputDevices(r.devices.empty() ? nullptr : r.devices.data(),
                                             static_cast<UINT>(r.devices.size()), r.size));
        EXPECT_EQ(GetLastError(), r.error);
        EXPECT_TRUE(standin::RegisteredRawInputDevices().empty()) << "nothing half-registered";
    }

    // The armed failure refuses once with its own error.
    standin::FailNextRegisterRawInputDevices(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(RegisterRawInputDevices(&mouse, 1, sizeof mouse));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(standin::RegisteredRawInputDevices().empty());

    const RAWINPUTDEVICE both[] = {mouse, keyboard};
    // Registers both entries, both aimed at window.
    EXPECT_TRUE(RegisterRawInputDevices(both, 2, sizeof(RAWINPUTDEVICE)));
    const RAWINPUTDEVICE mouseToOther{0x01, 0x02, 0, other};
    // Same usage page and usage as the mouse entry, so it replaces that entry in place with other
    // as its target.
    EXPECT_TRUE(RegisterRawInputDevices(&mouseToOther, 1, sizeof mouseToOther));
    auto held = standin::RegisteredRawInputDevices();
    ASSERT_EQ(held.size(), 2u) << "the mouse registration was replaced, not added";
    EXPECT_EQ(held[0].hwndTarget, other);
    EXPECT_EQ(held[1].usUsage, 0x06);

    // A removal with a null target drops the keyboard entry and leaves the mouse one.
    const RAWINPUTDEVICE removal{0x01, 0x06, RIDEV_REMOVE, nullptr};
    EXPECT_TRUE(RegisterRawInputDevices(&removal, 1, sizeof removal));
    held = standin::RegisteredRawInputDevices();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].usUsage, 0x02);
}

// ---- Cursor clip ---------------------------------------------------------------------

bool SameRect(const RECT& a, const RECT& b)
{
    // RECT has no equality operator, so the fields are compared one by one.
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST_F(WinWindows, ClipCursorKeepsTheClipAndFailsOnDemandWithoutChangingIt)
{
    // No clip is held at the start.
    EXPECT_FALSE(standin::CurrentClip().has_value());
    const RECT game{0, 0, 1920, 1080};
    EXPECT_TRUE(ClipCursor(&game));
    ASSERT_TRUE(standin::CurrentClip().has_value());
    EXPECT_TRUE(SameRect(*standin::CurrentClip(), game));

    // Fails the next two ClipCursor calls with ERROR_ACCESS_DENIED.
    standin::FailNextClipCursor(2, ERROR_ACCESS_DENIED);
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(ClipCursor(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    const RECT other{5, 5, 10, 10};
    EXPECT_FALSE(ClipCursor(&other));
    ASSERT_TRUE(standin::CurrentClip().has_value());
    EXPECT_TRUE(SameRect(*standin::CurrentClip(), game)) << "failed calls changed nothing";

    // The two failures are used up, so this release succeeds and clears the clip.
    EXPECT_TRUE(ClipCursor(nullptr));
    EXPECT_FALSE(standin::CurrentClip().has_value());

    const auto calls = standin::ClipCursorCalls();
    // Four calls, each logged with its rectangle (none for a null pointer) and its result.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_TRUE(calls[0].rectangle && SameRect(*calls[0].rectangle, game));
    EXPECT_EQ(calls[0].result, TRUE);
    EXPECT_FALSE(calls[1].rectangle.has_value());
    EXPECT_EQ(calls[1].result, FALSE);
    EXPECT_EQ(calls[2].result, FALSE);
    EXPECT_EQ(calls[3].result, TRUE);

    // A storm of releases is answered throughout; only the first calls are kept.
    for (std::size_t i = calls.size(); i < standin::kKeptWindowRecords + 10; ++i)
        ASSERT_TRUE(ClipCursor(i % 2 == 0 ? nullptr : &other));
    // CurrentClip follows the latest call even after the log is full.
    EXPECT_TRUE(standin::CurrentClip() && SameRect(*standin::CurrentClip(), other)) << "the last call holds";
    const auto kept = standin::ClipCursorCalls();
    // The log stops at kKeptWindowRecords entries and keeps the earliest ones.
    ASSERT_EQ(kept.size(), standin::kKeptWindowRecords);
    EXPECT_TRUE(kept[0].rectangle && SameRect(*kept[0].rectangle, game)) << "the first calls are the ones kept";
}

// ---- System settings ---------------------------------------------------------------

TEST_F(WinWindows, SystemParametersWorkOnHeldSettings)
{
    // Filled by SPI_GETMOUSE with the held thresholds and acceleration.
    int mouse[3] = {};
    int speed = 0;
    FILTERKEYS filterKeys{sizeof filterKeys, 0, 0, 0, 0, 0};
    FILTERKEYS badFilterKeys{sizeof filterKeys + 4, 0, 0, 0, 0, 0};
    TOGGLEKEYS toggleKeys{sizeof toggleKeys, TKF_TOGGLEKEYSON};
    STICKYKEYS stickyKeys{sizeof stickyKeys, SKF_STICKYKEYSON};
    STICKYKEYS badStickyKeys{4, SKF_STICKYKEYSON};
    int newMouse[3] = {1, 2, 0};
    // SPI_SETMOUSESPEED takes the speed in the pointer argument itself, not through it.
    const auto speedValue = [](std::uintptr_t value) { return reinterpret_cast<PVOID>(value); };

    struct Case {
        const char* name;
        UINT action;
        UINT parameter;
        PVOID data;
        BOOL result;
        DWORD error;       // for failures
        bool stores;
    };
    // Speeds from 1 to 20 are accepted, so 0 and 21 are refused; structure settings check cbSize,
    // so sizeof + 4 and 4 are refused. stores marks calls expected to change a held setting, and
    // reloading cursors succeeds without one.
    const Case cases[] = {
        {"get mouse", SPI_GETMOUSE, 0, mouse, TRUE, 0, false},
        {"get mouse, no buffer", SPI_GETMOUSE, 0, nullptr, FALSE, ERROR_NOACCESS, false},
        {"set mouse", SPI_SETMOUSE, 0, newMouse, TRUE, 0, true},
        {"get speed", SPI_GETMOUSESPEED, 0, &speed, TRUE, 0, false},
        {"set speed 20", SPI_SETMOUSESPEED, 0, speedValue(20), TRUE, 0, true},
        {"set speed 0", SPI_SETMOUSESPEED, 0, speedValue(0), FALSE, ERROR_INVALID_PARAMETER, false},
        {"set speed 21", SPI_SETMOUSESPEED, 0, speedValue(21), FALSE, ERROR_INVALID_PARAMETER, false},
        {"swap buttons", SPI_SETMOUSEBUTTONSWAP, 1, nullptr, TRUE, 0, true},
        {"get filter keys", SPI_GETFILTERKEYS, sizeof filterKeys, &filterKeys, TRUE, 0, false},
        {"get filter keys, wrong cbSize", SPI_GETFILTERKEYS, sizeof filterKeys, &badFilterKeys, FALSE,
         ERROR_INVALID_PARAMETER, false},
        {"set toggle keys", SPI_SETTOGGLEKEYS, sizeof toggleKeys, &toggleKeys, TRUE, 0, true},
        {"set sticky keys, wrong cbSize", SPI_SETSTICKYKEYS, sizeof stickyKeys, &badStickyKeys, FALSE,
         ERROR_INVALID_PARAMETER, false},
        {"set sticky keys", SPI_SETSTICKYKEYS, sizeof stickyKeys, &stickyKeys, TRUE, 0, true},
        {"reload cursors", SPI_SETCURSORS, 0, nullptr, TRUE, 0, false},
        {"unknown action", 0x0029, 0, nullptr, FALSE, ERROR_INVALID_PARAMETER, false},
    };
    // Running total of expected changes; each case runs twice, A then W, so a storing case adds 2.
    std::uint32_t changes = 0;
    for (const Case& c : cases) {
        for (const bool wide : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (wide ? " (W)" : " (A)"));
            // 0xBEEF stays on success and is replaced by the case's error on failure.
            SetLastError(0xBEEF);
            const BOOL result = wide ? SystemParametersInfoW(c.action, c.parameter, c.data, SPIF_SENDCHANGE)
                                     : SystemParametersInfoA(c.action, c.parameter, c.data, SPIF_SENDCHANGE);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(GetLastError(), c.result ? 0xBEEFu : c.error);
            changes += c.stores ? 1 : 0;
            EXPECT_EQ(standin::SystemSettingsChanges(), changes);
            // The latest logged call must be this one, with its variant, action and result.
            const standin::SystemParametersCall call = standin::SystemParametersCalls().back();
            EXPECT_EQ(call.wide, wide);
            EXPECT_EQ(call.action, c.action);
            EXPECT_EQ(call.result, c.result);
        }
    }
    // Both gets ran before SPI_SETMOUSE, so the buffer holds the starting values 6, 10, 1.
    EXPECT_EQ(mouse[0], 6);
    EXPECT_EQ(mouse[1], 10);
    EXPECT_EQ(mouse[2], 1);
    // speed likewise holds the starting value, 10, the same value Reset restores below.
    EXPECT_EQ(speed, 10);
    EXPECT_EQ(filterKeys.dwFlags, static_cast<DWORD>(FKF_AVAILABLE | FKF_HOTKEYACTIVE));
    // The set values are held: {1, 2, 0}, speed 20 and swapped buttons.
    EXPECT_EQ(standin::MouseThresholdsAndAcceleration(), (std::array<int, 3>{1, 2, 0}));
    EXPECT_EQ(standin::MouseSpeed(), 20u);
    EXPECT_TRUE(standin::MouseButtonsSwapped());
    EXPECT_EQ(standin::ToggleKeysSetting().dwFlags, static_cast<DWORD>(TKF_TOGGLEKEYSON));
    EXPECT_EQ(standin::StickyKeysSetting().dwFlags, static_cast<DWORD>(SKF_STICKYKEYSON));
}

// ---- Reset -------------------------------------------------------------------------------

TEST_F(WinWindows, ResetGivesAFreshDesktop)
{
    // Changes every part of the state and arms three failures before resetting.
    const HWND window = standin::CreateTestWindow(&GameProcedure);
    standin::DeliverMessage(window, WM_SETFOCUS, 0, 0);
    const RAWINPUTDEVICE mouse{0x01, 0x02, 0, window};
    RegisterRawInputDevices(&mouse, 1, sizeof mouse);
    standin::QueueRawMouse(1, 2);
    standin::SetForegroundWindowForTest(window);
    const RECT clip{1, 2, 3, 4};
    ClipCursor(&clip);
    SystemParametersInfoW(SPI_SETMOUSESPEED, 0, reinterpret_cast<PVOID>(std::uintptr_t{3}), 0);
    SystemParametersInfoW(SPI_SETMOUSEBUTTONSWAP, 1, nullptr, 0);
    standin::FailNextSetWindowLong(ERROR_ACCESS_DENIED);
    standin::FailNextRegisterRawInputDevices(ERROR_ACCESS_DENIED);
    standin::FailNextClipCursor(1, ERROR_ACCESS_DENIED);

    standin::Reset();
    EXPECT_FALSE(standin::WindowExists(window));
    EXPECT_TRUE(standin::DefWindowProcCalls().empty());
    EXPECT_TRUE(standin::RegisteredRawInputDevices().empty());
    EXPECT_EQ(standin::RawInputRecordsHeld(), 0u);
    EXPECT_EQ(GetForegroundWindow(), nullptr);
    EXPECT_FALSE(standin::CurrentClip().has_value());
    EXPECT_TRUE(standin::ClipCursorCalls().empty());
    // The mouse speed returns to 10 rather than to 0.
    EXPECT_EQ(standin::MouseSpeed(), 10u);
    EXPECT_FALSE(standin::MouseButtonsSwapped());
    EXPECT_EQ(standin::SystemSettingsChanges(), 0u);
    EXPECT_TRUE(standin::SystemParametersCalls().empty());

    // The armed failures are gone too.
    const HWND fresh = standin::CreateTestWindow(&GameProcedure);
    EXPECT_NE(fresh, window) << "handles are not reused";
    // SetWindowLongW returns the previous, nonzero procedure, so the armed failure did not survive
    // Reset.
    EXPECT_NE(SetWindowLongW(fresh, GWL_WNDPROC, 0), 0);
    const RAWINPUTDEVICE again{0x01, 0x02, 0, fresh};
    EXPECT_TRUE(RegisterRawInputDevices(&again, 1, sizeof again));
    // The two other armed failures are gone as well.
    EXPECT_TRUE(ClipCursor(&clip));
}

} // namespace
