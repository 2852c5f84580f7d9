// The game's front end: its own menu pages, the menu code that shows a
// key's text, the binding table, and what a test does as the player at the
// menu. The routines plug-ins call are in front_end_routines.cpp.

#include "testbed/game/front_end_internal.h"
#include "testbed/game/image_internal.h"
#include "testbed/game/register_marks.h"

#include <xbyak/xbyak.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

namespace standin_game {
namespace detail {
namespace {

// The game's bindings at start: the defaults of the actions a plug-in may
// manage, and a few of the game's other actions.
struct DefaultBinding {
    // Action index into the binding table, and the key code that byte 0 of that action's cell
    // starts with; a negative code is stored as its two's-complement byte.
    int index;
    std::int8_t code;
};
// Indices not listed (23, 27, 30 and others) default to code 0, and codes may repeat across
// actions: 0 and 11 both take 57, and 4 and 5 both take 33.
constexpr DefaultBinding kGameBindings[] = {
    {0, 57},  {1, 46},  {2, 45},   {3, 19},   {4, 33},   {5, 33},   {6, 34},  {7, 48},  {8, 35},
    {9, -34}, {10, 36}, {11, 57},  {12, 0},   {13, 37},  {14, 15},  {15, 38}, {16, -29}, {17, 17},
    {18, 31}, {19, 30}, {20, 32},  {21, 16},  {22, 18},  {24, 1},   {25, -32}, {26, -34}, {28, 45},
    {29, 42}, {31, -32}, {32, -32}, {38, 20}, {39, 2},   {40, 3},   {41, 4},  {42, 5},  {45, 57},
    {46, 47}, {48, 0},  {53, -34},
};

// Linear scan where the first matching index wins; any unlisted index, including one outside the
// table, yields 0. For example, GameBinding(9) is -34 and GameBinding(23) is 0.
std::int8_t GameBinding(int index)
{
    for (const DefaultBinding& binding : kGameBindings)
        if (binding.index == index)
            return binding.code;
    return 0;
}

// Each action owns four consecutive bytes at kBindingTable + 4 * index, so index 3 lands at
// 0x76E1D4 (0x76E1C8 + 12). Out-of-range indices throw instead of touching memory beyond the 60
// cells.
std::uint8_t* BindingCell(int index)
{
    if (index < 0 || index >= kBindingTableEntries)
        throw std::out_of_range("stand-in game: binding index outside the table");
    return reinterpret_cast<std::uint8_t*>(kBindingTable + 4 * static_cast<std::uintptr_t>(index));
}

// Rewrites every cell from scratch, so each reset restores defaults that a plug-in or
// SetBindingCode changed.
void SeedBindingTable()
{
    for (int index = 0; index < kBindingTableEntries; ++index) {
        // Bytes 1..3 carry the game's own data; a plug-in must leave them.
        std::uint8_t* cell = BindingCell(index);
        // A negative default such as -34 is stored as the byte 0xDE, and BindingCode reads it back
        // as -34.
        cell[0] = static_cast<std::uint8_t>(GameBinding(index));
        // Bytes 1..3 are fixed for each index, so BindingEntry shows any write that strays beyond
        // byte 0 as a changed value.
        cell[1] = 0xA0;
        cell[2] = static_cast<std::uint8_t>(index);
        cell[3] = 0x5C;
    }
}

// Writes the {chars, length} pair the game's objects use: the pointer KeepText returns at offset,
// and the text's byte count 4 bytes later, matching 4-byte pointers in this 32-bit layout.
void SetPair(void* object, std::uint32_t offset, const std::string& text)
{
    Set<const char*>(object, offset, KeepText(text));
    Set<std::uint32_t>(object, offset + 4, static_cast<std::uint32_t>(text.size()));
}

// Builds the page through the game's allocator and page constructor. When returnTo is empty, no
// return pair is written at all.
void* GamePage(const std::string& name, const std::string& returnTo)
{
    void* page = ConstructPageAt(AllocateGameMemory(kPageBytes));
    SetPair(page, kPageName, name);
    if (!returnTo.empty())
        SetPair(page, kPageReturn, returnTo);
    return page;
}

// Links use scale {1, 1}. The target page's name becomes the entry's name, which
// FollowHighlightedLink later reads as the page to open.
void AddLink(void* page, const std::string& target, const std::string& label, Point position)
{
    AddEntryTo(page, NewEntry(kLinkEntryKind, target, label, position, Point{1, 1}));
}

// The entry's name is the action index in decimal, and its code at kEntryCode is that action's
// default. For example, action 18 gets the name "18" and the code 31.
void AddKey(void* page, int action, const std::string& label, Point position)
{
    void* entry = NewEntry(kKeyBindingEntryKind, std::to_string(action), label, position, Point{0.7f, 0.7f});
    Set<std::int32_t>(entry, kEntryCode, GameBinding(action));
    AddEntryTo(page, entry);
}

// Pages register in the order they are finished, and RegisteredPages returns them in that order.
void FinishGamePage(void* page)
{
    Set<std::uint8_t>(page, kPageCompleted, 1);
    RegisterWithManager(page);
}

// Registration order is start, controls, movementkeys, actionkeys. Each key page's "apply" link
// and its return page both lead back to controls.
void LayGamePages()
{
    void* start = GamePage("start", "");
    AddLink(start, "controls", "OPTIONS_T", Point{0.1f, 0.4f});
    FinishGamePage(start);

    void* controls = GamePage("controls", "start");
    AddLink(controls, "movementkeys", "MOVMAP_T", Point{0.1f, 0.3f});
    AddLink(controls, "actionkeys", "ACTMAP_T", Point{0.1f, 0.35f});
    AddLink(controls, "start", "back", Point{0.1f, 0.9f});
    FinishGamePage(controls);

    void* movement = GamePage("movementkeys", "controls");
    AddKey(movement, 17, "A_FWD_PC", Point{0.1f, 0.25f});
    AddKey(movement, 18, "A_BACK_PC", Point{0.1f, 0.3f});
    AddLink(movement, "controls", "apply", Point{0.1f, 0.9f});
    FinishGamePage(movement);

    void* action = GamePage("actionkeys", "controls");
    AddKey(action, 7, "fire/hard punch", Point{0.1f, 0.25f});
    AddKey(action, 0, "USE", Point{0.1f, 0.5f});
    AddLink(action, "controls", "apply", Point{0.1f, 0.9f});
    FinishGamePage(action);
}

// ---- Key texts -------------------------------------------------------------------

#define GAME_FASTCALL __attribute__((fastcall, force_align_arg_pointer))

// The game's own key-name routine: "KEY " and the code in decimal.
GAME_FASTCALL const char16_t* GameKeyNameRoutine(std::uint32_t, std::int32_t code, std::uint32_t, std::uint32_t)
{
    // A thread_local buffer keeps the returned pointer valid until the same thread calls again.
    // Its 32 units hold any "KEY " plus an int32 (at most 15 characters) and the terminator.
    static thread_local char16_t text[32];
    const std::string narrow = "KEY " + std::to_string(code);
    std::size_t i = 0;
    // Copies at most 31 characters so index i always has room for the terminator. The text is
    // ASCII, so widening each char to char16_t keeps it unchanged.
    for (; i < narrow.size() && i + 1 < std::size(text); ++i)
        text[i] = static_cast<char16_t>(narrow[i]);
    text[i] = 0;
    return text;
}

// These two return values are distinct from any real text pointer, and MenuKeyText checks for them
// before treating the result as text.
constexpr std::uintptr_t kUnbalancedStack = 1;
constexpr std::uintptr_t kRegistersChanged = 2;
// The fastcall callee ignores ECX, so the menu code loads a fixed value rather than leaving
// whatever preceded the call.
constexpr std::uint32_t kAnyEcx = 0x0BADF00D;
// What the menu code keeps in EBX, ESI, EDI and EBP across the call.
// ESP as the call must leave it (the menu code has no register to spare
// for it). One menu at a time: the game draws its menu on one thread.
std::uint32_t expectedEsp = 0;

// Aborts because MenuKeyText and the plug-ins call these fixed addresses directly; code laid
// elsewhere would be reached at the wrong bytes.
void Check(bool laidRight, const char* what)
{
    if (!laidRight) {
        std::fprintf(stderr, "stand-in game: %s is not at its fixed address\n", what);
        std::abort();
    }
}

} // namespace

// Lays a 16-byte stub at kGameKeyNameRoutine that jumps near to the C++ routine, then the menu
// routine that calls the stub from the fixed call site.
void LayKeyTextCode()
{
    using namespace Xbyak::util;
    {
        Xbyak::CodeGenerator routine(16, reinterpret_cast<void*>(kGameKeyNameRoutine));
        routine.jmp(reinterpret_cast<const void*>(&GameKeyNameRoutine), Xbyak::CodeGenerator::T_NEAR);
    }
    // cdecl (code) -> text. Calls on a stack that is only 4-byte aligned, as
    // the game does (ESP is 4 more than a multiple of 16 at the call), with
    // its own values in EBX, ESI, EDI and EBP, and checks afterwards that the
    // callee removed its two stack arguments and kept those registers.
    Xbyak::CodeGenerator code(0xA0, reinterpret_cast<void*>(kKeyTextMenuRoutine));
    Xbyak::Label unbalanced, changed, done;
    code.push(ebp);
    code.push(ebx);
    code.push(esi);
    code.push(edi);
    // After four pushes and the return address, the cdecl code argument sits 20 bytes above ESP;
    // EDX carries it as the fastcall code.
    code.mov(edx, ptr[esp + 20]);
    code.mov(eax, esp);
    // Rounds ESP down to a multiple of 16 so the padding below the call is known exactly. The
    // saved original ESP is pushed next so it can be restored.
    code.and_(esp, -16);
    code.push(eax);                               // the caller's ESP; now ESP % 16 == 12
    // A callee that removes its two stack words returns ESP to exactly this recorded value.
    code.mov(ptr[&expectedEsp], esp);
    // Puts the menu's own values into EBX, ESI, EDI and EBP, which JumpUnlessMarksKept compares
    // after the call.
    LoadCallerMarks(code);
    code.push(0);
    // With ESP % 16 == 12, two pushes leave 4, so the callee starts on a misaligned stack. The
    // force_align_arg_pointer attribute of GAME_FASTCALL lets the C++ routine cope with that.
    code.push(64);                                // ESP % 16 == 4 at the call
    code.mov(ecx, kAnyEcx);
    // Pads with nops until the call instruction starts exactly at kKeyTextCall; if the generated
    // code has already passed that address, Check aborts.
    while (reinterpret_cast<std::uintptr_t>(code.getCurr()) < kKeyTextCall)
        code.nop();
    Check(reinterpret_cast<std::uintptr_t>(code.getCurr()) == kKeyTextCall, "the key-text call");
    code.call(reinterpret_cast<const void*>(kGameKeyNameRoutine));
    code.cmp(esp, ptr[&expectedEsp]);
    code.jne(unbalanced);
    JumpUnlessMarksKept(code, changed);
    code.jmp(done);
    code.L(unbalanced);
    // Resets ESP from the recorded value, however far the callee moved it, so the pops below find
    // the saved registers.
    code.mov(esp, ptr[&expectedEsp]);
    code.mov(eax, static_cast<std::uint32_t>(kUnbalancedStack));
    code.jmp(done);
    code.L(changed);
    code.mov(eax, static_cast<std::uint32_t>(kRegistersChanged));
    code.L(done);
    // Pops the caller's ESP pushed before the alignment, undoing it. The registers are then
    // restored in reverse push order.
    code.pop(esp);                                // back to the caller's ESP
    code.pop(edi);
    code.pop(esi);
    code.pop(ebx);
    code.pop(ebp);
    // A plain ret, because under cdecl the caller removes its own argument.
    code.ret();
}

void LayFrontEnd()
{
    LayFrontEndRoutines();
    LayKeyTextCode();
}

// Swaps the old allocations and texts into locals so they are destroyed when this function
// returns, after the lock is released. Pages registered before the reset go away with them.
void ResetFrontEnd()
{
    FrontEndState& state = FrontEnd();
    std::vector<std::unique_ptr<std::uint8_t[]>> oldAllocations;
    std::vector<std::unique_ptr<char[]>> oldTexts;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        oldAllocations.swap(state.allocations);
        oldTexts.swap(state.texts);
        state.calls.clear();
        state.pageQueries.clear();
        state.managerRequests = 0;
        state.findEntryObserver = nullptr;
        state.colour = kStartColour;
        state.managerAbsent = false;
        // The manager is allocated once and reused, so FrontEndManager returns the same pointer
        // across resets.
        if (state.manager == nullptr)
            state.manager = new std::uint8_t[kManagerBytes];   // lives as long as the process
        // Zeroing clears the page count and the active page, so no page is active until a test
        // shows one.
        std::memset(state.manager, 0, kManagerBytes);
    }
    // The pages are laid first, then the binding table is seeded.
    LayGamePages();
    SeedBindingTable();
}

} // namespace detail

using namespace detail;

// ---- Records -------------------------------------------------------------------------

std::vector<FrontEndCall> FrontEndCalls()
{
    // Returns a copy taken under the lock, so callers never see the list change underneath them.
    std::lock_guard<std::mutex> guard(FrontEnd().lock);
    return FrontEnd().calls;
}

void ClearFrontEndCalls()
{
    std::lock_guard<std::mutex> guard(FrontEnd().lock);
    FrontEnd().calls.clear();
}

std::vector<std::string> PageQueries()
{
    std::lock_guard<std::mutex> guard(FrontEnd().lock);
    return FrontEnd().pageQueries;
}

std::size_t ManagerRequests()
{
    std::lock_guard<std::mutex> guard(FrontEnd().lock);
    return FrontEnd().managerRequests;
}

// Clears both the page queries and the manager-request count together.
void ClearPageQueries()
{
    std::lock_guard<std::mutex> guard(FrontEnd().lock);
    FrontEnd().pageQueries.clear();
    FrontEnd().managerRequests = 0;
}

void OnFindEntry(std::function<void()> observer)
{
    std::lock_guard<std::mutex> guard(FrontEnd().lock);
    FrontEnd().findEntryObserver = std::move(observer);
}

// ---- Objects ---------------------------------------------------------------------------

void* FrontEndManager()
{
    return FrontEnd().manager;
}

// Reads the manager's memory directly. The count is clamped to kManagerPageCapacity, so a huge
// value set through SetPageCount reads only that many slots.
std::vector<void*> RegisteredPages()
{
    std::vector<void*> pages;
    const std::uint8_t* manager = FrontEnd().manager;
    if (manager == nullptr)
        return pages;
    std::uint32_t count = Get<std::uint32_t>(manager, kManagerPageCount);
    if (count > kManagerPageCapacity)
        count = kManagerPageCapacity;
    for (std::uint32_t i = 0; i < count; ++i)
        pages.push_back(Get<void*>(manager, kManagerPages + 4 * i));
    return pages;
}

void* FindPage(const std::string& name)
{
    // The first registered match wins, and null slots are skipped.
    for (void* page : RegisteredPages())
        if (page != nullptr && PairText(page, kPageName) == name)
            return page;
    return nullptr;
}

std::string PageName(const void* page)
{
    return page != nullptr ? PairText(page, kPageName) : std::string();
}

std::string ReturnPageName(const void* page)
{
    return page != nullptr ? PairText(page, kPageReturn) : std::string();
}

bool PageCompleted(const void* page)
{
    return page != nullptr && Get<std::uint8_t>(page, kPageCompleted) != 0;
}

std::vector<void*> PageEntries(const void* page)
{
    std::vector<void*> entries;
    if (page == nullptr)
        return entries;
    // Scans every slot and skips gaps, so the result is in slot order even when entries are
    // sparse.
    for (int slot = 0; slot < kPageSlotCount; ++slot)
        if (void* entry = Get<void*>(page, kPageSlots + 4 * slot))
            entries.push_back(entry);
    return entries;
}

void* EntryNamed(const void* page, const std::string& name)
{
    return FindEntryOn(page, name.c_str());
}

// A null entry gives a default view. The name is read as a NUL-terminated pointer separately from
// nameLength, so a mismatch between them stays visible.
EntryView ViewEntry(const void* entry)
{
    EntryView view;
    if (entry == nullptr)
        return view;
    const char* name = Get<const char*>(entry, kEntryName);
    view.name = name != nullptr ? name : "";
    view.nameLength = Get<std::uint32_t>(entry, kEntryName + 4);
    view.label = PairText(entry, kEntryLabel);
    view.kind = Get<std::int32_t>(entry, kEntryKind);
    view.colour = Get<Colour>(entry, kEntryColour);
    const Point position = Get<Point>(entry, kEntryPosition);
    const Point scale = Get<Point>(entry, kEntryScale);
    view.x = position.x;
    view.y = position.y;
    view.scaleX = scale.x;
    view.scaleY = scale.y;
    view.highlighted = Get<std::uint8_t>(entry, kEntryHighlighted) != 0;
    view.flag = Get<std::uint8_t>(entry, kEntryFlag);
    view.code = Get<std::int32_t>(entry, kEntryCode);
    return view;
}

// ---- The player at the menu -----------------------------------------------------------

namespace {

void* ActivePage()
{
    return FrontEnd().manager != nullptr ? Get<void*>(FrontEnd().manager, kManagerActivePage) : nullptr;
}

} // namespace

void SetFrontEndAbsent(bool absent)
{
    std::lock_guard<std::mutex> guard(FrontEnd().lock);
    FrontEnd().managerAbsent = absent;
}

void RenamePage(void* page, const std::string& name)
{
    SetPair(page, kPageName, name);
}

void SetPageCount(std::uint32_t count)
{
    Set<std::uint32_t>(FrontEnd().manager, kManagerPageCount, count);
}

// On false the active page stays as it was.
bool ShowPage(const std::string& name)
{
    void* page = FindPage(name);
    if (page == nullptr)
        return false;
    Set<void*>(FrontEnd().manager, kManagerActivePage, page);
    return true;
}

void ShowNoPage()
{
    Set<void*>(FrontEnd().manager, kManagerActivePage, nullptr);
}

std::string ActivePageName()
{
    return PageName(ActivePage());
}

// Highlights only the first entry with a matching name and clears every other one, including later
// duplicates. With no active page nothing matches and the result is false.
bool Highlight(const std::string& entryName)
{
    void* page = ActivePage();
    bool found = false;
    for (void* entry : PageEntries(page)) {
        const char* name = Get<const char*>(entry, kEntryName);
        const bool match = !found && name != nullptr && entryName == name;
        Set<std::uint8_t>(entry, kEntryHighlighted, match ? 1 : 0);
        found = found || match;
    }
    return found;
}

void ClearHighlight()
{
    for (void* entry : PageEntries(ActivePage()))
        Set<std::uint8_t>(entry, kEntryHighlighted, 0);
}

// The first highlighted entry decides the result: a non-link or nameless entry returns false
// without looking further.
bool FollowHighlightedLink()
{
    for (void* entry : PageEntries(ActivePage())) {
        if (Get<std::uint8_t>(entry, kEntryHighlighted) == 0)
            continue;
        const char* target = Get<const char*>(entry, kEntryName);
        if (Get<std::int32_t>(entry, kEntryKind) != kLinkEntryKind || target == nullptr)
            return false;
        return ShowPage(target);
    }
    return false;
}

bool GoBack()
{
    const std::string back = ReturnPageName(ActivePage());
    // False when the return name is empty or no registered page has that name.
    return !back.empty() && ShowPage(back);
}

// ---- Key texts --------------------------------------------------------------------------

namespace {

// Stops at the NUL terminator or after 256 units, whichever comes first.
std::u16string TextAt(const char16_t* text)
{
    std::u16string copy;
    for (std::size_t i = 0; text[i] != 0 && i < 256; ++i)
        copy.push_back(text[i]);
    return copy;
}

} // namespace

std::u16string MenuKeyText(std::int32_t code)
{
    using MenuRoutine = const char16_t*(__attribute__((cdecl)) *)(std::int32_t);
    // Calls the laid routine at its fixed address as cdecl. The sentinel values are compared
    // before any null check or read.
    const char16_t* text = reinterpret_cast<MenuRoutine>(kKeyTextMenuRoutine)(code);
    if (reinterpret_cast<std::uintptr_t>(text) == kUnbalancedStack)
        return u"<stack unbalanced>";
    if (reinterpret_cast<std::uintptr_t>(text) == kRegistersChanged)
        return u"<registers not kept>";
    if (text == nullptr)
        return u"<null>";
    return TextAt(text);
}

std::u16string EntryKeyText(const void* entry)
{
    return MenuKeyText(Get<std::int32_t>(entry, kEntryCode));
}

std::u16string GameKeyName(std::int32_t code)
{
    // Calls the C++ routine directly, bypassing the menu routine and its stack and register
    // checks; ECX and both stack words are zero.
    return TextAt(GameKeyNameRoutine(0, code, 0, 0));
}

// ---- The binding table --------------------------------------------------------------------

std::int8_t GameDefaultBinding(int index)
{
    return GameBinding(index);
}

std::int8_t BindingCode(int index)
{
    // Byte 0 is read back as signed, so a stored 0xDE becomes -34.
    return static_cast<std::int8_t>(*BindingCell(index));
}

void SetBindingCode(int index, std::int8_t code)
{
    *BindingCell(index) = static_cast<std::uint8_t>(code);
}

std::uint32_t BindingEntry(int index)
{
    std::uint32_t value = 0;
    // On this little-endian x86 layout byte 0 is the low byte, so index 3 as seeded {19, 0xA0, 3,
    // 0x5C} reads back as 0x5C03A013.
    std::memcpy(&value, BindingCell(index), sizeof value);
    return value;
}

} // namespace standin_game
