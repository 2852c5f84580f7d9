// The game's front end as the stand-in game lays it: the front-end manager,
// its menu pages and their entries, the routines the game offers for
// building pages, the menu code that asks for a key's display text through
// its call at 0x5602B3, and the game's key binding table at 0x76E1C8.
//
// The game's own pages after Build(): "start" (a link to "controls"),
// "controls" (links "movementkeys" and "actionkeys", the game's own key
// pages, and "start" labelled "back"), "movementkeys" and "actionkeys" (a
// few key-binding entries, returning to "controls"). No page is active until
// a test shows one: the game is still loading.
//
// Objects live in memory of the game's allocator (0x580ED0) and keep the
// fields plug-ins read at their offsets:
//   page  (0x2E0 bytes): +0x18 125 entry slots, +0x234/+0x238 return page
//         {chars, length}, +0x23C/+0x240 own name, +0x2D9..+0x2DB three flag
//         bytes (the constructor sets them to 1), +0x210 completed byte
//         (the stand-in's own);
//   entry (0x90 bytes): +0x4/+0x8 name {chars, length}, +0xC/+0x10 label or
//         text, +0x14/+0x18 position, +0x1C/+0x20 scale, +0x24..+0x30 the
//         colour current at its creation, +0x64 highlighted, +0x70 flag,
//         +0x74 kind, +0x80 key code;
//   manager: +0x28 50 page pointers, +0xF0 their count, +0xF4 the active
//         page (the stand-in's own).
// Allocations are freed by the next Build().
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace standin_game {

// ---- Addresses ------------------------------------------------------------------
constexpr std::uintptr_t kGetFrontEndManager = 0x562DF0;  // cdecl () -> manager
constexpr std::uintptr_t kIsPageActive = 0x5623F0;        // thiscall manager (&{chars, length}) -> byte in AL, junk above
constexpr std::uintptr_t kGameAllocate = 0x580ED0;        // cdecl (size) -> memory
constexpr std::uintptr_t kConstructPage = 0x553100;       // thiscall memory () -> page
constexpr std::uintptr_t kSetEntryColour = 0x561910;      // cdecl (r, g, b, a)
constexpr std::uintptr_t kMakeTextEntry = 0x55EFF0;       // cdecl (&text, &pos, &scale) -> entry
constexpr std::uintptr_t kMakeBindingEntry = 0x55D2D0;    // cdecl (&label, &pos, &label, &scale) -> entry
constexpr std::uintptr_t kMakeLinkEntry = 0x55FB20;       // cdecl (&target, &label, &pos, int) -> entry
constexpr std::uintptr_t kAddEntry = 0x5646F0;            // thiscall page (entry)
constexpr std::uintptr_t kCompletePage = 0x563FD0;        // thiscall page ()
constexpr std::uintptr_t kRegisterPage = 0x5626A0;        // thiscall manager (page)
constexpr std::uintptr_t kFindEntry = 0x564040;           // thiscall page (&cell with a name) -> entry
// The menu routine that shows a key: cdecl (code) -> wide text. Inside it,
// at 0x5602B3, a fastcall call (ECX anything, EDX the code, two stack
// arguments that the callee removes) asks for the text, on a stack that is
// only 4-byte aligned, with the menu's own values in EBX, ESI, EDI and EBP.
constexpr std::uintptr_t kKeyTextMenuRoutine = 0x560260;
constexpr std::uintptr_t kKeyTextCall = 0x5602B3;
// The game's own key-name routine that call reaches in the game as built.
constexpr std::uintptr_t kGameKeyNameRoutine = 0x560300;
// One 4-byte entry per action index; byte 0 is the key code.
constexpr std::uintptr_t kBindingTable = 0x76E1C8;
constexpr int kBindingTableEntries = 60;

// Entry kinds of the stand-in (19 is the game's key-binding entry).
constexpr std::int32_t kTextEntryKind = 3;
constexpr std::int32_t kLinkEntryKind = 7;
constexpr std::int32_t kKeyBindingEntryKind = 19;

struct Colour {
    std::int32_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Colour&) const = default;
};
// The colour in force before any call of 0x561910.
constexpr Colour kStartColour{255, 255, 255, 255};

// ---- Calls of the page-building routines, in order ------------------------------
enum class FrontEndCallKind {
    Allocate,          // argument = size, result = memory
    ConstructPage,     // object = memory, result = page
    SetColour,         // colour
    MakeTextEntry,     // text, position, scale; result = entry
    MakeBindingEntry,  // text = label, secondText = the second label; position, scale; result = entry
    MakeLinkEntry,     // text = label, secondText = target; position; argument = the last integer
    AddEntry,          // object = page, argument = entry
    CompletePage,      // object = page
    RegisterPage,      // object = manager, argument = page
    FindEntry,         // object = page, text = the name asked for, result = entry or 0
};
struct FrontEndCall {
    FrontEndCallKind kind{};
    std::uintptr_t object = 0;
    std::uintptr_t argument = 0;
    std::uintptr_t result = 0;
    Colour colour;
    std::string text;
    std::string secondText;
    float x = 0, y = 0, scaleX = 0, scaleY = 0;
};
std::vector<FrontEndCall> FrontEndCalls();
void ClearFrontEndCalls();
// Names asked through 0x5623F0, in order (the first 100000), and how often
// 0x562DF0 was called.
std::vector<std::string> PageQueries();
std::size_t ManagerRequests();
void ClearPageQueries();
// Runs inside 0x564040 on the calling thread, before the lookup (null: none).
void OnFindEntry(std::function<void()> observer);

// ---- Objects ----------------------------------------------------------------------
void* FrontEndManager();
// Registered pages, in registration order, and one by its own name.
std::vector<void*> RegisteredPages();
void* FindPage(const std::string& name);
std::string PageName(const void* page);        // own name {chars, length}; "" when null
std::string ReturnPageName(const void* page);
bool PageCompleted(const void* page);
// The non-null entry slots of a page, in slot order.
std::vector<void*> PageEntries(const void* page);
// An entry of a page by its NUL-terminated name (null when none).
void* EntryNamed(const void* page, const std::string& name);

struct EntryView {
    std::string name;     // NUL-terminated name at +0x4 ("" when null)
    std::uint32_t nameLength = 0;
    std::string label;    // label or text, as the maker was given it
    std::int32_t kind = 0;
    Colour colour;
    float x = 0, y = 0, scaleX = 0, scaleY = 0;
    bool highlighted = false;
    std::uint8_t flag = 0;  // +0x70
    std::int32_t code = 0;  // +0x80
};
EntryView ViewEntry(const void* entry);

// ---- The game's state -----------------------------------------------------------------
// While set, 0x562DF0 returns null, as the game does before its front end
// exists and after it is gone. Build() clears it.
void SetFrontEndAbsent(bool absent);
// Gives a page another own name (+0x23C/+0x240).
void RenamePage(void* page, const std::string& name);
// Overwrites the manager's page count (+0xF0) as a damaged or unknown
// front end could hold it; the page pointers are left as they are.
void SetPageCount(std::uint32_t count);

// ---- The player at the menu -----------------------------------------------------------
// Makes the registered page of that name the active one; false (nothing
// changes) when there is none.
bool ShowPage(const std::string& name);
// No page is active (the player is in the game, or it is still loading).
void ShowNoPage();
std::string ActivePageName();   // "" when none
// Highlights the entry of that name on the active page and no other; false
// when the active page has none.
bool Highlight(const std::string& entryName);
void ClearHighlight();
// The game's answer to Enter on a highlighted link entry: the page named
// by the entry's name opens. False when nothing opened.
bool FollowHighlightedLink();
// Back to the active page's return page; false when it has none.
bool GoBack();

// ---- Key texts --------------------------------------------------------------------------
// What the menu code shows for a code: it runs the routine at 0x560260,
// whose call at 0x5602B3 yields the text. Returns "<stack unbalanced>" when
// the routine the call reached did not remove its two stack arguments,
// "<registers not kept>" when it changed EBX, ESI, EDI or EBP, and
// "<null>" when it returned no text.
std::u16string MenuKeyText(std::int32_t code);
// The same for the code an entry shows (+0x80).
std::u16string EntryKeyText(const void* entry);
// What the game's own key-name routine answers, e.g. "KEY 17".
std::u16string GameKeyName(std::int32_t code);

// ---- The binding table --------------------------------------------------------------------
// The game's own bindings, as Build() seeds them: byte 0 of each entry.
std::int8_t GameDefaultBinding(int index);
std::int8_t BindingCode(int index);          // byte 0
void SetBindingCode(int index, std::int8_t code);
std::uint32_t BindingEntry(int index);       // all four bytes

} // namespace standin_game
