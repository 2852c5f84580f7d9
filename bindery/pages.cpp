// Bindery's "mymovementkeys" and "myactionkeys" pages, built through the
// game's own page routines, and the Enter handling on them.

#include "bindery/pages.h"
#include "bindery/c_locale_number.h"

#include "bindery/bindings.h"
#include "bindery/bindings_file.h"
#include "bindery/worker.h"
#include "host/bindery.h"

#include <cstdlib>
#include <cstring>

// Builds two extra controls pages from the game's own page routines, keeps the key-binding entries
// of each in a list, and reacts to Enter on them. BuildCustomPages runs BuildPage once per page,
// and BuildPage stores the page pointer before adding rows, because AddBindingEntry compares its
// page against movementPage and actionPage to choose the list that records the entry.
// LinkCustomPages renames two entries of the game's "controls" page so they lead to the new pages.
// Later, RefreshEntries copies the host table's codes onto the listed entries, and
// ActivateSelectedEntry either hands an entry to the key capture through state shared under
// bindingsLock or restores the defaults and saves them.
void* movementPage = nullptr;
void* actionPage = nullptr;
std::vector<void*> movementEntries;
std::vector<void*> actionEntries;

namespace {

// A page handed to the game's front end is the game's from then on: it is
// never built or registered a second time, even when the start-up step that
// built it was cut short and runs again.
bool movementRegistered = false;
bool actionRegistered = false;

namespace hb = host::bindery;

// Drawn at the top of both pages; exactly 26 characters.
constexpr char kCreditLine[] = "Bindery key rebinding v1.0";
// sizeof counts the terminating null, hence the minus one; changing the text's length breaks the
// build.
static_assert(sizeof kCreditLine - 1 == 26);
constexpr char kNotice[] = "Notice: Use arrow and enter keys to set new keybinds";
constexpr char kResetName[] = "reset_button";

// Red, green, blue and alpha, handed unchanged to the game's colour routine, which is called
// before the entries it should apply to are made.
struct Colour {
    std::int32_t r, g, b, a;
};
constexpr Colour kHeadingColour{150, 30, 0, 170};
constexpr Colour kEntryColour{200, 210, 175, 170};
constexpr Colour kMouseEntryColour{108, 82, 75, 170};
constexpr hb::Vec2 kBindingScale{0.7f, 0.7f};

// One binding row: the shown label, the index into the host binding table, the entry's name and
// its position on the page.
struct Row {
    const char* label;
    std::int32_t action;
    const char* name;   // the action index in decimal: the entry's name for good
    float x;
    float y;
};

// Two columns, at x 0.1 and 0.52; each name must spell its action in decimal, since EntryAction
// reads the action back from the name.
constexpr Row kMovementRows[] = {
    {"A_FWD_PC", 17, "17", 0.1f, 0.25f},     {"A_BACK_PC", 18, "18", 0.1f, 0.3f},
    {"A_STRFL_PC", 19, "19", 0.1f, 0.35f},   {"A_STRFR_PC", 20, "20", 0.1f, 0.4f},
    {"A_PEEKL_PC", 21, "21", 0.1f, 0.5f},    {"A_PEEKR_PC", 22, "22", 0.1f, 0.55f},
    {"A_LKBK_PC", 2, "2", 0.1f, 0.6f},       {"grapple", 12, "12", 0.52f, 0.25f},
    {"A_RUN_PC", 29, "29", 0.52f, 0.3f},     {"A_CRAWL_PC", 45, "45", 0.52f, 0.35f},
    {"crouch", 46, "46", 0.52f, 0.4f},       {"A_SNEAK_PC", 28, "28", 0.52f, 0.5f},
    {"A_WALLH_PC", 1, "1", 0.52f, 0.55f},    {"A_CLIMB_PC", 11, "11", 0.52f, 0.6f},
};

constexpr Row kActionRows[] = {
    {"fire/hard punch", 7, "7", 0.1f, 0.25f}, {"A_RLOAD_PC", 3, "3", 0.1f, 0.3f},
    {"A_FIREW_PC", 9, "9", 0.1f, 0.35f},      {"A_EXECU_PC", 53, "53", 0.1f, 0.4f},
    {"USE", 0, "0", 0.1f, 0.5f},              {"A_INV1_PC", 39, "39", 0.1f, 0.55f},
    {"A_INV2_PC", 40, "40", 0.1f, 0.6f},      {"A_INV3_PC", 41, "41", 0.1f, 0.65f},
    {"A_INV4_PC", 42, "42", 0.1f, 0.7f},      {"A_MENU_PC", 24, "24", 0.52f, 0.25f},
    {"A_PICUP_PC", 4, "4", 0.52f, 0.3f},      {"A_DROP_PC", 5, "5", 0.52f, 0.35f},
    {"A_BLOCK_PC", 14, "14", 0.52f, 0.4f},    {"A_ZMIN_PC", 25, "25", 0.52f, 0.5f},
    {"A_ZMOUT_PC", 26, "26", 0.52f, 0.55f},   {"A_GUNAM_PC", 31, "31", 0.52f, 0.6f},
    {"A_TARGT_PC", 32, "32", 0.52f, 0.65f},   {"A_FP_PC", 38, "38", 0.52f, 0.7f},
    {"toggle torch", 48, "48", 0.52f, 0.75f},
};

// Everything BuildPage needs for one page, including pointers to the globals it fills, so one
// routine serves both pages.
struct PageSpec {
    void** page;
    bool* registered;
    std::vector<void*>* entries;
    const char* name;
    const char* title;
    const Row* rows;
    std::size_t rowCount;
};

// The length is strlen of the text, without its null; the pair points into the text, so the text
// must outlive the pair's use.
hb::NamePair Pair(const char* text)
{
    return hb::NamePair{text, static_cast<std::uint32_t>(std::strlen(text))};
}

// Stores the pointer, then its 32-bit length four bytes later; the text is not copied, so only
// literals and other static text are passed here.
void SetPair(void* object, std::uint32_t offset, const char* text)
{
    WriteHostField<const char*>(object, offset, text);
    WriteHostField<std::uint32_t>(object, offset + 4, static_cast<std::uint32_t>(std::strlen(text)));
}

void* FrontEndManager()
{
    return reinterpret_cast<hb::FrontEndManagerFn>(hb::kFrontEndManager)();
}

void SetColour(const Colour& colour)
{
    reinterpret_cast<hb::SetColourFn>(hb::kSetColour)(colour.r, colour.g, colour.b, colour.a);
}

void AddEntry(void* page, void* entry)
{
    reinterpret_cast<hb::AddEntryFn>(hb::kAddEntry)(page, entry);
}

void* MakeTextEntry(const char* text, hb::Vec2 position, hb::Vec2 scale)
{
    const hb::NamePair pair = Pair(text);
    return reinterpret_cast<hb::MakeTextEntryFn>(hb::kMakeTextEntry)(&pair, &position, &scale);
}

void AddTextEntry(void* page, const char* text, hb::Vec2 position, hb::Vec2 scale)
{
    if (void* entry = MakeTextEntry(text, position, scale))
        AddEntry(page, entry);
}

// The entry with the highlight among the page's slots, or null.
void* HighlightedEntry(void* page)
{
    // Slots are scanned in order and the first highlighted entry wins; empty slots are skipped.
    for (std::uint32_t slot = 0; slot < hb::kPageEntrySlotCount; ++slot) {
        void* entry = ReadHostField<void*>(page, hb::kPageEntrySlots + 4 * slot);
        if (entry != nullptr && ReadHostField<std::uint8_t>(entry, hb::kEntryHighlighted) != 0)
            return entry;
    }
    return nullptr;
}

// The action index an entry stands for, from its name; false for an entry
// without a name.
bool EntryAction(void* entry, std::int32_t& action)
{
    const char* name = ReadHostField<const char*>(entry, hb::kEntryName);
    if (name == nullptr)
        return false;
    action = static_cast<std::int32_t>(CLocaleStrtol(name, nullptr, 10));
    return true;
}

void BuildPage(const PageSpec& spec)
{
    // A registered page belongs to the game, so a rerun of start-up returns here instead of
    // building a duplicate.
    if (*spec.registered)
        return;
    // The one allocation of our own, before anything is asked of the game:
    // running out of memory then leaves no half-built page behind.
    spec.entries->clear();
    spec.entries->reserve(spec.rowCount);

    // If allocation or construction fails, registered stays false and the next call starts over.
    void* memory = reinterpret_cast<hb::AllocateFn>(hb::kAllocate)(hb::kPageSize);
    if (memory == nullptr)
        return;
    void* page = reinterpret_cast<hb::ConstructPageFn>(hb::kConstructPage)(memory);
    if (page == nullptr)
        return;
    *spec.page = page;

    // The own name is what IsPageActive asks about and what LinkCustomPages gives the "controls"
    // entries.
    SetPair(page, hb::kPageOwnName, spec.name);
    SetPair(page, hb::kPageReturnName, "controls");
    for (std::uint32_t i = 0; i < 3; ++i)
        WriteHostField<std::uint8_t>(page, hb::kPageFlags + i, 0);

    SetColour(kHeadingColour);
    AddTextEntry(page, kCreditLine, {0.1f, 0.02f}, {0.6f, 0.6f});
    AddTextEntry(page, kNotice, {0.55f, 0.89f}, {0.7f, 0.7f});
    AddTextEntry(page, spec.title, {0.08f, 0.124f}, {1.3f, 1.4f});

    SetColour(kEntryColour);
    // *spec.page was set above before any row is added: AddBindingEntry recognises the page by
    // that pointer and only then records the entry in spec.entries.
    for (std::size_t i = 0; i < spec.rowCount; ++i) {
        const Row& row = spec.rows[i];
        AddBindingEntry(page, row.label, row.x, row.y, row.action, row.name);
    }

    const hb::NamePair target = Pair("controls");
    const hb::NamePair apply = Pair("apply");
    const hb::Vec2 applyPosition{0.1f, 0.9f};
    // The "apply" link leads back to "controls"; ActivateSelectedEntry leaves it to the game.
    if (void* link = reinterpret_cast<hb::MakeLinkEntryFn>(hb::kMakeLinkEntry)(&target, &apply, &applyPosition, 0))
        AddEntry(page, link);

    // The reset entry is recognised by its name kResetName; it is never put in the entries list,
    // so refreshes and resets do not touch it.
    if (void* reset = MakeTextEntry("reset", {0.25f, 0.9f}, {0.0f, 0.0f})) {
        WriteHostField<std::uint8_t>(reset, hb::kEntryFlag, 1);
        SetPair(reset, hb::kEntryName, kResetName);
        AddEntry(page, reset);
    }

    reinterpret_cast<hb::CompletePageFn>(hb::kCompletePage)(page);
    // A front end that has gone away cannot take the page (the game would
    // fault on a null manager); the page then stays unreachable.
    void* manager = FrontEndManager();
    if (manager == nullptr)
        return;
    // Only a successful registration marks the page; after a null manager the next call builds it
    // again with a fresh entries list.
    reinterpret_cast<hb::RegisterPageFn>(hb::kRegisterPage)(manager, page);
    *spec.registered = true;
}

} // namespace

// Each page is built on its own, so one may be registered while the other is retried later.
void BuildCustomPages()
{
    BuildPage({&movementPage, &movementRegistered, &movementEntries, "mymovementkeys", "MOVMAP_T", kMovementRows,
               std::size(kMovementRows)});
    BuildPage({&actionPage, &actionRegistered, &actionEntries, "myactionkeys", "ACTMAP_T", kActionRows, std::size(kActionRows)});
}

// Swapping with an empty vector frees the lists' storage, not just their contents; the pages
// themselves are only forgotten.
void ResetPagesState()
{
    movementPage = nullptr;
    actionPage = nullptr;
    std::vector<void*>().swap(movementEntries);
    std::vector<void*>().swap(actionEntries);
    movementRegistered = false;
    actionRegistered = false;
}

void AddBindingEntry(void* page, const char* label, float x, float y, std::int32_t actionIndex,
                     const char* entryName)
{
    // A negative code is a mouse button, drawn in the mouse colour; the normal colour is set back
    // at the end so later rows use it.
    const KeyCode code = ReadHostBinding(actionIndex);
    const bool mouse = code < 0;
    if (mouse)
        SetColour(kMouseEntryColour);

    const hb::NamePair labelPair = Pair(label);
    const hb::Vec2 position{x, y};
    void* entry = reinterpret_cast<hb::MakeBindingEntryFn>(hb::kMakeBindingEntry)(&labelPair, &position, &labelPair,
                                                                                 &kBindingScale);
    if (entry != nullptr) {
        WriteHostField<std::int32_t>(entry, hb::kEntryKeyCode, code);
        SetPair(entry, hb::kEntryName, entryName);
        if (!mouse)
            WriteHostField<std::uint8_t>(entry, hb::kEntryFlag, 1);
        AddEntry(page, entry);
        // Entries are listed only for the two custom pages; on any other page the entry is added
        // but not tracked.
        if (page == movementPage)
            movementEntries.push_back(entry);
        else if (page == actionPage)
            actionEntries.push_back(entry);
    }

    if (mouse)
        SetColour(kEntryColour);
}

// Renames entries only on the first registered page named "controls", then returns; without a
// front end it does nothing.
void LinkCustomPages()
{
    const std::uint8_t* manager = static_cast<const std::uint8_t*>(FrontEndManager());
    if (manager == nullptr)
        return;
    // The page pointers sit inline between +0x28 and the count at +0xF0; a
    // count beyond that room is not believed.
    constexpr std::uint32_t kPageRoom = (hb::kManagerPageCount - hb::kManagerPages) / 4;
    // Clamping keeps the loop's reads inside the inline pointer array even if the count field
    // holds a larger value.
    std::uint32_t count = ReadHostField<std::uint32_t>(manager, hb::kManagerPageCount);
    if (count > kPageRoom)
        count = kPageRoom;

    const auto findEntry = reinterpret_cast<hb::FindEntryFn>(hb::kFindEntry);
    for (std::uint32_t i = 0; i < count; ++i) {
        void* page = ReadHostField<void*>(manager, hb::kManagerPages + 4 * i);
        if (page == nullptr)
            continue;
        const char* name = ReadHostField<const char*>(page, hb::kPageOwnName);
        if (name == nullptr || std::strcmp(name, "controls") != 0)
            continue;
        const char* movementName = "movementkeys";
        const char* actionName = "actionkeys";
        // findEntry is given the address of the name pointer, not the name itself.
        if (void* entry = findEntry(page, &movementName))
            SetPair(entry, hb::kEntryName, "mymovementkeys");
        if (void* entry = findEntry(page, &actionName))
            SetPair(entry, hb::kEntryName, "myactionkeys");
        return;
    }
}

// Each entry's action is read back from its name, and that action's current host code is written
// onto the entry.
void RefreshEntries(const std::vector<void*>& entries)
{
    for (void* entry : entries) {
        std::int32_t action = 0;
        if (entry == nullptr || !EntryAction(entry, action))
            continue;
        // The unsigned cast lets one test reject both negative and too-large actions: -1 becomes
        // 4294967295.
        if (static_cast<std::uint32_t>(action) <= hb::kHighestActionIndex)
            WriteHostField<std::int32_t>(entry, hb::kEntryKeyCode, ReadHostBinding(action));
    }
}

void ActivateSelectedEntry()
{
    void* page = nullptr;
    // The movement page is checked first; if neither custom page is active, Enter does nothing.
    if (movementPage != nullptr && IsPageActive("mymovementkeys"))
        page = movementPage;
    else if (actionPage != nullptr && IsPageActive("myactionkeys"))
        page = actionPage;
    else
        return;

    void* entry = HighlightedEntry(page);
    if (entry == nullptr)
        return;

    // A binding entry shows the waiting marker -1 and goes to the worker's capture; those fields
    // are shared with the worker pass, so they are set under bindingsLock, and enterBlocked makes
    // the worker wait for this Enter to be released before scanning for a key.
    if (ReadHostField<std::int32_t>(entry, hb::kEntryKind) == hb::kBindingEntryKind) {
        WriteHostField<std::int32_t>(entry, hb::kEntryKeyCode, kPressAKey);
        EnterCriticalSection(&bindingsLock);
        capturedEntry = entry;
        capturePending = true;
        LeaveCriticalSection(&bindingsLock);
        enterBlocked = true;
        return;
    }

    const char* name = ReadHostField<const char*>(entry, hb::kEntryName);
    if (name == nullptr || std::strcmp(name, kResetName) != 0)
        return;   // "apply" and the texts: the game handles them, or nothing does

    void* resetPage = movementVisible ? movementPage : actionPage;
    if (resetPage == nullptr)
        return;
    const std::vector<void*>& entries = resetPage == movementPage ? movementEntries : actionEntries;

    // Each default goes into the host table when its action is in range, and managed actions also
    // record it as their custom code.
    for (const auto& [action, code] : defaultBindings) {
        if (static_cast<std::uint32_t>(action) <= hb::kHighestActionIndex)
            WriteHostBinding(action, code);
        if (IsManagedAction(action)) {
            customCode[action] = code;
            hasCustom[action] = true;
        }
    }
    // Only the chosen page's entries are redrawn; an entry whose action has no default keeps its
    // current code.
    for (void* shown : entries) {
        std::int32_t action = 0;
        if (shown == nullptr || !EntryAction(shown, action))
            continue;
        const auto found = defaultBindings.find(action);
        if (found != defaultBindings.end())
            WriteHostField<std::int32_t>(shown, hb::kEntryKeyCode, found->second);
    }
    // Saved last, once the table and the shown entries agree.
    SaveBindings();
}
