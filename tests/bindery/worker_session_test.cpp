// A player's session at the controls menu, played against the real worker
// thread in simulated time: the worker is paced, so it runs exactly one
// Sleep at a time and the test changes keys, pages and the clock between
// its passes.

#include "tests/bindery/failing_allocations.h"
#include "tests/bindery/front_end_world.h"
#include "tests/bindery/paced_worker.h"
#include "testbed/win/thread_pacing_control.h"

#include <vector>

namespace {

using bindery_test::Entry;
using Sleeps = std::vector<DWORD>;

const Sleeps kIdle{50};
const Sleeps kActed{150, 50};
const Sleeps kWaitingForRelease{30};

class Session : public bindery_test::FrontEndWorld {
protected:
    void StartWorker()
    {
        standin::PaceNewThreads(true);
        HANDLE thread = CreateThread(nullptr, 0, BindingWorker, nullptr, 0, &worker_);
        standin::PaceNewThreads(false);
        ASSERT_NE(thread, nullptr);
        CloseHandle(thread);
        DWORD slept = 0;
        ASSERT_TRUE(standin::WaitUntilParked(worker_, &slept));
        EXPECT_EQ(slept, 200u) << "waiting for the start page";
    }

    Sleeps Pass() { return bindery_test::WorkerPass(worker_); }
    // The same, with the pass starting at exactly `tick`.
    Sleeps PassAt(DWORD tick)
    {
        const DWORD now = GetTickCount();
        EXPECT_LE(now, tick) << "the clock cannot go back";
        if (now < tick)
            standin::AdvanceClockMicroseconds(std::uint64_t(tick - now) * 1000);
        return Pass();
    }

    // Worker started, the game at its start page, the pages built.
    void ReachRunning(const std::string& savedFile = "")
    {
        if (!savedFile.empty())
            dir_.Write("Bindery.ini", savedFile);
        StartWorker();
        ASSERT_TRUE(standin_game::ShowPage("start"));
        EXPECT_EQ(Pass(), Sleeps{200});
        ASSERT_TRUE(initialized);
    }

    // From "controls", the player picks the link to a custom page with Enter
    // (and keeps holding it); the game opens the page. Returns the time of
    // the pass that sees the page first.
    DWORD EnterPage(const std::string& link)
    {
        EXPECT_TRUE(standin_game::ShowPage("controls"));
        EXPECT_TRUE(standin_game::Highlight(link));
        standin::PressKey(VK_RETURN);
        EXPECT_TRUE(standin_game::FollowHighlightedLink());
        EXPECT_EQ(standin_game::ActivePageName(), link);
        const DWORD entered = GetTickCount();
        EXPECT_EQ(Pass(), kIdle);
        return entered;
    }

    static std::int32_t Shown(void* entry) { return standin_game::ViewEntry(entry).code; }
    static void Spoil(void* entry, std::int32_t code)
    {
        *reinterpret_cast<std::int32_t*>(static_cast<std::uint8_t*>(entry) + 0x80) = code;
    }

    DWORD worker_ = 0;
};

TEST_F(Session, FileIsCreatedOnceAtTheFirstStartPage)
{
    StartWorker();
    for (int i = 0; i < 3; ++i) {
        const DWORD before = GetTickCount();
        EXPECT_EQ(Pass(), Sleeps{200});
        EXPECT_EQ(GetTickCount() - before, 200u);
    }
    EXPECT_FALSE(IniExists());
    EXPECT_FALSE(initialized);

    ASSERT_TRUE(standin_game::ShowPage("start"));
    EXPECT_EQ(Pass(), Sleeps{200});
    ASSERT_TRUE(IniExists());
    const std::size_t pages = standin_game::RegisteredPages().size();

    std::filesystem::remove(IniPath());
    ASSERT_TRUE(standin_game::ShowPage("controls"));
    EXPECT_EQ(Pass(), kIdle);
    ASSERT_TRUE(standin_game::ShowPage("start"));
    EXPECT_EQ(Pass(), kIdle);
    EXPECT_EQ(Pass(), kIdle);
    EXPECT_FALSE(IniExists()) << "the start-up step runs once";
    EXPECT_EQ(standin_game::RegisteredPages().size(), pages) << "pages are built once";
}

TEST_F(Session, PlayerRebindsAKeyOnTheMovementPage)
{
    ReachRunning("48=G\r\n");   // a torch key, so its polling shows
    EXPECT_EQ(standin_game::BindingCode(48), 34);

    // In the game: the torch key is polled once every pass.
    const std::uint64_t polls = standin::KeyQueryCount('G');
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Pass(), kIdle);
    ASSERT_TRUE(standin_game::ShowPage("controls"));
    EXPECT_EQ(Pass(), kIdle);
    EXPECT_EQ(standin::KeyQueryCount('G'), polls + 4);

    // The player opens the movement page with Enter and keeps it down.
    void* forward = Entry(movementPage, "17");
    Spoil(forward, 99);
    const DWORD entered = EnterPage("mymovementkeys");
    EXPECT_EQ(Shown(forward), 17) << "refreshed when the page became visible";
    EXPECT_EQ(graceUntil, entered + 250);
    EXPECT_EQ(lastActionTime, entered);
    EXPECT_TRUE(enterBlocked);
    EXPECT_EQ(standin::KeyQueryCount('G'), polls + 4) << "no torch poll on a custom page";

    // Enter still held; the highlight moves to MOVE FORWARD; then Enter goes up.
    ASSERT_TRUE(standin_game::Highlight("17"));
    EXPECT_EQ(Pass(), kIdle);
    standin::ReleaseKey(VK_RETURN);
    EXPECT_EQ(Pass(), kIdle);
    EXPECT_FALSE(enterBlocked);

    // Pressed again exactly 300 ms after entering: too early, and the press
    // is spent.
    standin::PressKey(VK_RETURN);
    EXPECT_EQ(PassAt(entered + 300), kIdle);
    EXPECT_FALSE(capturePending);
    EXPECT_EQ(Pass(), kIdle) << "holding Enter is no new press";
    standin::ReleaseKey(VK_RETURN);
    EXPECT_EQ(Pass(), kIdle);
    standin::PressKey(VK_RETURN);
    const DWORD selected = GetTickCount();
    EXPECT_EQ(Pass(), kActed);
    EXPECT_TRUE(capturePending);
    EXPECT_EQ(Shown(forward), -1);
    EXPECT_EQ(standin_game::EntryKeyText(forward), u"PRESS A KEY");
    EXPECT_EQ(lastActionTime, selected);

    // Enter is still down: the capture waits, and a key held now is not taken.
    standin::PressKey('F');
    EXPECT_EQ(Pass(), kWaitingForRelease);
    // Long past the re-apply interval the table keeps what the player has,
    // and the entry keeps "PRESS A KEY".
    standin_game::SetBindingCode(17, 48);
    EXPECT_EQ(PassAt(lastReapply + 5000), kWaitingForRelease);
    EXPECT_EQ(standin_game::BindingCode(17), 48);
    EXPECT_EQ(Shown(forward), -1);

    // Enter goes up with F still down: F is captured in that pass.
    standin::ReleaseKey(VK_RETURN);
    EXPECT_EQ(Pass(), kActed);
    EXPECT_FALSE(capturePending);
    EXPECT_EQ(standin_game::BindingCode(17), 33);
    EXPECT_EQ(standin_game::EntryKeyText(forward), u"F") << "through the patched call at 0x5602B3";
    EXPECT_EQ(IniLine(17), "17=F ; MOVE_FORWARD");
    standin::ReleaseKey('F');

    // With the capture done the periodic re-apply resumes at once (its
    // interval ran out long ago), then strictly more than 1000 ms apart.
    standin_game::SetBindingCode(17, 48);
    const DWORD resumed = GetTickCount();
    EXPECT_EQ(Pass(), kIdle);
    EXPECT_EQ(standin_game::BindingCode(17), 33);
    EXPECT_EQ(lastReapply, resumed);
    standin_game::SetBindingCode(17, 48);
    EXPECT_EQ(PassAt(resumed + 1000), kIdle);
    EXPECT_EQ(standin_game::BindingCode(17), 48);
    EXPECT_EQ(Pass(), kIdle);   // at resumed + 1050
    EXPECT_EQ(standin_game::BindingCode(17), 33);
    EXPECT_EQ(lastReapply, resumed + 1050);

    // Staying on the page does not refresh it.
    void* back = Entry(movementPage, "18");
    Spoil(back, 99);
    EXPECT_EQ(Pass(), kIdle);
    EXPECT_EQ(Shown(back), 99);

    // Leaving and coming back does.
    const std::uint64_t pollsBeforeLeaving = standin::KeyQueryCount('G');
    ASSERT_TRUE(standin_game::GoBack());
    EXPECT_EQ(Pass(), kIdle);
    EXPECT_EQ(standin::KeyQueryCount('G'), pollsBeforeLeaving + 1) << "polled again off the custom pages";
    standin::ReleaseKey(VK_RETURN);
    EnterPage("mymovementkeys");
    EXPECT_EQ(Shown(back), 31);
    EXPECT_EQ(Shown(forward), 33);
}

TEST_F(Session, APageThatAppearsShowsTheSavedBindingsNotWhatTheGameChangedMeanwhile)
{
    ReachRunning("17=F\r\n");
    EXPECT_EQ(Pass(), kIdle);
    EXPECT_EQ(standin_game::BindingCode(17), 33);
    // The game puts its own W back; the periodic re-apply is not due before
    // the player opens the page.
    standin_game::SetBindingCode(17, 17);
    ASSERT_LE(GetTickCount() - lastReapply, 1000u);
    EnterPage("mymovementkeys");
    EXPECT_EQ(standin_game::BindingCode(17), 33) << "applied before the entries are refreshed";
    EXPECT_EQ(Shown(Entry(movementPage, "17")), 33);
    EXPECT_EQ(standin_game::EntryKeyText(Entry(movementPage, "17")), u"F");
}

// Memory runs out in the middle of a pass (while the file text of a capture
// is built): the worker goes on, and the next capture is saved.
TEST_F(Session, RunningOutOfMemoryInAPassIsSurvived)
{
    ReachRunning();
    const DWORD entered = EnterPage("myactionkeys");
    ASSERT_TRUE(standin_game::Highlight("3"));
    standin::ReleaseKey(VK_RETURN);
    EXPECT_EQ(Pass(), kIdle);
    standin::PressKey(VK_RETURN);
    const DWORD selected = entered + 400;
    EXPECT_EQ(PassAt(selected), kActed);
    standin::ReleaseKey(VK_RETURN);
    standin::PressKey('F');
    const std::string before = ReadIni();

    bindery_test::FailAllocation(0, worker_);
    EXPECT_EQ(PassAt(selected + 250), kIdle) << "the pass's work ends at the failure, with the usual pause";
    EXPECT_TRUE(bindery_test::StopFailingAllocations());
    EXPECT_FALSE(capturePending);
    EXPECT_EQ(standin_game::BindingCode(3), 33) << "done before the save";
    EXPECT_EQ(ReadIni(), before) << "the save did not happen";
    EXPECT_FALSE(std::filesystem::exists(IniPath() + ".tmp"));
    standin::ReleaseKey('F');

    // The worker lives on: the next selection and capture work and save.
    standin::PressKey(VK_RETURN);
    const DWORD again = GetTickCount() + 400;
    EXPECT_EQ(PassAt(again), kActed);
    EXPECT_TRUE(capturePending);
    standin::ReleaseKey(VK_RETURN);
    standin::PressKey('G');
    EXPECT_EQ(PassAt(again + 250), kActed);
    EXPECT_EQ(standin_game::BindingCode(3), 34);
    EXPECT_EQ(IniLine(3), "3=G ; RELOAD");
}

TEST_F(Session, NoFrontEndWhileRunning)
{
    ReachRunning("48=G\r\n");
    standin_game::SetFrontEndAbsent(true);
    const std::uint64_t polls = standin::KeyQueryCount('G');
    standin_game::ClearPageQueries();
    EXPECT_EQ(Pass(), kIdle);
    EXPECT_EQ(Pass(), kIdle);
    EXPECT_TRUE(standin_game::PageQueries().empty());
    EXPECT_EQ(standin::KeyQueryCount('G'), polls + 2) << "no custom page visible: the torch key is polled";
    standin_game::SetFrontEndAbsent(false);
    EnterPage("mymovementkeys");
    EXPECT_EQ(lastPage, 1);
}

TEST_F(Session, EnterActionsAreMoreThan300MsApart)
{
    ReachRunning();
    standin_game::SetBindingCode(3, 30);   // reset puts it back: that shows an action
    DWORD entered = EnterPage("myactionkeys");
    ASSERT_TRUE(standin_game::Highlight("reset_button"));
    standin::ReleaseKey(VK_RETURN);
    EXPECT_EQ(Pass(), kIdle);
    standin::PressKey(VK_RETURN);
    EXPECT_EQ(PassAt(entered + 301), kActed);
    EXPECT_EQ(standin_game::BindingCode(3), 19);
    const DWORD first = entered + 301;

    // A second press 250 ms later is ignored; one more than 300 ms later acts.
    standin_game::SetBindingCode(3, 30);
    standin::ReleaseKey(VK_RETURN);
    EXPECT_EQ(Pass(), kIdle);                  // at first + 200
    standin::PressKey(VK_RETURN);
    EXPECT_EQ(Pass(), kIdle);                  // at first + 250
    standin::ReleaseKey(VK_RETURN);
    EXPECT_EQ(Pass(), kIdle);                  // at first + 300
    standin::PressKey(VK_RETURN);
    EXPECT_EQ(PassAt(first + 350), kActed);
    EXPECT_EQ(standin_game::BindingCode(3), 19);

    // Enter with nothing highlighted does nothing, yet counts for the spacing.
    const DWORD second = first + 350;
    standin_game::ClearHighlight();
    standin::ReleaseKey(VK_RETURN);
    EXPECT_EQ(PassAt(second + 400), kIdle);
    standin::PressKey(VK_RETURN);
    const DWORD blank = GetTickCount();
    EXPECT_EQ(Pass(), kActed);
    EXPECT_EQ(lastActionTime, blank);
    ASSERT_TRUE(standin_game::Highlight("reset_button"));
    standin_game::SetBindingCode(3, 30);
    standin::ReleaseKey(VK_RETURN);
    EXPECT_EQ(Pass(), kIdle);
    standin::PressKey(VK_RETURN);
    EXPECT_EQ(PassAt(blank + 300), kIdle);
    EXPECT_EQ(standin_game::BindingCode(3), 30);
}

TEST_F(Session, CaptureScansKeysOnlyMoreThan200MsAfterTheSelection)
{
    ReachRunning();
    const DWORD entered = EnterPage("myactionkeys");
    ASSERT_TRUE(standin_game::Highlight("9"));
    standin::ReleaseKey(VK_RETURN);
    EXPECT_EQ(Pass(), kIdle);
    standin::PressKey(VK_RETURN);
    const DWORD selected = entered + 400;
    EXPECT_EQ(PassAt(selected), kActed);
    ASSERT_TRUE(capturePending);

    // Enter released and the left mouse button down, exactly 200 ms after
    // the selection: no scan yet.
    standin::ReleaseKey(VK_RETURN);
    standin::PressKey(VK_LBUTTON);
    ASSERT_EQ(GetTickCount(), selected + 200);
    EXPECT_EQ(Pass(), kIdle);
    EXPECT_EQ(standin::KeyQueryCount(VK_LBUTTON), 0u);
    EXPECT_TRUE(capturePending);

    EXPECT_EQ(Pass(), kActed);   // at selected + 250
    EXPECT_FALSE(capturePending);
    void* fire = Entry(actionPage, "9");
    EXPECT_EQ(Shown(fire), 222);
    EXPECT_EQ(standin_game::EntryKeyText(fire), u"MOUSE LEFT");
    EXPECT_EQ(static_cast<std::uint8_t>(standin_game::BindingCode(9)), 0xDE);
    EXPECT_EQ(IniLine(9), "9=MOUSE_LEFT ; PUNCH_ATTACK");
    EXPECT_EQ(lastActionTime, selected + 250);
}

TEST_F(Session, CaptureWaitingOffThePageStopsTheTorchPollAndTheReapply)
{
    ReachRunning("48=G\r\n");
    const DWORD entered = EnterPage("myactionkeys");
    ASSERT_TRUE(standin_game::Highlight("3"));
    standin::ReleaseKey(VK_RETURN);
    EXPECT_EQ(Pass(), kIdle);
    standin::PressKey(VK_RETURN);
    EXPECT_EQ(PassAt(entered + 400), kActed);
    ASSERT_TRUE(capturePending);

    // The player leaves the page with the entry still waiting.
    standin::ReleaseKey(VK_RETURN);
    ASSERT_TRUE(standin_game::GoBack());
    standin_game::SetBindingCode(3, 0);
    const std::uint64_t polls = standin::KeyQueryCount('G');
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(Pass(), kIdle);
    EXPECT_EQ(standin::KeyQueryCount('G'), polls) << "no torch poll while a capture waits";
    EXPECT_EQ(standin_game::BindingCode(3), 0) << "no re-apply while a capture waits";
    EXPECT_TRUE(capturePending);
}

} // namespace
