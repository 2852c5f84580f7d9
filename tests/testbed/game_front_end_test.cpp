// The stand-in game's front end: its pages, the routines at their addresses
// with their conventions, the menu's key-text call and the binding table.

#include "testbed/game/front_end.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/testbed/game_call_probe.h"

#include <gtest/gtest.h>

#include <xbyak/xbyak.h>

#include <cstring>
#include <vector>

namespace {

using namespace standin_game;

// A text record the game's routines read by address: they honour the length rather than a
// terminator, so {"controls", 4} is asked for as "cont", as PageQueries shows further down.
struct Pair {
    const char* text;
    std::uint32_t length;
};
// Two floats passed by address as an entry's position or scale; ViewEntry reads them back as x and
// scaleY.
struct Point {
    float x, y;
};

using game_call_probe::Outcome;

// A direct call of a front-end routine with ECX = `thisValue`.
Outcome Call(std::uintptr_t target, std::uint32_t thisValue, const std::vector<std::uint32_t>& arguments)
{
    // Outcome.stackLeft is the number of argument bytes still on the stack after the routine
    // returns: a callee that pops its arguments leaves 0, a cdecl routine leaves four bytes per
    // argument.
    return game_call_probe::Call(target, false, arguments, thisValue);
}

// The routines take 32-bit words, so pointers are passed and compared in this form, as with
// manager.result against FrontEndManager().
std::uint32_t Address(const void* p)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

class FrontEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        Build();
    }
    // Resetting again after each test keeps patches and steering from this suite out of whatever
    // runs next.
    void TearDown() override { standin::Reset(); }
};

TEST_F(FrontEnd, GamePagesAndBindingTableAsBuilt)
{
    std::vector<std::string> names;
    for (void* page : RegisteredPages())
        names.push_back(PageName(page));
    // Pages come back in the order Build registered them.
    EXPECT_EQ(names, (std::vector<std::string>{"start", "controls", "movementkeys", "actionkeys"}));
    // No page is active until ShowPage is called.
    EXPECT_EQ(ActivePageName(), "") << "the game is still loading";

    void* controls = FindPage("controls");
    ASSERT_NE(controls, nullptr);
    EXPECT_EQ(ReturnPageName(controls), "start");
    for (const char* link : {"movementkeys", "actionkeys"}) {
        const EntryView view = ViewEntry(EntryNamed(controls, link));
        EXPECT_EQ(view.kind, kLinkEntryKind) << link;
        EXPECT_EQ(view.nameLength, std::strlen(link));
    }
    EXPECT_EQ(ViewEntry(EntryNamed(FindPage("movementkeys"), "17")).code, 17);

    EXPECT_EQ(BindingCode(17), 17);
    // Binding codes are signed; key 48 holds 0.
    EXPECT_EQ(BindingCode(9), -34);
    EXPECT_EQ(BindingCode(48), 0);
    EXPECT_EQ(BindingEntry(17), 0x5C11A011u) << "bytes 1..3 hold the game's own data";
    SetBindingCode(17, -56);
    // Only the low byte holds the code: -56 as a byte is 0xC8, so 0x5C11A011 becomes 0x5C11A0C8
    // and bytes 1..3 stay as they were.
    EXPECT_EQ(BindingEntry(17), 0x5C11A0C8u);
    // Changing the table leaves the game's defaults untouched.
    EXPECT_EQ(GameDefaultBinding(17), 17);
    Build();
    EXPECT_EQ(BindingCode(17), 17) << "a new Build seeds the table again";
}

// Builds a page through the game's own routines in the order the game uses: allocate 0x2E0 bytes,
// construct in place, make entries, add them, complete the page, then register it with the
// manager.
TEST_F(FrontEnd, RoutinesKeepTheGameConventions)
{
    // Allocator and page constructor.
    Outcome memory = Call(kGameAllocate, 0xDEAD, {0x2E0});
    EXPECT_EQ(memory.stackLeft, 4) << "cdecl: the caller removes the size";
    ASSERT_NE(memory.result, 0u);
    // The constructor works on ECX and returns that same address in EAX.
    Outcome page = Call(kConstructPage, memory.result, {});
    EXPECT_EQ(page.stackLeft, 0);
    EXPECT_EQ(page.result, memory.result);

    // Four words, all left to the caller; the colour set here shows up on the text entry made
    // next, as shownText.colour confirms.
    Outcome colour = Call(kSetEntryColour, 0, {1, 2, 3, 4});
    EXPECT_EQ(colour.stackLeft, 16);

    const Pair text{"hello", 5};
    const Point position{0.25f, 0.5f};
    const Point scale{0.7f, 0.8f};
    Outcome textEntry = Call(kMakeTextEntry, 0, {Address(&text), Address(&position), Address(&scale)});
    EXPECT_EQ(textEntry.stackLeft, 12);
    const Pair label{"A_FWD_PC", 8};
    Outcome keyEntry =
        Call(kMakeBindingEntry, 0, {Address(&label), Address(&position), Address(&label), Address(&scale)});
    EXPECT_EQ(keyEntry.stackLeft, 16);
    const Pair target{"controls", 8};
    // Arguments are the target page's name, the shown text, the position and a zero word.
    Outcome link = Call(kMakeLinkEntry, 0, {Address(&target), Address(&text), Address(&position), 0});
    EXPECT_EQ(link.stackLeft, 16);

    for (const Outcome& entry : {textEntry, keyEntry, link}) {
        Outcome add = Call(kAddEntry, page.result, {entry.result});
        EXPECT_EQ(add.stackLeft, 0) << "thiscall: the callee removes the entry";
    }
    EXPECT_EQ(Call(kCompletePage, page.result, {}).stackLeft, 0);
    Outcome manager = Call(kGetFrontEndManager, 0, {});
    EXPECT_EQ(manager.result, Address(FrontEndManager()));
    EXPECT_EQ(Call(kRegisterPage, manager.result, {page.result}).stackLeft, 0);

    // The page is used from here by its address, exactly as the game returned it.
    void* made = reinterpret_cast<void*>(static_cast<std::uintptr_t>(page.result));
    EXPECT_TRUE(PageCompleted(made));
    EXPECT_EQ(RegisteredPages().back(), made);
    const std::vector<void*> entries = PageEntries(made);
    ASSERT_EQ(entries.size(), 3u);
    const EntryView shownText = ViewEntry(entries[0]);
    EXPECT_EQ(shownText.label, "hello");
    EXPECT_EQ(shownText.kind, kTextEntryKind);
    EXPECT_EQ(shownText.colour, (Colour{1, 2, 3, 4}));
    EXPECT_EQ(shownText.x, 0.25f);
    EXPECT_EQ(shownText.scaleY, 0.8f);
    EXPECT_EQ(ViewEntry(entries[1]).kind, kKeyBindingEntryKind);
    EXPECT_EQ(ViewEntry(entries[2]).name, "controls") << "a link entry is named after its page";

    // Lookup by name through a cell holding the name pointer.
    const char* wanted = "controls";
    // kFindEntry takes the address of a cell holding a char pointer, not a Pair record.
    Outcome found = Call(kFindEntry, page.result, {Address(&wanted)});
    EXPECT_EQ(found.stackLeft, 0);
    EXPECT_EQ(found.result, link.result);
    const char* missing = "nothing";
    EXPECT_EQ(Call(kFindEntry, page.result, {Address(&missing)}).result, 0u);

    // Page activity: a byte, nonzero for the active page's name.
    ASSERT_TRUE(ShowPage("controls"));
    const Pair asked{"controls", 8};
    Outcome active = Call(kIsPageActive, manager.result, {Address(&asked)});
    EXPECT_EQ(active.stackLeft, 0);
    EXPECT_NE(active.result & 0xFF, 0u);
    const Pair prefix{"controls", 4};
    // Same name cut to four characters: the comparison uses the record's length, so "cont" is not
    // the active page.
    const Outcome inactive = Call(kIsPageActive, manager.result, {Address(&prefix)});
    EXPECT_EQ(inactive.result & 0xFF, 0u);
    // The answer is AL alone; the rest of EAX is junk, in both answers.
    EXPECT_NE(inactive.result & 0xFFFFFF00u, 0u);
    EXPECT_EQ(inactive.result & 0xFFFFFF00u, active.result & 0xFFFFFF00u);
    // Each activity query is recorded as the name it was asked for, cut to its length.
    EXPECT_EQ(PageQueries(), (std::vector<std::string>{"controls", "cont"}));

    const std::vector<FrontEndCall> calls = FrontEndCalls();
    ASSERT_GE(calls.size(), 3u);
    // The call log starts with this test's allocation; index 2 is the colour call, after the
    // constructor.
    EXPECT_EQ(calls[0].kind, FrontEndCallKind::Allocate);
    EXPECT_EQ(calls[0].argument, 0x2E0u);
    EXPECT_EQ(calls[2].kind, FrontEndCallKind::SetColour);
}

// Routines the call at 0x5602B3 may reach.
std::int32_t seenCode = 0;
// Fastcall puts the code in EDX and pops the two stack words itself, which is the shape the
// patched call expects; the other word rides in ECX.
__attribute__((fastcall)) const char16_t* RightConvention(std::uint32_t, std::int32_t code, std::uint32_t,
                                                          std::uint32_t)
{
    seenCode = code;
    return u"RIGHT";
}
// Cdecl with two stack arguments leaves them for the caller, which the menu reports as an
// unbalanced stack instead of showing the text.
__attribute__((cdecl)) const char16_t* LeavesItsArguments(std::uint32_t, std::uint32_t)
{
    return u"WRONG";
}

TEST_F(FrontEnd, MenuAsksForKeyTextThroughItsCall)
{
    // 0xE8 is the call opcode with a 32-bit relative operand.
    EXPECT_EQ(ReadBytes(kKeyTextCall, 1)[0], 0xE8);
    EXPECT_EQ(CallTarget(kKeyTextCall), kGameKeyNameRoutine);
    EXPECT_EQ(MenuKeyText(17), u"KEY 17");
    EXPECT_EQ(MenuKeyText(-34), u"KEY -34");

    auto patch = [](const void* routine) {
        // The operand counts from the end of the five-byte call instruction, so the target minus
        // (kKeyTextCall + 5) is written after the opcode byte.
        const std::uint32_t operand =
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(routine) - (kKeyTextCall + 5));
        WriteDword(kKeyTextCall + 1, operand);
    };
    patch(reinterpret_cast<const void*>(&RightConvention));
    EXPECT_EQ(MenuKeyText(200), u"RIGHT");
    EXPECT_EQ(seenCode, 200);
    void* entry = EntryNamed(FindPage("actionkeys"), "0");
    EXPECT_EQ(EntryKeyText(entry), u"RIGHT");
    // Text for a menu entry goes through the same call, passing the code stored at offset 0x80 of
    // the entry.
    EXPECT_EQ(seenCode, 57) << "the entry's +0x80 code";

    patch(reinterpret_cast<const void*>(&LeavesItsArguments));
    EXPECT_EQ(MenuKeyText(1), u"<stack unbalanced>");
}

// Where the key-text call's callee found the stack, and routines that break
// the caller's registers.
std::uint32_t espAtEntry = 0;
const char16_t kText[] = u"SEEN";

// Generated callee that records ESP on entry, optionally overwrites one callee-saved register,
// returns the address of kText in EAX and pops its two stack arguments with ret 8.
struct KeyTextCallee {
    enum Fault { None, ChangesEbx, ChangesEsi, ChangesEdi, ChangesEbp };
    explicit KeyTextCallee(Fault fault) : code(64)
    {
        using namespace Xbyak::util;
        code.mov(ptr[&espAtEntry], esp);
        if (fault == ChangesEbx) code.mov(ebx, 1);
        if (fault == ChangesEsi) code.mov(esi, 1);
        if (fault == ChangesEdi) code.mov(edi, 1);
        if (fault == ChangesEbp) code.mov(ebp, 1);
        code.mov(eax, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(kText)));
        code.ret(8);
    }
    Xbyak::CodeGenerator code;
};

TEST_F(FrontEnd, MenuCallsOnAFourByteAlignedStackAndChecksTheRegistersItKeeps)
{
    const struct {
        KeyTextCallee::Fault fault;
        const char16_t* shown;
    } cases[] = {
        {KeyTextCallee::None, u"SEEN"},
        {KeyTextCallee::ChangesEbx, u"<registers not kept>"},
        {KeyTextCallee::ChangesEsi, u"<registers not kept>"},
        {KeyTextCallee::ChangesEdi, u"<registers not kept>"},
        {KeyTextCallee::ChangesEbp, u"<registers not kept>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // A fresh callee per case; it stays alive until MenuKeyText has returned, before the next
        // patch replaces it.
        const KeyTextCallee callee(c.fault);
        const std::uint32_t operand = static_cast<std::uint32_t>(
            reinterpret_cast<std::uintptr_t>(callee.code.getCode()) - (kKeyTextCall + 5));
        WriteDword(kKeyTextCall + 1, operand);
        // Cleared first, so a callee that was never reached shows as 0 rather than a value left by
        // an earlier case.
        espAtEntry = 0;
        EXPECT_EQ(MenuKeyText(5), c.shown);
        // After the return address: 4 more than a 16-byte boundary before the
        // call, so the callee meets a multiple of 16 where compiled code
        // expects 12 more than one.
        EXPECT_NE(espAtEntry, 0u);
        EXPECT_EQ(espAtEntry % 16, 0u);
    }
}

TEST_F(FrontEnd, GameStateSteering)
{
    SetFrontEndAbsent(true);
    // While the front end is absent, the manager getter returns 0, which is the state callers have
    // to cope with.
    EXPECT_EQ(Call(kGetFrontEndManager, 0, {}).result, 0u);
    SetFrontEndAbsent(false);
    EXPECT_EQ(Call(kGetFrontEndManager, 0, {}).result, Address(FrontEndManager()));
    SetFrontEndAbsent(true);
    Build();
    EXPECT_EQ(Call(kGetFrontEndManager, 0, {}).result, Address(FrontEndManager())) << "Build brings it back";

    void* controls = FindPage("controls");
    RenamePage(controls, "options");
    EXPECT_EQ(PageName(controls), "options");
    // After the rename, lookups only know the page by its new name.
    EXPECT_EQ(FindPage("controls"), nullptr);
    SetPageCount(2);
    // SetPageCount cuts the registered list down to the given number.
    EXPECT_EQ(RegisteredPages().size(), 2u);
}

TEST_F(FrontEnd, PlayerFollowsLinksAndGoesBack)
{
    // ShowPage refuses names that no registered page has.
    EXPECT_FALSE(ShowPage("nowhere"));
    ASSERT_TRUE(ShowPage("controls"));
    EXPECT_FALSE(FollowHighlightedLink()) << "nothing highlighted";
    ASSERT_TRUE(Highlight("actionkeys"));
    EXPECT_TRUE(ViewEntry(EntryNamed(FindPage("controls"), "actionkeys")).highlighted);
    EXPECT_FALSE(ViewEntry(EntryNamed(FindPage("controls"), "movementkeys")).highlighted);
    ASSERT_TRUE(FollowHighlightedLink());
    EXPECT_EQ(ActivePageName(), "actionkeys");
    ASSERT_TRUE(Highlight("0"));
    // Only link entries open a page; the highlight stays on the binding entry.
    EXPECT_FALSE(FollowHighlightedLink()) << "a key-binding entry opens nothing";
    EXPECT_TRUE(GoBack());
    EXPECT_EQ(ActivePageName(), "controls");
    // GoBack walks each page's return page: actionkeys to controls to start, and it fails at
    // start, which names no return page.
    EXPECT_TRUE(GoBack());
    EXPECT_EQ(ActivePageName(), "start");
    EXPECT_FALSE(GoBack());
    ShowNoPage();
    EXPECT_EQ(ActivePageName(), "");
}

} // namespace
