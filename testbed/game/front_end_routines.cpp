// The front end's routines at their fixed addresses: each address holds a
// jump to a C++ routine with exactly the game's convention, which does the
// work (allocates, constructs, adds to slots, registers, finds by name) and
// records the call for tests.

#include "testbed/game/front_end_internal.h"
#include "testbed/game/image_internal.h"
#include "testbed/win/standin_scope.h"

#include <xbyak/xbyak.h>

#include <cstdio>
#include <cstdlib>

// Lays the front end's routines at fixed addresses and does their work in C++. LayFrontEndRoutines
// writes a near jump at each address; the page-active address instead gets a stub that returns
// only AL as meaningful. Each Game* routine opens a standin::CodeScope, does the work through the
// unrecorded helpers (AllocateGameMemory, ConstructPageAt, NewEntry, AddEntryTo,
// RegisterWithManager, FindEntryOn), and appends a FrontEndCall for tests. The helpers are also
// called directly to lay pages without recording. Records, kept texts, allocations, the current
// colour and the manager all live in the one FrontEndState, guarded by its mutex.
#define GAME_CDECL __attribute__((cdecl, force_align_arg_pointer))
// Both conventions add force_align_arg_pointer because the game's callers align the stack to 4
// bytes only, so each routine realigns it on entry.
#define GAME_THISCALL __attribute__((thiscall, force_align_arg_pointer))

namespace standin_game::detail {

// Every routine reaches the single shared state through this function, and the static reference is
// bound once even when several threads get here first.
FrontEndState& FrontEnd()
{
    // Never destroyed: a module's worker may still call the game at exit.
    static FrontEndState& state = *new FrontEndState;
    return state;
}

std::string PairText(const void* object, std::uint32_t offset)
{
    // A pair is a 4-byte character pointer followed by a 32-bit length. At kPageName (0x23C), for
    // example, the pointer is read from 0x23C and the length from 0x240.
    const char* text = Get<const char*>(object, offset);
    const std::uint32_t length = Get<std::uint32_t>(object, offset + 4);
    // A null pointer yields an empty string whatever the length says, and the text is cut to the
    // length rather than at a NUL.
    return text != nullptr ? std::string(text, length) : std::string();
}

const char* KeepText(const std::string& text)
{
    // The terminating NUL is copied too (size + 1), so strcmp in FindEntryOn can read the copy.
    // The returned pointer lives as long as its element in state.texts.
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    FrontEndState& state = FrontEnd();
    std::lock_guard<std::mutex> guard(state.lock);
    state.texts.push_back(std::move(copy));
    return state.texts.back().get();
}

std::uint8_t* AllocateGameMemory(std::uint32_t size)
{
    // Fresh memory of the game's allocator is not cleared; a fill pattern
    // shows a reader that relies on zeros.
    auto memory = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
    // Only `size` bytes are filled. A zero-size request still gets one unfilled byte, so the
    // pointer returned is non-null and distinct.
    std::memset(memory.get(), 0xCD, size);
    FrontEndState& state = FrontEnd();
    std::lock_guard<std::mutex> guard(state.lock);
    state.allocations.push_back(std::move(memory));
    return state.allocations.back().get();
}

void* ConstructPageAt(void* memory)
{
    // The memory must hold at least kPageBytes (736). Zeroing makes all 125 slots null (0x18 up to
    // 0x20C, just below kPageCompleted at 0x210), which AddEntryTo needs because fresh memory
    // holds 0xCD.
    std::memset(memory, 0, kPageBytes);
    Set<std::uint32_t>(memory, 0, kPageTag);
    // Sets the three flag bytes 0x2D9, 0x2DA and 0x2DB to 1.
    for (std::uint32_t i = 0; i < 3; ++i)
        Set<std::uint8_t>(memory, kPageFlags + i, 1);
    return memory;
}

void* NewEntry(std::int32_t kind, const std::string& name, const std::string& label, Point position,
               Point scale)
{
    std::uint8_t* entry = AllocateGameMemory(kEntryBytes);
    // Clears the 0xCD fill so the fields not set below, such as kEntryHighlighted, kEntryFlag and
    // kEntryCode, read as zero.
    std::memset(entry, 0, kEntryBytes);
    Set<std::uint32_t>(entry, 0, kEntryTag);
    // An empty name leaves the name pointer null, so FindEntryOn never matches the entry. Text and
    // binding entries are made this way.
    if (!name.empty()) {
        Set<const char*>(entry, kEntryName, KeepText(name));
        Set<std::uint32_t>(entry, kEntryName + 4, static_cast<std::uint32_t>(name.size()));
    }
    // The label is always kept, even when empty: "" becomes a pointer to a lone NUL with length 0.
    Set<const char*>(entry, kEntryLabel, KeepText(label));
    Set<std::uint32_t>(entry, kEntryLabel + 4, static_cast<std::uint32_t>(label.size()));
    Set<Point>(entry, kEntryPosition, position);
    Set<Point>(entry, kEntryScale, scale);
    Colour colour;
    {
        // The colour is copied under the lock at creation, so a later GameSetColour leaves entries
        // already made unchanged.
        FrontEndState& state = FrontEnd();
        std::lock_guard<std::mutex> guard(state.lock);
        colour = state.colour;
    }
    Set<Colour>(entry, kEntryColour, colour);
    Set<std::int32_t>(entry, kEntryKind, kind);
    return entry;
}

void AddEntryTo(void* page, void* entry)
{
    // Fills the first null slot, at 0x18 + 4 * slot (slot 2 is at 0x20). Adding the same entry
    // twice takes two slots.
    for (int slot = 0; slot < kPageSlotCount; ++slot) {
        const std::uint32_t offset = kPageSlots + 4 * slot;
        if (Get<void*>(page, offset) == nullptr) {
            Set<void*>(page, offset, entry);
            return;
        }
    }
    // A full page drops the entry, as the game's fixed array must.
}

void RegisterWithManager(void* page)
{
    // The manager must already be set, because it is read without a null check.
    std::uint8_t* manager = FrontEnd().manager;
    const std::uint32_t count = Get<std::uint32_t>(manager, kManagerPageCount);
    // Capacity is (0xF0 - 0x28) / 4 = 50: the 50th page goes at 0x28 + 4 * 49 = 0xEC, and any
    // later page is dropped silently. The same page can be registered more than once.
    if (count >= kManagerPageCapacity)
        return;
    Set<void*>(manager, kManagerPages + 4 * count, page);
    Set<std::uint32_t>(manager, kManagerPageCount, count + 1);
}

void* FindEntryOn(const void* page, const char* name)
{
    if (page == nullptr || name == nullptr)
        return nullptr;
    // Returns the first match in slot order, comparing case-sensitively. Empty slots and unnamed
    // entries are skipped.
    for (int slot = 0; slot < kPageSlotCount; ++slot) {
        void* entry = Get<void*>(page, kPageSlots + 4 * slot);
        if (entry == nullptr)
            continue;
        const char* entryName = Get<const char*>(entry, kEntryName);
        if (entryName != nullptr && std::strcmp(entryName, name) == 0)
            return entry;
    }
    return nullptr;
}

namespace {

void Record(FrontEndCall call)
{
    FrontEndState& state = FrontEnd();
    std::lock_guard<std::mutex> guard(state.lock);
    state.calls.push_back(std::move(call));
}

std::string TextOf(const TextPair* pair)
{
    // A null pair and a pair with a null text both give an empty string.
    return pair != nullptr && pair->text != nullptr ? std::string(pair->text, pair->length) : std::string();
}

Point PointOf(const Point* point)
{
    // A null point reads as the origin.
    return point != nullptr ? *point : Point{0, 0};
}

// What every entry maker records: the label it was given, where, at what
// scale, and the entry it made.
FrontEndCall EntryMade(FrontEndCallKind kind, const std::string& label, Point where, Point scale, const void* entry)
{
    FrontEndCall call;
    call.kind = kind;
    call.text = label;
    call.x = where.x;
    call.y = where.y;
    call.scaleX = scale.x;
    call.scaleY = scale.y;
    // The entry's address goes into result, so a test can follow it to later AddEntry or FindEntry
    // records.
    call.result = reinterpret_cast<std::uintptr_t>(entry);
    return call;
}

// ---- The routines, with the game's conventions -----------------------------------

GAME_CDECL void* GameGetManager()
{
    const standin::CodeScope scope;
    FrontEndState& state = FrontEnd();
    std::lock_guard<std::mutex> guard(state.lock);
    // Every request is counted, including those answered with null while managerAbsent is set.
    ++state.managerRequests;
    return state.managerAbsent ? nullptr : state.manager;
}

GAME_THISCALL std::uint8_t GameIsPageActive(void* manager, const TextPair* name)
{
    const standin::CodeScope scope;
    // The query is recorded before any check, so a null name is logged as "". The log stops
    // growing at kPageQueryLimit (100000) entries.
    const std::string asked = TextOf(name);
    {
        FrontEndState& state = FrontEnd();
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.pageQueries.size() < kPageQueryLimit)
            state.pageQueries.push_back(asked);
    }
    // The manager pointer from ECX is read without a null check. Its active-page field is at 0xF4.
    const void* active = Get<void*>(manager, kManagerActivePage);
    if (active == nullptr || name == nullptr)
        return 0;
    // Both texts are compared in full, with their lengths, so "Main" does not match "MainMenu".
    return PairText(active, kPageName) == asked ? 1 : 0;
}

GAME_CDECL void* GameAllocate(std::uint32_t size)
{
    const standin::CodeScope scope;
    void* memory = AllocateGameMemory(size);
    FrontEndCall call;
    call.kind = FrontEndCallKind::Allocate;
    // The argument records the requested size, and the result records the block returned.
    call.argument = size;
    call.result = reinterpret_cast<std::uintptr_t>(memory);
    Record(call);
    return memory;
}

GAME_THISCALL void* GameConstructPage(void* memory)
{
    const standin::CodeScope scope;
    void* page = ConstructPageAt(memory);
    FrontEndCall call;
    call.kind = FrontEndCallKind::ConstructPage;
    call.object = reinterpret_cast<std::uintptr_t>(memory);
    call.result = reinterpret_cast<std::uintptr_t>(page);
    Record(call);
    return page;
}

GAME_CDECL void GameSetColour(std::int32_t r, std::int32_t g, std::int32_t b, std::int32_t a)
{
    const standin::CodeScope scope;
    FrontEndCall call;
    call.kind = FrontEndCallKind::SetColour;
    call.colour = Colour{r, g, b, a};
    {
        FrontEndState& state = FrontEnd();
        std::lock_guard<std::mutex> guard(state.lock);
        // Only entries made after this call take the new colour.
        state.colour = call.colour;
    }
    Record(call);
}

GAME_CDECL void* GameMakeTextEntry(const TextPair* text, const Point* position, const Point* scale)
{
    const standin::CodeScope scope;
    const Point where = PointOf(position);
    const Point size = PointOf(scale);
    // A text entry has no name, only its label.
    void* entry = NewEntry(kTextEntryKind, "", TextOf(text), where, size);
    Record(EntryMade(FrontEndCallKind::MakeTextEntry, TextOf(text), where, size, entry));
    return entry;
}

GAME_CDECL void* GameMakeBindingEntry(const TextPair* label, const Point* position, const TextPair* labelAgain,
                                      const Point* scale)
{
    const standin::CodeScope scope;
    const Point where = PointOf(position);
    const Point size = PointOf(scale);
    void* entry = NewEntry(kKeyBindingEntryKind, "", TextOf(label), where, size);
    FrontEndCall call = EntryMade(FrontEndCallKind::MakeBindingEntry, TextOf(label), where, size, entry);
    // The repeated label is recorded but not stored in the entry.
    call.secondText = TextOf(labelAgain);
    Record(call);
    return entry;
}

GAME_CDECL void* GameMakeLinkEntry(const TextPair* target, const TextPair* label, const Point* position,
                                   std::int32_t last)
{
    const standin::CodeScope scope;
    const Point where = PointOf(position);
    // A link entry is named after the page it opens.
    void* entry = NewEntry(kLinkEntryKind, TextOf(target), TextOf(label), where, Point{1, 1});
    // The call takes no scale, so none is recorded.
    FrontEndCall call = EntryMade(FrontEndCallKind::MakeLinkEntry, TextOf(label), where, Point{0, 0}, entry);
    call.secondText = TextOf(target);
    // A negative `last` is recorded as its bit pattern: -1 becomes 0xFFFFFFFF.
    call.argument = static_cast<std::uint32_t>(last);
    Record(call);
    return entry;
}

GAME_THISCALL void GameAddEntry(void* page, void* entry)
{
    const standin::CodeScope scope;
    // A null page or entry changes no slot, but the call is still recorded.
    if (page != nullptr && entry != nullptr)
        AddEntryTo(page, entry);
    FrontEndCall call;
    call.kind = FrontEndCallKind::AddEntry;
    call.object = reinterpret_cast<std::uintptr_t>(page);
    call.argument = reinterpret_cast<std::uintptr_t>(entry);
    Record(call);
}

GAME_THISCALL void GameCompletePage(void* page)
{
    const standin::CodeScope scope;
    // Marks the page complete with the byte at kPageCompleted (0x210).
    if (page != nullptr)
        Set<std::uint8_t>(page, kPageCompleted, 1);
    FrontEndCall call;
    call.kind = FrontEndCallKind::CompletePage;
    call.object = reinterpret_cast<std::uintptr_t>(page);
    Record(call);
}

GAME_THISCALL void GameRegisterPage(void* manager, void* page)
{
    const standin::CodeScope scope;
    // A page is registered only when the manager passed in is the state's own manager. Any other
    // manager pointer is recorded but ignored.
    if (page != nullptr && manager == FrontEnd().manager)
        RegisterWithManager(page);
    FrontEndCall call;
    call.kind = FrontEndCallKind::RegisterPage;
    call.object = reinterpret_cast<std::uintptr_t>(manager);
    call.argument = reinterpret_cast<std::uintptr_t>(page);
    Record(call);
}

GAME_THISCALL void* GameFindEntry(void* page, const char* const* nameCell)
{
    const standin::CodeScope scope;
    std::function<void()> observer;
    {
        FrontEndState& state = FrontEnd();
        std::lock_guard<std::mutex> guard(state.lock);
        // The observer is copied under the lock and run after releasing it, so the observer can
        // call routines that take the lock.
        observer = state.findEntryObserver;
    }
    if (observer)
        observer();
    // nameCell points to the name's character pointer, and a null cell reads as no name.
    const char* name = nameCell != nullptr ? *nameCell : nullptr;
    void* entry = FindEntryOn(page, name);
    FrontEndCall call;
    call.kind = FrontEndCallKind::FindEntry;
    call.object = reinterpret_cast<std::uintptr_t>(page);
    call.text = name != nullptr ? name : "";
    call.result = reinterpret_cast<std::uintptr_t>(entry);
    Record(call);
    return entry;
}

void Check(bool laidRight, const char* what)
{
    if (!laidRight) {
        std::fprintf(stderr, "stand-in game: %s is not at its fixed address\n", what);
        // A routine that is not where the game calls it would make every later result meaningless,
        // so the program stops here.
        std::abort();
    }
}

void Jump(std::uintptr_t address, const void* routine)
{
    // The generator writes into a 16-byte buffer at the fixed address itself. The check confirms
    // the code began there and not in a buffer of Xbyak's own.
    Xbyak::CodeGenerator code(16, reinterpret_cast<void*>(address));
    code.jmp(routine, Xbyak::CodeGenerator::T_NEAR);
    Check(code.getCode() == reinterpret_cast<const std::uint8_t*>(address), "a front-end routine");
}

// Leftovers the game's byte-returning routine leaves in EAX above AL, as
// compiled code that sets only AL does.
constexpr std::uint32_t kJunkAboveAl = 0xA5C3E100;

// 0x5623F0 answers in AL only: the rest of EAX is junk, so a caller that
// tests all of EAX sees every page as active.
void LayByteAnswer(std::uintptr_t address, const void* routine)
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(32, reinterpret_cast<void*>(address));
    // On entry the return address is at [esp] and the name pair at [esp + 4]. The pushed copy
    // becomes the C++ routine's one stack argument.
    code.push(dword[esp + 4]);   // the name pair; the manager stays in ECX
    code.call(routine);          // thiscall: removes the argument it was given
    // Zero-extending drops whatever the C++ routine left above AL, so the upper bits are exactly
    // kJunkAboveAl. An answer of 0 leaves EAX at 0xA5C3E100, which is non-zero as a whole.
    code.movzx(eax, al);
    code.or_(eax, kJunkAboveAl);
    // Removes the caller's one pushed argument, as the thiscall convention requires.
    code.ret(4);
    Check(code.getCode() == reinterpret_cast<const std::uint8_t*>(address), "a front-end routine");
}

} // namespace

void LayFrontEndRoutines()
{
    // Eleven of the twelve addresses get a plain jump; only the page-active address gets the
    // byte-answer stub.
    Jump(kGetFrontEndManager, reinterpret_cast<const void*>(&GameGetManager));
    LayByteAnswer(kIsPageActive, reinterpret_cast<const void*>(&GameIsPageActive));
    Jump(kGameAllocate, reinterpret_cast<const void*>(&GameAllocate));
    Jump(kConstructPage, reinterpret_cast<const void*>(&GameConstructPage));
    Jump(kSetEntryColour, reinterpret_cast<const void*>(&GameSetColour));
    Jump(kMakeTextEntry, reinterpret_cast<const void*>(&GameMakeTextEntry));
    Jump(kMakeBindingEntry, reinterpret_cast<const void*>(&GameMakeBindingEntry));
    Jump(kMakeLinkEntry, reinterpret_cast<const void*>(&GameMakeLinkEntry));
    Jump(kAddEntry, reinterpret_cast<const void*>(&GameAddEntry));
    Jump(kCompletePage, reinterpret_cast<const void*>(&GameCompletePage));
    Jump(kRegisterPage, reinterpret_cast<const void*>(&GameRegisterPage));
    Jump(kFindEntry, reinterpret_cast<const void*>(&GameFindEntry));
}

} // namespace standin_game::detail
