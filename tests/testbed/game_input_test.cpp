// The game's window and input without any plug-in: its window procedure,
// its DirectInput start-up and per-frame poll through the stand-in
// DirectInput, and its clip and settings calls through its import entries.

#include "testbed/game/game_input.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/direct_input_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/window_control.h"
#include "tests/testbed/convention_cases.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using standin_game::kNotCalled;

// Compares the raw bytes of the two GUIDs.
bool SameGuid(const GUID& a, const GUID& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Truncates a host pointer to 32 bits so it can be compared with the 32-bit addresses the game
// stores.
std::uint32_t Word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

std::vector<standin::DirectInputCall> CallsOf(const char* method)
{
    std::vector<standin::DirectInputCall> found;
    for (const standin::DirectInputCall& call : standin::DirectInputCalls())
        if (std::strcmp(call.method, method) == 0) found.push_back(call);
    return found;
}

// Besides the reset and build, creates the game window; a failed ASSERT here stops the test before
// its body runs.
class GameInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        window = standin_game::CreateGameWindow();
        ASSERT_NE(window, nullptr);
    }
    HWND window = nullptr;
};

TEST_F(GameInput, StartUpCreatesAndSetsUpMouseAndKeyboardOnTheGameWindow)
{
    // Each variant resets, rebuilds and makes its own window, so the A variant's calls and objects
    // do not show up in the W variant's counts.
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "W" : "A");
        standin::Reset();
        standin_game::Build();
        window = standin_game::CreateGameWindow();
        EXPECT_EQ(standin_game::GameWindow(), window);

        const standin_game::InputStart start = standin_game::StartDirectInput(window, {wide});
        EXPECT_EQ(start.create, standin::kDiOk);
        // Every step of each device's start-up reports its own result; all four must succeed for
        // both devices.
        for (const standin_game::DeviceStart* device : {&start.mouse, &start.keyboard}) {
            EXPECT_EQ(device->create, standin::kDiOk);
            EXPECT_EQ(device->dataFormat, standin::kDiOk);
            EXPECT_EQ(device->cooperativeLevel, standin::kDiOk);
            EXPECT_EQ(device->acquire, standin::kDiOk);
        }

        // Exactly one DirectInput8Create call, with the interface GUID matching the character
        // width requested.
        const auto creates = CallsOf("DirectInput8Create");
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0].wide, wide);
        EXPECT_TRUE(SameGuid(creates[0].guid, wide ? standin::kIidDirectInput8W : standin::kIidDirectInput8A));
        ASSERT_GE(creates[0].arguments.size(), 2u);
        EXPECT_EQ(creates[0].arguments[0], standin_game::kImageBase) << "the game's own instance";
        EXPECT_EQ(creates[0].arguments[1], standin::kDirectInputVersion);

        const auto objects = standin::DirectInputObjects();
        ASSERT_EQ(objects.size(), 1u);
        EXPECT_EQ(Word(objects[0].object), standin_game::DirectInputObject());
        const auto devices = standin::DirectInputDevices();
        ASSERT_EQ(devices.size(), 2u);
        // Devices are listed in creation order, mouse first, each with the size of the data format
        // it was given: 16 bytes for the mouse and 256 for the keyboard.
        const struct {
            standin::DirectInputDeviceKind kind;
            std::uintptr_t game;
            DWORD dataSize;
        } expected[] = {{standin::DirectInputDeviceKind::Mouse, standin_game::MouseDevice(), 16},
                        {standin::DirectInputDeviceKind::Keyboard, standin_game::KeyboardDevice(), 256}};
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(devices[i].kind, expected[i].kind);
            EXPECT_EQ(Word(devices[i].device), expected[i].game);
            EXPECT_EQ(devices[i].creator, objects[0].object);
            EXPECT_EQ(devices[i].wide, wide);
            EXPECT_EQ(devices[i].dataSize, expected[i].dataSize);
            EXPECT_TRUE(devices[i].acquired);
            EXPECT_EQ(devices[i].window, window);
            // Both devices are set up non-exclusive and foreground-only on the game window.
            EXPECT_EQ(devices[i].cooperativeFlags, standin::kDisclNonExclusive | standin::kDisclForeground);
        }
        EXPECT_EQ(standin_game::InputCallFaults(), 0u);
    }
}

TEST_F(GameInput, FrameStepAddsMouseMotionToTheCameraAndKeepsTheKeyboardBytes)
{
    standin_game::StartDirectInput(window);
    // Each poll reports a motion of (5, -3), a wheel value of 120, and buttons 0 and 3 pressed.
    standin::SetMouseState({5, -3, 120, {0x80, 0, 0, 0x80, 0, 0, 0, 0}});
    std::array<BYTE, 256> keys{};
    // Setting the last byte, 0xFF, makes the comparison prove that all 256 keyboard bytes were
    // copied.
    keys[0x11] = 0x80;
    keys[0xFF] = 0x80;
    standin::SetKeyboardState(keys);

    standin_game::InputFrame frame;
    // Three frames add the motion three times: 3 × 5 = 15 and 3 × -3 = -9.
    for (int i = 0; i < 3; ++i) frame = standin_game::RunInputFrame();
    EXPECT_EQ(frame.mouse, standin::kDiOk);
    EXPECT_EQ(frame.keyboard, standin::kDiOk);
    EXPECT_EQ(frame.mouseState.lZ, 120);
    EXPECT_EQ(frame.mouseState.buttons[0], 0x80);
    EXPECT_EQ(frame.mouseState.buttons[3], 0x80);
    EXPECT_EQ(standin_game::CameraMotionTotal().x, 15);
    EXPECT_EQ(standin_game::CameraMotionTotal().y, -9);
    EXPECT_EQ(standin_game::KeyboardState(), keys);

    // Each frame polls the keyboard with 256 bytes, then the mouse with 16.
    const auto polls = CallsOf("GetDeviceState");
    // Three frames with two polls each give six GetDeviceState calls.
    ASSERT_EQ(polls.size(), 6u);
    for (std::size_t i = 0; i < polls.size(); ++i) {
        EXPECT_EQ(Word(polls[i].object), i % 2 == 0 ? standin_game::KeyboardDevice() : standin_game::MouseDevice());
        EXPECT_EQ(polls[i].arguments.at(0), i % 2 == 0 ? 256u : 16u);
    }

    // Failed polls move nothing; the game acquires each device again.
    standin::ClearDirectInputCalls();
    // Two scripted failures are used up by the next two polls, the keyboard's and then the
    // mouse's.
    standin::ScriptGetDeviceState(standin::kDiErrInputLost);
    standin::ScriptGetDeviceState(standin::kDiErrInputLost);
    // A huge motion is set so that any leak from the failed poll into the camera would show in the
    // unchanged totals.
    standin::SetMouseState({1000, 1000, 0, {}});
    frame = standin_game::RunInputFrame();
    EXPECT_EQ(frame.keyboard, standin::kDiErrInputLost);
    EXPECT_EQ(frame.mouse, standin::kDiErrInputLost);
    EXPECT_EQ(standin_game::CameraMotionTotal().x, 15);
    EXPECT_EQ(standin_game::CameraMotionTotal().y, -9);
    // After the failures, each device is acquired again, in the same keyboard-then-mouse order as
    // the polls.
    const auto acquires = CallsOf("Acquire");
    ASSERT_EQ(acquires.size(), 2u);
    EXPECT_EQ(Word(acquires[0].object), standin_game::KeyboardDevice());
    EXPECT_EQ(Word(acquires[1].object), standin_game::MouseDevice());
    EXPECT_EQ(standin_game::InputCallFaults(), 0u);
}

// What DirectInput refuses stops the start-up where a game stops, and the
// frame step then polls only what exists.
TEST_F(GameInput, RefusedStartUpStepsLeaveNothingToCrashOn)
{
    struct Case {
        const char* name;
        std::function<void()> script;
        bool nullWindow;
        bool haveObject, haveMouse, haveKeyboard;
        HRESULT mouseLevel;
    };
    // The generic failure HRESULT, used for both the create and the cooperative-level refusals.
    const HRESULT fail = static_cast<HRESULT>(0x80004005);
    const Case cases[] = {
        {"create fails", [&] { standin::ScriptDirectInput8Create(fail); }, false, false, false, false, kNotCalled},
        {"create gives null", [] { standin::ScriptDirectInput8Create(S_OK, true); }, false, false, false, false,
         kNotCalled},
        {"mouse refused", [] { standin::ScriptCreateDevice(standin::kDiErrDeviceNotReg); }, false, true, false, true,
         kNotCalled},
        {"mouse null", [] { standin::ScriptCreateDevice(S_OK, true); }, false, true, false, true, kNotCalled},
        {"level refused", [&] { standin::ScriptSetCooperativeLevel(fail); }, false, true, true, true, fail},
        {"no window", [] {}, true, true, true, true, standin::kEHandle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset layer and a fresh image and window, so scripted results do
        // not carry over between cases.
        standin::Reset();
        standin_game::Build();
        window = standin_game::CreateGameWindow();
        c.script();
        const standin_game::InputStart start = standin_game::StartDirectInput(c.nullWindow ? nullptr : window);
        EXPECT_EQ(standin_game::DirectInputObject() != 0, c.haveObject);
        EXPECT_EQ(standin_game::MouseDevice() != 0, c.haveMouse);
        EXPECT_EQ(standin_game::KeyboardDevice() != 0, c.haveKeyboard);
        EXPECT_EQ(start.mouse.cooperativeLevel, c.mouseLevel);

        standin::SetMouseState({7, 8, 0, {}});
        const standin_game::InputFrame frame = standin_game::RunInputFrame();
        // kNotCalled marks a poll that the frame skipped because its device was never created.
        EXPECT_EQ(frame.mouse, c.haveMouse ? standin::kDiOk : kNotCalled);
        EXPECT_EQ(frame.keyboard, c.haveKeyboard ? standin::kDiOk : kNotCalled);
        // The 7 units of x motion reach the camera only when a mouse device exists.
        EXPECT_EQ(standin_game::CameraMotionTotal().x, c.haveMouse ? 7 : 0);
        EXPECT_EQ(standin_game::InputCallFaults(), 0u);
    }
}

TEST_F(GameInput, AnImageWithoutDirectInputStartsWithoutIt)
{
    standin_game::ImageOptions options;
    // Omitting "dinput8.dll" removes the DINPUT8.dll descriptor regardless of case, so start-up
    // never calls DirectInput8Create and frames never poll.
    options.omittedDlls = {"dinput8.dll"};
    standin_game::Build(options);
    const standin_game::InputStart start = standin_game::StartDirectInput(standin_game::CreateGameWindow());
    EXPECT_EQ(start.create, kNotCalled);
    EXPECT_EQ(standin_game::DirectInputObject(), 0u);
    EXPECT_TRUE(standin::DirectInputCalls().empty());
    EXPECT_EQ(standin_game::RunInputFrame().mouse, kNotCalled);
}

TEST_F(GameInput, ClipAndSettingsCallsReachTheSystemThroughTheImportEntries)
{
    const RECT rectangle{0, 0, 1920, 1080};
    EXPECT_EQ(standin_game::RunClipCursor(&rectangle), TRUE);
    ASSERT_TRUE(standin::CurrentClip().has_value());
    EXPECT_EQ(standin::CurrentClip()->right, 1920);
    EXPECT_EQ(standin_game::RunClipCursor(nullptr), TRUE);
    EXPECT_FALSE(standin::CurrentClip().has_value());
    EXPECT_EQ(standin::ClipCursorCalls().size(), 2u);

    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "W" : "A");
        // A different speed for each variant means the read-back shows the value this variant set,
        // not one left by the previous one.
        const UINT speed = wide ? 17 : 4;
        // For SPI_SETMOUSESPEED, Windows passes the speed itself in pvParam as an integer, not as
        // a pointer to one.
        EXPECT_EQ(standin_game::RunSystemParametersInfo(wide, SPI_SETMOUSESPEED, 0,
                                                        reinterpret_cast<PVOID>(std::uintptr_t{speed}), 0),
                  TRUE);
        EXPECT_EQ(standin::MouseSpeed(), speed);
        UINT read = 0;
        EXPECT_EQ(standin_game::RunSystemParametersInfo(wide, SPI_GETMOUSESPEED, 0, &read, 0), TRUE);
        EXPECT_EQ(read, speed);
        const auto calls = standin::SystemParametersCalls();
        // The newest call recorded is the GET that followed the SET, made with this variant's
        // width.
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.back().wide, wide);
        EXPECT_EQ(calls.back().action, UINT{SPI_GETMOUSESPEED});
    }
    EXPECT_EQ(standin_game::InputCallFaults(), 0u);
}

TEST_F(GameInput, WindowProcedureRecordsMessagesAndCanReleaseItsOwnClip)
{
    const RECT rectangle{10, 20, 300, 400};
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "releases" : "keeps");
        standin::Reset();
        standin_game::Build();
        window = standin_game::CreateGameWindow();
        // Chooses whether the game's window procedure releases the cursor clip when the
        // application is deactivated.
        standin_game::SetReleaseClipOnDeactivate(release);
        ASSERT_EQ(standin_game::RunClipCursor(&rectangle), TRUE);

        EXPECT_EQ(standin::DeliverMessage(window, WM_SETFOCUS, 0, 0), 0);
        EXPECT_EQ(standin::DeliverMessage(window, WM_ACTIVATEAPP, 1, 0x1234), 0);
        EXPECT_TRUE(standin::CurrentClip().has_value()) << "activation never releases";
        EXPECT_EQ(standin::DeliverMessage(window, WM_ACTIVATEAPP, 0, 0x5678), 0);
        EXPECT_EQ(standin::CurrentClip().has_value(), !release);
        // The release on deactivation is a second ClipCursor call, made through the same entry as
        // the first.
        EXPECT_EQ(standin::ClipCursorCalls().size(), release ? 2u : 1u);

        const auto messages = standin_game::GameWindowMessages();
        // The procedure has seen WM_SETFOCUS, the activation and the deactivation, in that order,
        // with their parameters unchanged.
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[1].message, UINT{WM_ACTIVATEAPP});
        EXPECT_EQ(messages[1].wParam, 1u);
        EXPECT_EQ(messages[1].lParam, 0x1234);
        EXPECT_EQ(messages[2].window, window);
        EXPECT_EQ(messages[2].lParam, 0x5678);
        EXPECT_EQ(standin::WindowProcedureFaults(), 0u);
        EXPECT_EQ(standin_game::InputCallFaults(), 0u);
    }

    // A long stream of messages keeps only the first ones.
    for (std::size_t i = standin_game::GameWindowMessages().size(); i < standin_game::kKeptGameWindowMessages + 5; ++i)
        standin::DeliverMessage(window, WM_SETFOCUS, i, 0);
    // Only the first kKeptGameWindowMessages are kept: the front is still the WM_SETFOCUS with
    // wParam 0, and the last kept one has wParam equal to the cap minus 1.
    const auto kept = standin_game::GameWindowMessages();
    ASSERT_EQ(kept.size(), standin_game::kKeptGameWindowMessages);
    EXPECT_EQ(kept.front().message, UINT{WM_SETFOCUS});
    EXPECT_EQ(kept.front().wParam, 0u);
    EXPECT_EQ(kept.back().wParam, standin_game::kKeptGameWindowMessages - 1);
}

// Each of the game's call sites calls on a stack aligned to 4 bytes only
// and notices a callee that does not keep the stack or the registers: for
// an import entry (ClipCursor, one argument) and for a method (the
// interface's CreateDevice, four with the object).
TEST_F(GameInput, CallSitesCallOnAlignedStacksAndCountBrokenConventions)
{
    using namespace Xbyak::util;
    // One callee to install: code emitted before its return, bytes removed beyond its arguments
    // (negative leaves bytes on the stack), and the fault count one call site should report.
    struct Callee {
        const char* name;
        void (*emit)(Xbyak::CodeGenerator&);
        int extraRemoved;   // bytes removed beyond the arguments
        std::uint32_t faults;
    };
    std::vector<Callee> callees = {{"kept", [](Xbyak::CodeGenerator&) {}, 0, 0},
                                   {"four bytes left", [](Xbyak::CodeGenerator&) {}, -4, 1},
                                   {"four bytes too many", [](Xbyak::CodeGenerator&) {}, 4, 1}};
    // Each register-loss callee from the shared cases keeps the stack but clobbers a register, so
    // each one counts as one fault.
    for (const convention_test::RegisterLoss& loss : convention_test::kRegisterLosses)
        callees.push_back({loss.name, loss.emit, 0, 1});

    // These are static so the generated code can store to a fixed absolute address and the
    // captureless Hand can reach the fake object.
    static std::uint32_t espAtEntry = 0;
    // A COM object's first word points to its method table, so the object is a pointer to
    // fakeTable, and Hand gives out the object's address.
    static void* fakeTable[16] = {};
    static void* fakeObject = fakeTable;
    struct Create {
        // force_align_arg_pointer lets Hand run on a stack that the game aligns only to 4 bytes.
        static __attribute__((force_align_arg_pointer)) HRESULT WINAPI Hand(HINSTANCE, DWORD, REFIID, LPVOID* out,
                                                                            LPUNKNOWN)
        {
            *out = &fakeObject;
            return S_OK;
        }
    };
    for (const Callee& callee : callees) {
        for (const bool method : {false, true}) {
            SCOPED_TRACE(std::string(callee.name) + (method ? " (method)" : " (import)"));
            // Rebuilding restores the entries overwritten by the previous iteration.
            standin_game::Build();
            // Bytes to remove: four words for CreateDevice including the object, one for
            // ClipCursor.
            const int arguments = method ? 16 : 4;
            Xbyak::CodeGenerator code(128);
            // Records ESP on entry, before any emitted code runs.
            code.mov(code.ptr[reinterpret_cast<std::uintptr_t>(&espAtEntry)], esp);
            callee.emit(code);
            // ClipCursor returns TRUE (1); CreateDevice fails, so start-up stops before it needs a
            // window.
            code.mov(eax, method ? 0x80004005 : 1);   // a failed CreateDevice ends the start-up
            code.ret(arguments + callee.extraRemoved);
            code.ready();
            if (method) {
                fakeTable[standin_game::kCreateDeviceSlot] = const_cast<std::uint8_t*>(code.getCode());
                // DirectInput8Create's entry is redirected to Hand, so the game's CreateDevice
                // calls go to the generated code through fakeTable.
                standin_game::WriteDword(standin_game::ImportEntryAddress("DINPUT8.dll", "DirectInput8Create"),
                                         Word(reinterpret_cast<void*>(&Create::Hand)));
                const standin_game::InputStart start = standin_game::StartDirectInput(nullptr);
                EXPECT_EQ(start.mouse.create, static_cast<HRESULT>(0x80004005));
            } else {
                standin_game::WriteDword(standin_game::ImportEntryAddress("USER32.dll", "ClipCursor"),
                                         Word(code.getCode()));
                EXPECT_EQ(standin_game::RunClipCursor(nullptr), TRUE);
            }
            // ESP at entry = ESP at the call - 4.
            EXPECT_EQ((espAtEntry + 4) % 4, 0u);
            // The stack is aligned to 4 but deliberately not to 16 at the call.
            EXPECT_NE((espAtEntry + 4) % 16, 0u);
            // The method case doubles the count because the mouse and keyboard CreateDevice calls
            // both go through the broken callee.
            EXPECT_EQ(standin_game::InputCallFaults(), callee.faults * (method ? 2 : 1))
                << "the keyboard's CreateDevice goes through the same slot";
        }
    }
}

} // namespace
