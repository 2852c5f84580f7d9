// Bindery's two controls pages: how they are built through the game's
// routines, how the game's "controls" page is pointed at them, and what
// Enter does on their entries.

#include "tests/bindery/front_end_world.h"

#include <cstring>
#include <vector>

namespace {

using bindery_test::Entry;
using standin_game::Colour;
using standin_game::FrontEndCall;
using standin_game::FrontEndCallKind;
using Kind = standin_game::FrontEndCallKind;

// One binding entry: the label passed to the game, the action index that is also the entry's name
// and binding-table index, and its screen position.
struct Row {
    const char* label;
    int action;
    float x;
    float y;
};

// The pages as the player is meant to see them.
const std::vector<Row> kMovementRows = {
    {"A_FWD_PC", 17, 0.1f, 0.25f},   {"A_BACK_PC", 18, 0.1f, 0.3f},    {"A_STRFL_PC", 19, 0.1f, 0.35f},
    {"A_STRFR_PC", 20, 0.1f, 0.4f},  {"A_PEEKL_PC", 21, 0.1f, 0.5f},   {"A_PEEKR_PC", 22, 0.1f, 0.55f},
    {"A_LKBK_PC", 2, 0.1f, 0.6f},    {"grapple", 12, 0.52f, 0.25f},    {"A_RUN_PC", 29, 0.52f, 0.3f},
    {"A_CRAWL_PC", 45, 0.52f, 0.35f}, {"crouch", 46, 0.52f, 0.4f},      {"A_SNEAK_PC", 28, 0.52f, 0.5f},
    {"A_WALLH_PC", 1, 0.52f, 0.55f}, {"A_CLIMB_PC", 11, 0.52f, 0.6f},
};
// Action 0 ("USE") is listed here, so code that treats index 0 as empty would lose this row.
const std::vector<Row> kActionRows = {
    {"fire/hard punch", 7, 0.1f, 0.25f}, {"A_RLOAD_PC", 3, 0.1f, 0.3f},   {"A_FIREW_PC", 9, 0.1f, 0.35f},
    {"A_EXECU_PC", 53, 0.1f, 0.4f},      {"USE", 0, 0.1f, 0.5f},          {"A_INV1_PC", 39, 0.1f, 0.55f},
    {"A_INV2_PC", 40, 0.1f, 0.6f},       {"A_INV3_PC", 41, 0.1f, 0.65f},  {"A_INV4_PC", 42, 0.1f, 0.7f},
    {"A_MENU_PC", 24, 0.52f, 0.25f},     {"A_PICUP_PC", 4, 0.52f, 0.3f},  {"A_DROP_PC", 5, 0.52f, 0.35f},
    {"A_BLOCK_PC", 14, 0.52f, 0.4f},     {"A_ZMIN_PC", 25, 0.52f, 0.5f},  {"A_ZMOUT_PC", 26, 0.52f, 0.55f},
    {"A_GUNAM_PC", 31, 0.52f, 0.6f},     {"A_TARGT_PC", 32, 0.52f, 0.65f}, {"A_FP_PC", 38, 0.52f, 0.7f},
    {"toggle torch", 48, 0.52f, 0.75f},
};

// The three colours, as the colour calls should pass them: heading text, normal entries, and
// entries bound to a mouse button.
constexpr Colour kHeading{150, 30, 0, 170};
constexpr Colour kNormal{200, 210, 175, 170};
constexpr Colour kMouse{108, 82, 75, 170};
// 52 characters, checked at the end of the build test.
const std::string kNotice = "Notice: Use arrow and enter keys to set new keybinds";

// Only the kind is set. The test compares other fields only for the kinds that carry them.
FrontEndCall Expect(Kind kind)
{
    FrontEndCall call;
    call.kind = kind;
    return call;
}
FrontEndCall ExpectColour(Colour colour)
{
    FrontEndCall call = Expect(Kind::SetColour);
    call.colour = colour;
    return call;
}
FrontEndCall ExpectText(const std::string& text, float x, float y, float sx, float sy)
{
    FrontEndCall call = Expect(Kind::MakeTextEntry);
    call.text = text;
    call.x = x;
    call.y = y;
    call.scaleX = sx;
    call.scaleY = sy;
    return call;
}

// The calls one page is built with, given the host codes at build time.
// The credit line is taken from what was drawn (its wording is free; its
// length is checked separately).
std::vector<FrontEndCall> ExpectedPage(const std::string& title, const std::vector<Row>& rows,
                                       const std::string& credit)
{
    // The page object is 0x2E0 bytes, allocated before it is constructed.
    std::vector<FrontEndCall> calls;
    FrontEndCall allocate = Expect(Kind::Allocate);
    allocate.argument = 0x2E0;
    calls.push_back(allocate);
    calls.push_back(Expect(Kind::ConstructPage));
    calls.push_back(ExpectColour(kHeading));
    // The credit line comes from what was drawn, since only its length is fixed.
    calls.push_back(ExpectText(credit, 0.1f, 0.02f, 0.6f, 0.6f));
    calls.push_back(Expect(Kind::AddEntry));
    calls.push_back(ExpectText(kNotice, 0.55f, 0.89f, 0.7f, 0.7f));
    calls.push_back(Expect(Kind::AddEntry));
    calls.push_back(ExpectText(title, 0.08f, 0.124f, 1.3f, 1.4f));
    // Each text is followed by AddEntry, which adds the entry just made to the page.
    calls.push_back(Expect(Kind::AddEntry));
    calls.push_back(ExpectColour(kNormal));
    for (const Row& row : rows) {
        // Reads the host table at expectation time, so the rebinding in the build test changes the
        // expected colour calls.
        const bool mouse = standin_game::BindingCode(row.action) < 0;
        // Mouse-bound rows are wrapped in the mouse colour and then switched back to normal, so
        // the colour never carries over to the next row.
        if (mouse)
            calls.push_back(ExpectColour(kMouse));
        FrontEndCall make = Expect(Kind::MakeBindingEntry);
        make.text = row.label;
        make.secondText = row.label;
        make.x = row.x;
        make.y = row.y;
        make.scaleX = make.scaleY = 0.7f;
        calls.push_back(make);
        calls.push_back(Expect(Kind::AddEntry));
        if (mouse)
            calls.push_back(ExpectColour(kNormal));
    }
    // The apply link goes back to "controls" with an argument of 0.
    FrontEndCall link = Expect(Kind::MakeLinkEntry);
    link.text = "apply";
    link.secondText = "controls";
    link.x = 0.1f;
    link.y = 0.9f;
    link.argument = 0;
    calls.push_back(link);
    calls.push_back(Expect(Kind::AddEntry));
    // The reset entry is a text entry with both scales 0.
    calls.push_back(ExpectText("reset", 0.25f, 0.9f, 0.0f, 0.0f));
    calls.push_back(Expect(Kind::AddEntry));
    // The page must be completed before it is registered with the manager.
    calls.push_back(Expect(Kind::CompletePage));
    calls.push_back(Expect(Kind::RegisterPage));
    return calls;
}

class Pages : public bindery_test::FrontEndWorld {
protected:
    // Clears the recorded calls first, so only this build's calls are compared.
    void Build()
    {
        standin_game::ClearFrontEndCalls();
        BuildCustomPages();
    }
};

TEST_F(Pages, BothPagesAreBuiltThroughTheGameRoutinesInOrder)
{
    // Action 29 sits on the movement page, so it now takes the mouse colour path.
    standin_game::SetBindingCode(29, -28);   // RUN on mouse button 4: the movement page's mouse colour
    Build();
    const std::vector<FrontEndCall> calls = standin_game::FrontEndCalls();
    ASSERT_GT(calls.size(), 4u);
    // Calls 0 to 2 are allocate, construct and the heading colour, so call 3 is the credit text.
    const std::string credit = calls[3].text;
    EXPECT_EQ(credit.size(), 26u) << credit;

    std::vector<FrontEndCall> expected = ExpectedPage("MOVMAP_T", kMovementRows, credit);
    // Both pages use the same credit line, and the action page's calls follow straight after the
    // movement page's.
    const std::vector<FrontEndCall> action = ExpectedPage("ACTMAP_T", kActionRows, credit);
    expected.insert(expected.end(), action.begin(), action.end());
    ASSERT_EQ(calls.size(), expected.size());

    std::uintptr_t page = 0;
    std::uintptr_t lastMade = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const FrontEndCall& got = calls[i];
        const FrontEndCall& want = expected[i];
        ASSERT_EQ(got.kind, want.kind);
        switch (got.kind) {
        case Kind::Allocate:
            EXPECT_EQ(got.argument, want.argument);
            break;
        case Kind::ConstructPage:
            // Each page must be constructed in the memory returned by the allocate call just
            // before it.
            EXPECT_EQ(got.object, calls[i - 1].result) << "constructed in the memory just allocated";
            // Remembered so that later AddEntry, CompletePage and RegisterPage calls can be
            // checked against this page.
            page = got.result;
            break;
        case Kind::SetColour:
            EXPECT_EQ(got.colour, want.colour);
            break;
        case Kind::MakeTextEntry:
        case Kind::MakeBindingEntry:
        case Kind::MakeLinkEntry:
            EXPECT_EQ(got.text, want.text);
            EXPECT_EQ(got.secondText, want.secondText);
            EXPECT_EQ(got.x, want.x);
            EXPECT_EQ(got.y, want.y);
            // Link entries take no scale, so their scales are not compared.
            if (got.kind != Kind::MakeLinkEntry) {
                EXPECT_EQ(got.scaleX, want.scaleX);
                EXPECT_EQ(got.scaleY, want.scaleY);
            }
            EXPECT_EQ(got.argument, want.argument);
            // Remembered so the next AddEntry can be checked to add this entry.
            lastMade = got.result;
            break;
        case Kind::AddEntry:
            EXPECT_EQ(got.object, page);
            EXPECT_EQ(got.argument, lastMade) << "the entry just made";
            break;
        case Kind::CompletePage:
            EXPECT_EQ(got.object, page);
            break;
        case Kind::RegisterPage:
            // Registration goes to the game's front-end manager, with the page as its argument.
            EXPECT_EQ(got.object, reinterpret_cast<std::uintptr_t>(standin_game::FrontEndManager()));
            EXPECT_EQ(got.argument, page);
            break;
        default:
            ADD_FAILURE() << "unexpected call";
        }
    }
    EXPECT_EQ(kNotice.size(), 52u);
}

TEST_F(Pages, PagesAndEntriesCarryTheirNamesCodesAndFlags)
{
    Build();
    struct PageCase {
        void* page;
        const char* name;
        const std::vector<Row>& rows;
        const std::vector<void*>& entries;
    };
    const PageCase pages[] = {{movementPage, "mymovementkeys", kMovementRows, movementEntries},
                              {actionPage, "myactionkeys", kActionRows, actionEntries}};
    for (const PageCase& c : pages) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.page, nullptr);
        EXPECT_EQ(standin_game::FindPage(c.name), c.page) << "registered under its name";
        EXPECT_EQ(standin_game::PageName(c.page), c.name);
        // The page's name pointer, read straight from offset 0x23C, must also work as a plain C
        // string.
        EXPECT_STREQ(*reinterpret_cast<const char* const*>(static_cast<std::uint8_t*>(c.page) + 0x23C), c.name)
            << "the name is also NUL-terminated";
        EXPECT_EQ(standin_game::ReturnPageName(c.page), "controls");
        EXPECT_TRUE(standin_game::PageCompleted(c.page));
        // Three constructor flag bytes at 0x2D9 must all be zero once the page is built.
        const auto* flags = static_cast<const std::uint8_t*>(c.page) + 0x2D9;
        EXPECT_EQ(flags[0] | flags[1] | flags[2], 0) << "the constructor's flags are cleared";

        ASSERT_EQ(c.entries.size(), c.rows.size());
        for (std::size_t i = 0; i < c.rows.size(); ++i) {
            const standin_game::EntryView view = standin_game::ViewEntry(c.entries[i]);
            // Each binding entry is named after its action index in decimal, for example "17",
            // with a matching length.
            const std::string name = std::to_string(c.rows[i].action);
            EXPECT_EQ(view.name, name);
            EXPECT_EQ(view.nameLength, name.size());
            EXPECT_EQ(view.label, c.rows[i].label);
            EXPECT_EQ(view.kind, standin_game::kKeyBindingEntryKind);
            const std::int32_t code = standin_game::BindingCode(c.rows[i].action);
            EXPECT_EQ(view.code, code) << name;
            // Keyboard codes (0 or above) get flag 1 and the normal colour; mouse codes get flag 0
            // and the mouse colour.
            EXPECT_EQ(view.flag, code >= 0 ? 1 : 0) << name;
            EXPECT_EQ(view.colour, code >= 0 ? kNormal : kMouse) << name;
        }
        const standin_game::EntryView reset = standin_game::ViewEntry(Entry(c.page, "reset_button"));
        EXPECT_EQ(reset.label, "reset");
        // The length of "reset_button".
        EXPECT_EQ(reset.nameLength, 12u);
        EXPECT_EQ(reset.flag, 1);
        EXPECT_EQ(reset.colour, kNormal);
        const standin_game::EntryView apply = standin_game::ViewEntry(Entry(c.page, "controls"));
        EXPECT_EQ(apply.label, "apply");
        EXPECT_EQ(apply.kind, standin_game::kLinkEntryKind);
        // 3 texts, the bindings, apply and reset.
        EXPECT_EQ(standin_game::PageEntries(c.page).size(), c.rows.size() + 5);
    }
}

TEST_F(Pages, MouseBoundEntryKeepsItsLookWhenRebound)
{
    Build();
    // Per the trailing remark, action 9 defaults to a mouse code, so the entry is built with the
    // mouse look.
    void* fire = Entry(actionPage, "9");           // MOUSE LEFT in the game's defaults
    EXPECT_EQ(standin_game::ViewEntry(fire).colour, kMouse);
    EXPECT_EQ(standin_game::ViewEntry(fire).flag, 0);
    // Shows the game's own text for the raw code, not Bindery's name.
    EXPECT_EQ(standin_game::EntryKeyText(fire), u"KEY -34") << "the game's own text until the patch";

    // Rebinding to a keyboard code updates the shown code, but the colour and flag set at build
    // time stay.
    standin_game::SetBindingCode(9, 17);
    RefreshEntries(actionEntries);
    const standin_game::EntryView after = standin_game::ViewEntry(fire);
    EXPECT_EQ(after.code, 17);
    EXPECT_EQ(after.colour, kMouse);
    EXPECT_EQ(after.flag, 0);
}

TEST_F(Pages, ControlsPageLinksLeadToTheCustomPages)
{
    Build();
    void* controls = standin_game::FindPage("controls");
    ASSERT_NE(controls, nullptr);
    void* movementLink = Entry(controls, "movementkeys");
    void* actionLink = Entry(controls, "actionkeys");
    // The game's link entries on "controls" are re-pointed by name; their length fields must
    // follow the new names.
    LinkCustomPages();
    EXPECT_EQ(standin_game::ViewEntry(movementLink).name, "mymovementkeys");
    EXPECT_EQ(standin_game::ViewEntry(movementLink).nameLength, 14u);
    EXPECT_EQ(standin_game::ViewEntry(actionLink).name, "myactionkeys");
    EXPECT_EQ(standin_game::ViewEntry(actionLink).nameLength, 12u);

    // The game now opens Bindery's pages.
    ASSERT_TRUE(standin_game::ShowPage("controls"));
    ASSERT_TRUE(standin_game::Highlight("mymovementkeys"));
    ASSERT_TRUE(standin_game::FollowHighlightedLink());
    EXPECT_EQ(standin_game::ActivePageName(), "mymovementkeys");
    ASSERT_TRUE(standin_game::GoBack());
    ASSERT_TRUE(standin_game::Highlight("myactionkeys"));
    ASSERT_TRUE(standin_game::FollowHighlightedLink());
    EXPECT_EQ(standin_game::ActivePageName(), "myactionkeys");
}

TEST_F(Pages, ControlsPageMissingOrIncomplete)
{
    // Overwrites a name pointer stored at the given offset inside a game object.
    auto rename = [](void* object, std::uint32_t offset, const char* name) {
        std::memcpy(static_cast<std::uint8_t*>(object) + offset, &name, sizeof name);
    };
    const std::uint32_t kPageName = 0x23C;
    const std::uint32_t kEntryName = 0x4;
    struct Case {
        const char* what;
        void (*alter)(void* controls, void* manager);
        const char* movementAfter;
        const char* actionAfter;
    };
    // A static local can be used by the captureless lambdas below, which must convert to plain
    // function pointers. A capture would stop that conversion.
    static auto renamePage = rename;
    const Case cases[] = {
        {"no page named controls",
         [](void* controls, void*) { renamePage(controls, kPageName, "options"); }, "movementkeys", "actionkeys"},
        {"no actionkeys entry",
         [](void* controls, void*) {
             // Renames only the actionkeys link; the movement link must still be re-pointed, and
             // the renamed link left untouched.
             renamePage(standin_game::EntryNamed(controls, "actionkeys"), kEntryName, "other");
         },
         "mymovementkeys", "other"},
        {"a page count beyond the room for pages",
         [](void*, void* manager) {
             // A page count far beyond any real page list must not stop the lookup from finding
             // "controls".
             const std::uint32_t count = 0xFFFFFFFF;
             std::memcpy(static_cast<std::uint8_t*>(manager) + 0xF0, &count, 4);
         },
         "mymovementkeys", "myactionkeys"},
        // Past its 50 pointers the manager holds the count: a search that
        // went on would take the count for page 51. Here that "page" is one
        // named "controls", holding the real link entries.
        {"no page named controls among the 50, and a count past them",
         [](void* controls, void*) {
             // A fake page with the size of a real one. It has the name "controls" at the
             // page-name offset and the two real link entries stored at 0x18.
             alignas(4) static std::uint8_t decoy[0x2E0];
             static const char* const kControls = "controls";
             std::memcpy(decoy + kPageName, &kControls, sizeof kControls);
             void* links[2] = {standin_game::EntryNamed(controls, "movementkeys"),
                               standin_game::EntryNamed(controls, "actionkeys")};
             std::memcpy(decoy + 0x18, links, sizeof links);
             renamePage(controls, kPageName, "options");
             // The page count is set to the decoy's address, so the lookup must not follow it as a
             // page, and both links must keep their original names.
             standin_game::SetPageCount(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(decoy)));
         },
         "movementkeys", "actionkeys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a freshly built game front end, so one case's changes do not reach
        // the next.
        standin_game::Build();
        void* controls = standin_game::FindPage("controls");
        void* movementLink = standin_game::EntryNamed(controls, "movementkeys");
        void* actionLink = standin_game::EntryNamed(controls, "actionkeys");
        // Called with the controls page and the manager, so every case matches the same
        // function-pointer signature.
        c.alter(controls, standin_game::FrontEndManager());
        LinkCustomPages();
        EXPECT_EQ(standin_game::ViewEntry(movementLink).name, c.movementAfter);
        EXPECT_EQ(standin_game::ViewEntry(actionLink).name, c.actionAfter);
    }
}

TEST_F(Pages, RefreshShowsTheHostTableAndSkipsWhatItCannotRead)
{
    Build();
    // Marks every movement entry's shown code (at 0x80, as ViewEntry reads it) with 99, so entries
    // that the refresh skips stay visibly 99.
    for (void* entry : movementEntries)
        *reinterpret_cast<std::int32_t*>(static_cast<std::uint8_t*>(entry) + 0x80) = 99;
    standin_game::SetBindingCode(17, 33);
    standin_game::SetBindingCode(2, -29);

    // An entry without a name, one named past the table, and an empty slot.
    void* nameless = movementEntries[1];
    const char* none = nullptr;
    // A null name pointer must be skipped without being read.
    std::memcpy(static_cast<std::uint8_t*>(nameless) + 0x4, &none, sizeof none);
    void* farAway = movementEntries[2];
    // Action 75 lies past the binding table, so this entry must be skipped too.
    const char* far = "75";
    std::memcpy(static_cast<std::uint8_t*>(farAway) + 0x4, &far, sizeof far);
    std::vector<void*> list = movementEntries;
    // A null slot in the list must also be skipped.
    list.push_back(nullptr);

    RefreshEntries(list);
    EXPECT_EQ(standin_game::ViewEntry(Entry(movementPage, "17")).code, 33);
    EXPECT_EQ(standin_game::ViewEntry(Entry(movementPage, "2")).code, -29);
    // Untouched actions show whatever the host table holds.
    EXPECT_EQ(standin_game::ViewEntry(Entry(movementPage, "46")).code, 47);
    EXPECT_EQ(standin_game::ViewEntry(nameless).code, 99);
    EXPECT_EQ(standin_game::ViewEntry(farAway).code, 99);
}

class Activation : public Pages {
protected:
    // Each activation test starts with default bindings, both pages built and the controls links
    // pointing at them.
    void SetUp() override
    {
        Pages::SetUp();
        FillDefaultBindings();
        Build();
        LinkCustomPages();
    }
    // The code the entry currently shows; -1 means a capture is under way.
    static std::int32_t Shown(void* entry) { return standin_game::ViewEntry(entry).code; }
};

TEST_F(Activation, KeyBindingEntryStartsACapture)
{
    ASSERT_TRUE(standin_game::ShowPage("myactionkeys"));
    ASSERT_TRUE(standin_game::Highlight("39"));
    ActivateSelectedEntry();
    void* entry = Entry(actionPage, "39");
    // -1 displays as "PRESS A KEY" while the next key press is awaited.
    EXPECT_EQ(Shown(entry), -1);
    EXPECT_TRUE(capturePending);
    EXPECT_EQ(capturedEntry, entry);
    EXPECT_TRUE(enterBlocked);
    // Per the message, the bindings lock must be released again: its recursion count is back to
    // zero.
    EXPECT_EQ(bindingsLock.RecursionCount, 0) << "the lock is left again";
    // Starting a capture must not change the binding itself; action 39 keeps its old code until a
    // key is captured.
    EXPECT_EQ(standin_game::BindingCode(39), 2) << "nothing bound yet";
}

TEST_F(Activation, NothingHappensWithoutAPageHighlightOrBindingEntry)
{
    struct Case {
        const char* what;
        const char* page;        // "" for no page
        const char* highlight;   // "" for none
    };
    // These cases show activation acts only on Bindery's own pages, on a highlighted binding or
    // reset entry; the apply link is left to the game.
    const Case cases[] = {
        {"no page visible", "", ""},
        {"a key entry on the game's own key page", "movementkeys", "17"},
        {"no entry highlighted", "mymovementkeys", ""},
        {"apply", "mymovementkeys", "controls"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (*c.page != 0) {
            ASSERT_TRUE(standin_game::ShowPage(c.page));
        } else {
            standin_game::ShowNoPage();
        }
        // The highlight is cleared every time, so no case inherits the previous case's selection.
        standin_game::ClearHighlight();
        if (*c.highlight != 0) {
            ASSERT_TRUE(standin_game::Highlight(c.highlight));
        }
        ActivateSelectedEntry();
        EXPECT_FALSE(capturePending);
        EXPECT_FALSE(enterBlocked);
        // No case may write the INI file.
        EXPECT_FALSE(IniExists());
        for (void* entry : movementEntries)
            EXPECT_NE(Shown(entry), -1);
    }
}

TEST_F(Activation, ResetOnTheActionPageRestoresBothPagesAndSavesAllDefaults)
{
    // The player's bindings, in the table and in the model.
    const std::pair<int, std::int8_t> changed[] = {{17, 33}, {9, 30}, {48, 34}, {2, -29}, {0, 0}};
    for (const auto& [action, code] : changed) {
        standin_game::SetBindingCode(action, code);
        customCode[action] = code;
        hasCustom[action] = true;
    }
    RefreshEntries(movementEntries);
    RefreshEntries(actionEntries);
    // Action 6 is not among the managed defaults, so reset must leave its table value alone.
    standin_game::SetBindingCode(6, 99);    // not managed: reset leaves it
    // Only the low byte of the table entry is the code; the test later checks the other 24 bits
    // are kept.
    const std::uint32_t entry17Before = standin_game::BindingEntry(17);

    ASSERT_TRUE(standin_game::ShowPage("myactionkeys"));
    movementVisible = false;
    actionVisible = true;
    ASSERT_TRUE(standin_game::Highlight("reset_button"));
    ActivateSelectedEntry();

    EXPECT_FALSE(capturePending);
    // All 33 managed actions are restored in the host table and in the custom model, each marked
    // as custom and saved as an INI line.
    for (const auto& [action, code] : defaultBindings) {
        SCOPED_TRACE(action);
        EXPECT_EQ(standin_game::BindingCode(action), static_cast<std::int8_t>(code));
        EXPECT_EQ(customCode[action], code);
        EXPECT_TRUE(hasCustom[action]);
        EXPECT_NE(IniLine(action), "");
    }
    EXPECT_EQ(defaultBindings.size(), 33u);
    EXPECT_EQ(standin_game::BindingCode(6), 99);
    EXPECT_EQ(standin_game::BindingEntry(17) & 0xFFFFFF00u, entry17Before & 0xFFFFFF00u);

    EXPECT_EQ(Shown(Entry(actionPage, "9")), -34);
    EXPECT_EQ(Shown(Entry(actionPage, "48")), 0);
    // Only the visible action page is refreshed at once; the hidden movement page still shows its
    // old code until refreshed.
    EXPECT_EQ(Shown(Entry(movementPage, "17")), 33) << "the other page shows it when next opened";
    RefreshEntries(movementEntries);
    EXPECT_EQ(Shown(Entry(movementPage, "17")), 17);
    EXPECT_EQ(Shown(Entry(movementPage, "2")), 45);

    // The line format is action=token ; action name, with the token from IniKeyName.
    EXPECT_EQ(IniLine(17), "17=W ; MOVE_FORWARD");
    EXPECT_EQ(IniLine(9), "9=MOUSE_LEFT ; PUNCH_ATTACK");
    EXPECT_EQ(IniLine(48), "48=NONE ; TOGGLE_TORCH");
    EXPECT_EQ(IniLine(2), "2=X ; LOOKBACK");
}

TEST_F(Activation, ResetOnTheMovementPageShowsItThere)
{
    standin_game::SetBindingCode(17, 33);
    RefreshEntries(movementEntries);
    standin_game::SetBindingCode(7, 30);
    RefreshEntries(actionEntries);
    ASSERT_TRUE(standin_game::ShowPage("mymovementkeys"));
    movementVisible = true;
    ASSERT_TRUE(standin_game::Highlight("reset_button"));
    ActivateSelectedEntry();
    EXPECT_EQ(Shown(Entry(movementPage, "17")), 17);
    EXPECT_EQ(Shown(Entry(actionPage, "7")), 30) << "shown again only when that page opens";
    // The table holds the default again even though the hidden action page still shows 30.
    EXPECT_EQ(standin_game::BindingCode(7), 48);
    EXPECT_EQ(IniLine(7), "7=B ; FIRE_HARD_PUNCH");
}

} // namespace
