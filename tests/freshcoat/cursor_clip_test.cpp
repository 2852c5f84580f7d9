// The cursor clip's state machine, driven as the game drives it: ClipCursor
// through its import entry, focus messages delivered to the subclassed game
// window.
#include "freshcoat/input/cursor_clip.h"
#include "freshcoat/input/raw_mouse_window.h"
#include "input_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace input_test;

using ClipCursorFunction = BOOL(WINAPI*)(const RECT*);

ClipCursorFunction GameClipCursor()
{
    return reinterpret_cast<ClipCursorFunction>(static_cast<std::uintptr_t>(
        standin_game::ReadDword(standin_game::ImportEntryAddress("USER32.dll", "ClipCursor"))));
}

constexpr RECT kGameRect{0, 0, 1920, 1080};
// The Windows error code for access denied, the value shown as "gle=5" in the expected
// restore-failure line.
constexpr DWORD kAccessDenied = 5;

// Rectangles compared as their four values.
using Box = std::array<LONG, 4>;

// Turns an optional RECT into an optional array so EXPECT_EQ can compare and print it. An absent
// rectangle stays absent, which stands for a free cursor or a release call.
std::optional<Box> BoxOf(const std::optional<RECT>& rectangle)
{
    if (!rectangle)
        return std::nullopt;
    return Box{rectangle->left, rectangle->top, rectangle->right, rectangle->bottom};
}

const Box kGameBox{0, 0, 1920, 1080};

// The clip in force on the desktop; nothing when the cursor is free.
std::optional<Box> DesktopClip()
{
    return BoxOf(standin::CurrentClip());
}

// Mirrors three flags of clipState in the order captured, restorePending, released. The defaulted
// == and the operator<< below let table rows be compared and printed on failure.
struct Clip {
    bool captured, pending, released;
    bool operator==(const Clip&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Clip& c)
{
    return out << "(" << c.captured << "," << c.pending << "," << c.released << ")";
}

Clip CurrentState()
{
    // Reads under inputLock so the three flags form one snapshot and are not torn by a hook
    // writing between reads.
    ExclusiveLock lock(inputLock);
    return {clipState.captured, clipState.restorePending, clipState.released};
}

// Forces a state directly, bypassing the hooks. It also sets gameRectangle so that a restore from
// a forced pending state has a rectangle to put back.
void SetState(const Clip& c, const RECT& rectangle)
{
    ExclusiveLock lock(inputLock);
    clipState.captured = c.captured;
    clipState.restorePending = c.pending;
    clipState.released = c.released;
    clipState.gameRectangle = rectangle;
}

std::vector<std::string> ClipLines()
{
    std::vector<std::string> lines;
    for (const std::string& line : standin::MessageLines()) {
        // "lip" matches both "Clip" and "clip", so lines such as "ClipCursor(restore) failed,
        // gle=5" and "Game released cursor clip" are both kept.
        if (line.find("lip") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

class CursorClipTest : public ::testing::Test {
protected:
    // Every test starts with the clip switch on; tests that need other switches call Start again.
    void SetUp() override { Start(Switches().Clip(true)); }

    // Order matters here. Reset everything, patch the game's import before any game call, clear
    // the logs, then create the window with GameProcedure<0> so its messages land in
    // procedureLogs[0]. Subclass it only when raw input is on, since focus handling depends on
    // that subclass. Finally clear message lines so each test sees only its own.
    void Start(const Switches& switches)
    {
        StartOver(switches);
        InstallCursorClipHook(standin_game::Image());
        for (ProcedureLog& log : procedureLogs)
            log.Clear();
        window = standin::CreateTestWindow(&GameProcedure<0>);
        if (switches.rawInput) {
            ASSERT_TRUE(InstallWindowHook(window));
        }
        standin::ClearMessageLines();
    }

    // For WM_ACTIVATEAPP, wParam 0 means deactivation and 1 means activation; other values are
    // ignored, as the message test shows.
    void Deactivate() { standin::DeliverMessage(window, WM_ACTIVATEAPP, 0, 0); }
    void Activate() { standin::DeliverMessage(window, WM_ACTIVATEAPP, 1, 0); }

    HWND window = nullptr;
};

// Each row starts fresh, clips the desktop to kOtherRect, forces the before state and sends one
// event. A clipAfter of kOtherBox therefore means the event made no real call. For example,
// {true,false,false} plus FocusLost gives {true,true,true}, a free cursor and one call: the
// captured clip is released and marked for restore.
TEST_F(CursorClipTest, StateTableRowByRow)
{
    enum class Event { GameClips, FocusLost, FocusGained, FocusGainedRestoreFails, GameReleases, WindowDestroyed };
    struct Row {
        Clip before;
        Event event;
        Clip after;
        // What the desktop's clip is afterwards (nothing: free), starting
        // from a clip to kOtherRect.
        std::optional<Box> clipAfter;
        int realCalls; // real ClipCursor calls the event makes
    };
    // Kept distinct from the game rectangle so that any real call the event makes shows as a
    // change of the desktop clip.
    constexpr RECT kOtherRect{5, 6, 7, 8};
    const Box kOtherBox{5, 6, 7, 8};
    const Row rows[] = {
        {{false, true, true}, Event::GameClips, {true, false, false}, kGameBox, 1},
        {{true, true, false}, Event::GameClips, {true, false, false}, kGameBox, 1},
        {{true, false, false}, Event::FocusLost, {true, true, true}, std::nullopt, 1},
        {{false, false, false}, Event::FocusLost, {false, false, true}, std::nullopt, 1},
        {{true, true, true}, Event::FocusLost, {true, true, true}, kOtherBox, 0},
        {{false, false, true}, Event::FocusLost, {false, false, true}, kOtherBox, 0},
        {{true, true, true}, Event::FocusGained, {true, false, false}, kGameBox, 1},
        {{true, true, false}, Event::FocusGained, {true, false, false}, kGameBox, 1},
        {{true, true, true}, Event::FocusGainedRestoreFails, {true, true, true}, kOtherBox, 1},
        {{true, false, true}, Event::FocusGained, {true, false, false}, kOtherBox, 0},
        {{false, true, true}, Event::FocusGained, {false, true, false}, kOtherBox, 0},
        {{false, false, true}, Event::FocusGained, {false, false, false}, kOtherBox, 0},
        {{true, true, true}, Event::GameReleases, {true, true, true}, std::nullopt, 1},
        {{true, false, false}, Event::GameReleases, {false, false, false}, std::nullopt, 1},
        {{false, true, true}, Event::GameReleases, {false, false, false}, std::nullopt, 1},
        {{true, true, false}, Event::GameReleases, {false, false, false}, std::nullopt, 1},
        {{true, true, true}, Event::WindowDestroyed, {false, false, true}, kOtherBox, 0},
        {{true, false, false}, Event::WindowDestroyed, {false, false, false}, kOtherBox, 0},
    };
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(index++);
        Start(Switches().Clip(true));
        // Called directly, not through the game's entry; SetState on the next line overwrites
        // whatever state this might have set.
        ASSERT_TRUE(ClipCursor(&kOtherRect));
        SetState(row.before, kGameRect);
        // The count starts after the setup call, so only calls made by the event itself are
        // compared with realCalls.
        const std::size_t callsBefore = standin::ClipCursorCalls().size();
        switch (row.event) {
        case Event::GameClips:
            EXPECT_TRUE(GameClipCursor()(&kGameRect));
            break;
        case Event::FocusLost:
            standin::DeliverMessage(window, WM_KILLFOCUS, 0, 0);
            break;
        case Event::FocusGainedRestoreFails:
            // Makes the restore's one real call fail with error 5. That row then shows the call
            // was made, yet the desktop keeps kOtherBox and the state stays pending.
            standin::FailNextClipCursor(1, kAccessDenied);
            [[fallthrough]];
        case Event::FocusGained:
            standin::DeliverMessage(window, WM_SETFOCUS, 0, 0);
            break;
        case Event::GameReleases:
            EXPECT_TRUE(GameClipCursor()(nullptr));
            break;
        case Event::WindowDestroyed:
            // Per its rows, destruction drops captured and pending without any real call and keeps
            // released as it was.
            standin::DeliverMessage(window, WM_NCDESTROY, 0, 0);
            break;
        }
        EXPECT_EQ(CurrentState(), row.after);
        EXPECT_EQ(DesktopClip(), row.clipAfter);
        EXPECT_EQ(standin::ClipCursorCalls().size() - callsBefore, static_cast<std::size_t>(row.realCalls));
    }
}

TEST_F(CursorClipTest, WhichMessagesCountAsFocusLostOrGained)
{
    enum class Meaning { Lost, Gained, Ignored };
    struct Case {
        UINT message;
        WPARAM wParam;
        Meaning meaning;
    };
    // WM_KILLFOCUS counts as a loss whatever its wParam. WM_ACTIVATEAPP counts only for wParam 0
    // or 1, so 2 and 0xFFFFFFFF are ignored, as is WM_INPUT.
    const Case cases[] = {
        {WM_KILLFOCUS, 0, Meaning::Lost},        {WM_KILLFOCUS, 0x1234, Meaning::Lost},
        {WM_ACTIVATEAPP, 0, Meaning::Lost},      {WM_SETFOCUS, 0, Meaning::Gained},
        {WM_ACTIVATEAPP, 1, Meaning::Gained},    {WM_ACTIVATEAPP, 2, Meaning::Ignored},
        {WM_ACTIVATEAPP, 0xFFFFFFFF, Meaning::Ignored}, {WM_INPUT, 0, Meaning::Ignored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.message) + "/" + std::to_string(c.wParam));
        Start(Switches().Clip(true));
        ASSERT_TRUE(GameClipCursor()(&kGameRect));
        // Gains and ignored messages start from {true,true,true} with a free cursor. An ignored
        // message must then leave exactly that.
        if (c.meaning != Meaning::Lost)
            Deactivate(); // so a gain has something to put back
        standin::DeliverMessage(window, c.message, c.wParam, 0);
        switch (c.meaning) {
        case Meaning::Lost:
            EXPECT_EQ(DesktopClip(), std::nullopt);
            EXPECT_EQ(CurrentState(), (Clip{true, true, true}));
            break;
        case Meaning::Gained:
            EXPECT_EQ(DesktopClip(), kGameBox);
            EXPECT_EQ(CurrentState(), (Clip{true, false, false}));
            break;
        case Meaning::Ignored:
            EXPECT_EQ(DesktopClip(), std::nullopt);
            EXPECT_EQ(CurrentState(), (Clip{true, true, true}));
            break;
        }
        // Whatever its meaning, the message still reaches the game's own procedure behind the
        // subclass.
        EXPECT_EQ(procedureLogs[0].lastMessage.load(), c.message);
    }
}

TEST_F(CursorClipTest, DeactivationReleasesAndActivationRestoresOnce)
{
    ASSERT_TRUE(GameClipCursor()(&kGameRect));
    Deactivate();
    EXPECT_EQ(DesktopClip(), std::nullopt);
    Activate();
    EXPECT_EQ(DesktopClip(), kGameBox);
    // A second activation and a WM_SETFOCUS find nothing pending, so they make no call. The last
    // call recorded is still the restore to the game box.
    const std::size_t calls = standin::ClipCursorCalls().size();
    Activate();
    standin::DeliverMessage(window, WM_SETFOCUS, 0, 0);
    EXPECT_EQ(standin::ClipCursorCalls().size(), calls);
    EXPECT_EQ(BoxOf(standin::ClipCursorCalls()[calls - 1].rectangle), kGameBox);
}

TEST_F(CursorClipTest, AClipTheGameGaveUpIsNotRestored)
{
    // Once the game releases, state is idle and nothing is pending. The deactivation still makes a
    // release call, and activation restores nothing, so the last call is that release.
    ASSERT_TRUE(GameClipCursor()(&kGameRect));
    ASSERT_TRUE(GameClipCursor()(nullptr));
    EXPECT_EQ(CurrentState(), (Clip{false, false, false}));
    Deactivate();
    Activate();
    EXPECT_EQ(DesktopClip(), std::nullopt);
    for (const standin::ClipCursorCall& call : standin::ClipCursorCalls())
        EXPECT_TRUE(!call.rectangle || BoxOf(call.rectangle) == kGameBox);
    EXPECT_EQ(BoxOf(standin::ClipCursorCalls().back().rectangle), std::nullopt);
}

TEST_F(CursorClipTest, AGameReleaseWhileDeactivatedKeepsTheRestorePending)
{
    ASSERT_TRUE(GameClipCursor()(&kGameRect));
    Deactivate();
    // The game's release is passed on, but the state stays {true,true,true}, so activation still
    // puts the game's rectangle back.
    ASSERT_TRUE(GameClipCursor()(nullptr));
    EXPECT_EQ(CurrentState(), (Clip{true, true, true}));
    Activate();
    EXPECT_EQ(DesktopClip(), kGameBox);
}

TEST_F(CursorClipTest, KillFocusThenDeactivationReleasesOnce)
{
    ASSERT_TRUE(GameClipCursor()(&kGameRect));
    const std::size_t calls = standin::ClipCursorCalls().size();
    standin::DeliverMessage(window, WM_KILLFOCUS, 0, 0);
    Deactivate();
    // The second loss finds released already set and makes no further call.
    EXPECT_EQ(standin::ClipCursorCalls().size(), calls + 1);
}

TEST_F(CursorClipTest, ActivationMessagesInEitherOrderReleaseAndRestoreOnce)
{
    struct Message {
        UINT message;
        WPARAM wParam;
    };
    using Pair = std::array<Message, 2>;
    const Pair losses[] = {Pair{{{WM_KILLFOCUS, 0}, {WM_ACTIVATEAPP, 0}}},
                           Pair{{{WM_ACTIVATEAPP, 0}, {WM_KILLFOCUS, 0}}}};
    const Pair gains[] = {Pair{{{WM_ACTIVATEAPP, 1}, {WM_SETFOCUS, 0}}},
                          Pair{{{WM_SETFOCUS, 0}, {WM_ACTIVATEAPP, 1}}}};
    for (const Pair& loss : losses) {
        for (const Pair& gain : gains) {
            SCOPED_TRACE(std::to_string(loss[0].message) + " then " + std::to_string(gain[0].message));
            Start(Switches().Clip(true));
            ASSERT_TRUE(GameClipCursor()(&kGameRect));
            const std::size_t before = standin::ClipCursorCalls().size();
            for (const Message& m : loss)
                standin::DeliverMessage(window, m.message, m.wParam, 0);
            EXPECT_EQ(DesktopClip(), std::nullopt);
            for (const Message& m : gain)
                standin::DeliverMessage(window, m.message, m.wParam, 0);
            EXPECT_EQ(DesktopClip(), kGameBox);
            const std::vector<standin::ClipCursorCall> calls = standin::ClipCursorCalls();
            // Whatever the order, exactly two calls: one release, then one restore to the game
            // box.
            ASSERT_EQ(calls.size(), before + 2);
            EXPECT_EQ(BoxOf(calls[before].rectangle), std::nullopt);
            EXPECT_EQ(BoxOf(calls[before + 1].rectangle), kGameBox);
        }
    }
}

// The game lets its clip go in its own deactivation handling, which runs
// before Freshcoat's.
void GameReleasesOnDeactivate(HWND, UINT message, WPARAM wParam)
{
    // Installed as procedureLogs[0].onMessage, so it runs inside the game's procedure for the
    // message being delivered.
    if (message == WM_ACTIVATEAPP && wParam == 0)
        GameClipCursor()(nullptr);
}

TEST_F(CursorClipTest, TheGamesOwnHandlingRunsFirst)
{
    ASSERT_TRUE(GameClipCursor()(&kGameRect));
    procedureLogs[0].onMessage = &GameReleasesOnDeactivate;
    Deactivate();
    // The game's release cleared captured before Freshcoat's deactivation handling ran. That
    // handling then only marked released, so activation has nothing to restore.
    EXPECT_EQ(CurrentState(), (Clip{false, false, true}));
    Activate();
    EXPECT_EQ(DesktopClip(), std::nullopt);
    EXPECT_EQ(CurrentState(), (Clip{false, false, false}));
}

TEST_F(CursorClipTest, AFailedRestoreStaysPendingForTheNextActivation)
{
    // Run with logging on and off. The failure line is expected only with logging on, but state
    // and retry behave the same both times.
    for (bool log : {true, false}) {
        SCOPED_TRACE(log);
        Start(Switches().Log(log).Clip(true));
        ASSERT_TRUE(GameClipCursor()(&kGameRect));
        Deactivate();
        // Cleared so only lines from the failing restore are compared.
        standin::ClearMessageLines();
        standin::FailNextClipCursor(1, kAccessDenied);
        Activate();
        EXPECT_EQ(DesktopClip(), std::nullopt);
        EXPECT_EQ(CurrentState(), (Clip{true, true, true}));
        EXPECT_EQ(ClipLines(), log ? std::vector<std::string>{"ClipCursor(restore) failed, gle=5"}
                                   : std::vector<std::string>{});
        // The restore stayed pending after the failure, so this activation retries and succeeds.
        Activate();
        EXPECT_EQ(DesktopClip(), kGameBox);
        EXPECT_EQ(CurrentState(), (Clip{true, false, false}));
    }
}

TEST_F(CursorClipTest, TheGamesCallsAnswerAsTheRealOnesAndFailuresChangeNothing)
{
    // A failed clip: the real result and last error, no state.
    standin::FailNextClipCursor(1, kAccessDenied);
    SetLastError(0);
    // The hook returns the real call's FALSE and leaves its last error (5). It captures nothing.
    EXPECT_FALSE(GameClipCursor()(&kGameRect));
    EXPECT_EQ(GetLastError(), kAccessDenied);
    EXPECT_EQ(CurrentState(), (Clip{false, false, false}));

    // A success keeps the real call's last error too.
    SetLastError(1234);
    EXPECT_TRUE(GameClipCursor()(&kGameRect));
    // On success the hook does not touch the last error, so the 1234 set before the call survives.
    EXPECT_EQ(GetLastError(), 1234u);

    // Without a previous pointer: FALSE, ERROR_PROC_NOT_FOUND, nothing called.
    previousClipCursor = nullptr;
    const std::size_t calls = standin::ClipCursorCalls().size();
    // Called directly because the game's entry still points here. With no previous pointer it
    // fails with ERROR_PROC_NOT_FOUND.
    EXPECT_FALSE(ClipCursorHook(&kGameRect));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // Even though the success above captured a clip, this deactivation makes no real call.
    Deactivate();
    EXPECT_EQ(standin::ClipCursorCalls().size(), calls);
}

TEST_F(CursorClipTest, LinesAndTheirGates)
{
    struct Case {
        bool log;
        RECT rectangle;
        std::vector<std::string> lines;
    };
    // The captured line appears only with logging on; the release line appears in both modes.
    // Negative coordinates are printed as they are.
    const Case cases[] = {
        {true, {0, 0, 1920, 1080}, {"Captured game cursor clip rect: (0,0)-(1920,1080)", "Game released cursor clip"}},
        {true, {-1920, -8, 0, 1072}, {"Captured game cursor clip rect: (-1920,-8)-(0,1072)", "Game released cursor clip"}},
        {false, {0, 0, 1920, 1080}, {"Game released cursor clip"}},
    };
    for (const Case& c : cases) {
        // The first expected line labels the case in failure output.
        SCOPED_TRACE(c.lines.front());
        Start(Switches().Log(c.log).Clip(true));
        ASSERT_TRUE(GameClipCursor()(&c.rectangle));
        ASSERT_TRUE(GameClipCursor()(nullptr));
        EXPECT_EQ(ClipLines(), c.lines);
    }
}

// With the switch off, the game's clip passes through untouched. No state is captured,
// deactivation leaves the clip in force, and no lines are written.
TEST_F(CursorClipTest, ClipSwitchOffOnlyPassesCallsOn)
{
    Start(Switches().Clip(false));
    ASSERT_TRUE(GameClipCursor()(&kGameRect));
    EXPECT_EQ(CurrentState(), (Clip{false, false, false}));
    Deactivate();
    EXPECT_EQ(DesktopClip(), kGameBox);
    EXPECT_TRUE(ClipLines().empty());
}

TEST_F(CursorClipTest, WithoutASubclassedWindowClipsAreCapturedButFocusIsNotHandled)
{
    Start(Switches().RawInput(false).Clip(true));
    const HWND plain = standin::CreateTestWindow(&GameProcedure<1>);
    // With raw input off, the window is not subclassed, so focus messages never reach the clip
    // handling.
    EXPECT_FALSE(InstallWindowHook(plain));
    ASSERT_TRUE(GameClipCursor()(&kGameRect));
    EXPECT_EQ(CurrentState(), (Clip{true, false, false}));
    standin::DeliverMessage(plain, WM_ACTIVATEAPP, 0, 0);
    EXPECT_EQ(DesktopClip(), kGameBox);
    // Nor for any window but the subclassed one.
    HandleFocusMessage(plain, WM_KILLFOCUS, 0);
    EXPECT_EQ(DesktopClip(), kGameBox);
}

// Another program subclassed the first game window on top of Freshcoat, so
// it stays listed after the game moved on to a second window.
LRESULT CALLBACK OtherProgramsProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Forwards straight to Freshcoat's procedure. Messages to the first window thus still reach it
    // after this procedure replaces it.
    return CallWindowProcW(&RawInputWindowProcedure, window, message, wParam, lParam);
}

TEST_F(CursorClipTest, OnlyTheCurrentWindowsFocusAndDestructionTouchTheClip)
{
    SetWindowLongW(window, GWL_WNDPROC,
                   static_cast<LONG>(reinterpret_cast<std::uintptr_t>(&OtherProgramsProcedure)));
    const HWND current = standin::CreateTestWindow(&GameProcedure<1>);
    ASSERT_TRUE(InstallWindowHook(current));
    // The first window stays listed with its replaced procedure even though a second window now
    // holds the hook.
    ASSERT_NE(ReplacedWindowProcedure(window), nullptr);
    ASSERT_TRUE(GameClipCursor()(&kGameRect));

    // Focus loss and destruction of the older window reach the game's procedure but leave the clip
    // and the state alone.
    for (UINT message : {static_cast<UINT>(WM_KILLFOCUS), static_cast<UINT>(WM_NCDESTROY)}) {
        standin::DeliverMessage(window, message, 0, 0);
        EXPECT_EQ(procedureLogs[0].lastMessage.load(), message);
        EXPECT_EQ(DesktopClip(), kGameBox);
        EXPECT_EQ(CurrentState(), (Clip{true, false, false}));
    }
    standin::DeliverMessage(current, WM_KILLFOCUS, 0, 0);
    EXPECT_EQ(DesktopClip(), std::nullopt);
    standin::DeliverMessage(current, WM_SETFOCUS, 0, 0);
    EXPECT_EQ(DesktopClip(), kGameBox);
}

TEST_F(CursorClipTest, ReleaseStormsAndFocusFlappingEndConsistent)
{
    ASSERT_TRUE(GameClipCursor()(&kGameRect));
    // Each cycle must end with the game box restored. The extra WM_KILLFOCUS on every third cycle
    // arrives already released, so it adds nothing.
    for (int i = 0; i < 500; ++i) {
        Deactivate();
        EXPECT_EQ(DesktopClip(), std::nullopt);
        if (i % 3 == 0)
            standin::DeliverMessage(window, WM_KILLFOCUS, 0, 0);
        Activate();
        ASSERT_EQ(DesktopClip(), kGameBox) << i;
    }
    // Repeated releases must all succeed and leave the state idle, so the last cycle restores
    // nothing.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(GameClipCursor()(nullptr));
    EXPECT_EQ(CurrentState(), (Clip{false, false, false}));
    Deactivate();
    Activate();
    EXPECT_EQ(DesktopClip(), std::nullopt);
}

} // namespace
