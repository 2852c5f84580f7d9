// The game reaches its start page, where Bindery builds its pages and
// writes Bindery.ini; then the player opens Bindery's movement page from
// the controls menu and rebinds MOVE FORWARD to another key.
#include "testbed/demo/demo_script.h"
#include "testbed/game/front_end.h"
#include "testbed/win/keyboard_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/thread_pacing_control.h"

#include <algorithm>
#include <fstream>
#include <string>

namespace demo {
namespace {

// MOVE FORWARD's action index, the name of its entry on Bindery's page.
constexpr int kReboundAction = 17;
constexpr char kReboundEntry[] = "17";
constexpr char kBinderyPage[] = "mymovementkeys";
// The key the player presses for it.
constexpr int kNewKey = 'I';
// How long the player looks at the page before pressing Enter on the entry.
constexpr std::uint64_t kLookAtPageUs = 400 * 1000;

// A worker pass that acted pauses this long, then once more.
constexpr DWORD kActedPauseMs = 150;

// Lets the parked worker run one pass, both pauses of one that acted.
void WorkerPass(DWORD worker)
{
    DWORD slept = 0;
    if (standin::Step(worker, &slept) && slept == kActedPauseMs)
        standin::Step(worker, &slept);
}

std::vector<std::string> PageNames()
{
    std::vector<std::string> names;
    for (const void* page : standin_game::RegisteredPages())
        names.push_back(standin_game::PageName(page));
    return names;
}

// The line of Bindery.ini for an action ("17=W ; MOVE_FORWARD"), "" when none.
std::string BindingLine(const std::string& path, const std::string& entry)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind(entry + "=", 0) == 0)
            return line;
    }
    return "";
}

// The action's name as the file's comment gives it.
std::string ActionName(const std::string& line, const std::string& fallback)
{
    const std::size_t comment = line.find("; ");
    return comment == std::string::npos ? fallback : line.substr(comment + 2);
}

} // namespace

void RebindKeyInControlsMenu(Session& session)
{
    Outcome& outcome = session.OutcomeOf(kBindery);
    const DWORD worker = session.binderyWorker;
    const std::vector<std::string> before = PageNames();
    if (!standin_game::ShowPage("start")) {
        outcome.Missed("the game has no start page");
        return;
    }
    if (worker == 0)
        return;
    WorkerPass(worker);

    std::string built;
    for (const std::string& name : PageNames())
        if (std::find(before.begin(), before.end(), name) == before.end())
            built += (built.empty() ? "" : ", ") + name;
    outcome.Did(!built.empty(), "pages built at the start page (" + built + ")", "no pages built at the start page");
    const std::string ini = session.File("Bindery.ini");
    const std::string lineBefore = BindingLine(ini, kReboundEntry);

    // Options, controls: Enter on Bindery's page opens it.
    if (!standin_game::ShowPage("controls") || !standin_game::Highlight(kBinderyPage)) {
        outcome.Missed("the controls menu has no link to Bindery's page");
        return;
    }
    standin::PressKey(VK_RETURN);
    standin_game::FollowHighlightedLink();
    WorkerPass(worker);
    const void* entry = standin_game::EntryNamed(standin_game::FindPage(kBinderyPage), kReboundEntry);
    if (standin_game::ActivePageName() != kBinderyPage || entry == nullptr) {
        outcome.Missed("Bindery's page did not open with its MOVE FORWARD entry");
        standin::ReleaseKey(VK_RETURN);
        return;
    }
    const std::string keyBefore = standin::Narrow(standin_game::EntryKeyText(entry));
    const std::int8_t codeBefore = standin_game::BindingCode(kReboundAction);

    // Highlight the entry, Enter again, then the new key.
    standin_game::Highlight(kReboundEntry);
    standin::ReleaseKey(VK_RETURN);
    WorkerPass(worker);
    standin::AdvanceClockMicroseconds(kLookAtPageUs);
    standin::PressKey(VK_RETURN);
    WorkerPass(worker);
    const std::string waiting = standin::Narrow(standin_game::EntryKeyText(entry));
    standin::ReleaseKey(VK_RETURN);
    standin::PressKey(kNewKey);
    WorkerPass(worker);
    WorkerPass(worker);
    standin::ReleaseKey(kNewKey);

    const std::string keyAfter = standin::Narrow(standin_game::EntryKeyText(entry));
    const std::int8_t codeAfter = standin_game::BindingCode(kReboundAction);
    const std::string menuShows = standin::Narrow(standin_game::MenuKeyText(codeAfter));
    const std::string lineAfter = BindingLine(ini, kReboundEntry);
    const std::string action = ActionName(lineAfter.empty() ? lineBefore : lineAfter, "MOVE FORWARD");
    outcome.Did(codeAfter != codeBefore && keyAfter != keyBefore && menuShows == keyAfter,
                action + " rebound " + keyBefore + " -> " + keyAfter + " (the entry asked \"" + waiting +
                    "\", the game's table holds code " + std::to_string(codeAfter) + ")",
                action + " not rebound (the entry shows " + keyAfter + ", the table holds " +
                    std::to_string(codeAfter) + ")");
    outcome.Did(!lineAfter.empty() && lineAfter != lineBefore && lineAfter.rfind(std::string(kReboundEntry) + "=" + keyAfter, 0) == 0,
                "Bindery.ini saved (" + lineAfter + ")", "Bindery.ini does not hold the new key (" + lineAfter + ")");
    standin_game::ShowNoPage();
}

} // namespace demo
