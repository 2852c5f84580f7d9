// The game's timed blood decals: the routines at their fixed addresses, the
// objects they answer with, and the update that makes the call at 0x5AD857.

#include "testbed/game/caller_code.h"
#include "testbed/game/decals.h"
#include "testbed/game/image_internal.h"
#include "testbed/game/register_marks.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace standin_game {
namespace decals {
namespace {

// The same conventions as the camera routines: thiscall takes the object in ECX, cdecl takes
// everything on the stack, and each entry realigns the stack.
#define GAME_THISCALL __attribute__((thiscall, force_align_arg_pointer))
#define GAME_CDECL __attribute__((cdecl, force_align_arg_pointer))

// The game's layout of its objects.
constexpr std::uint32_t kObjectClockOwner = 0x2BC;
// Offsets in the object hold pointers to the record and the clock owner, which ResetDecals sets.
// The record holds the holder pointer, and the holder holds a sequence number.
constexpr std::uint32_t kObjectRecord = 0x1144;
constexpr std::uint32_t kObjectPlacedFirst = 0x1150;
constexpr std::uint32_t kObjectPlacedSecond = 0x1154;
constexpr std::uint32_t kRecordHolder = 0x1040;
constexpr std::uint32_t kHolderSequence = 0x1BC;
constexpr std::uint32_t kClockNow = 0x20;
constexpr std::uint32_t kSettingsWord = 0xF0;
// Each entries table holds rows of kRowEntries 32-byte entries. Each counts table holds one 4-byte
// count per row.
constexpr std::uint32_t kFirstEntries = 0x24F44;
constexpr std::uint32_t kFirstCounts = 0x68244;
constexpr std::uint32_t kSecondEntries = 0x687A4;
constexpr std::uint32_t kSecondCounts = 0xABAA4;
// The block ends right after the second counts table, with four bytes for each of the kRowCount
// rows.
constexpr std::uint32_t kBlockSize = kSecondCounts + kRowCount * 4;

// Every region the routines hand out lives here, each aligned to 16 bytes; ResetDecals zeroes all
// of it at once.
struct Arena {
    alignas(16) std::uint8_t object[0x1200];
    alignas(16) std::uint8_t record[0x1100];
    alignas(16) std::uint8_t holder[0x200];
    alignas(16) std::uint8_t clockOwner[0x40];
    alignas(16) std::uint8_t clock[0x40];
    alignas(16) std::uint8_t placer[0x40];
    alignas(16) std::uint8_t source[0x40];
    alignas(16) std::uint8_t settings[0x100];
    alignas(16) std::uint8_t block[kBlockSize];
};

// Allocated once and never freed: modules may hold its addresses.
Arena& Memory()
{
    static Arena* arena = new Arena();
    return *arena;
}

std::uintptr_t At(const std::uint8_t* bytes)
{
    return reinterpret_cast<std::uintptr_t>(bytes);
}

// By default every lookup succeeds and both indices are 0. A false flag makes the matching routine
// return null.
struct Answers {
    bool tableBlock = true;
    bool placer = true;
    bool source = true;
    bool clock = true;
    std::int32_t sequence = 0;
    std::int32_t variant = 0;
};

// recordLock guards answers, routineCalls, placements and placementHook. The Arena's bytes are not
// under it.
std::mutex recordLock;
Answers answers;
std::vector<RoutineCall> routineCalls;
std::vector<Placement> placements;
std::function<void(std::size_t)> placementHook;

void Note(std::uintptr_t routine, const void* self)
{
    std::lock_guard<std::mutex> lock(recordLock);
    routineCalls.push_back({routine, reinterpret_cast<std::uintptr_t>(self)});
}

// Returns a copy of the answers taken under the lock, so a routine can read all of them without
// holding the lock while it returns.
Answers Current()
{
    std::lock_guard<std::mutex> lock(recordLock);
    return answers;
}

template <typename Value>
void SetAnswer(Value Answers::*answer, Value value)
{
    std::lock_guard<std::mutex> lock(recordLock);
    answers.*answer = value;
}

// Reached through the update's call to kOwnRoutine; it only notes the object it got in ECX.
GAME_THISCALL void OwnTimedDecals(void* object)
{
    Note(kOwnRoutine, object);
}

GAME_THISCALL void* TableBlock(void* object)
{
    Note(kTableBlockRoutine, object);
    return Current().tableBlock ? Memory().block : nullptr;
}

// Placer is cdecl and takes no object, so its call is noted with a null self.
GAME_CDECL void* Placer()
{
    Note(kPlacerRoutine, nullptr);
    return Current().placer ? Memory().placer : nullptr;
}

GAME_THISCALL void* Source(void* object)
{
    Note(kSourceRoutine, object);
    return Current().source ? Memory().source : nullptr;
}

GAME_THISCALL std::int32_t SequenceIndex(void* source)
{
    Note(kSequenceRoutine, source);
    return Current().sequence;
}

GAME_THISCALL std::int32_t VariantIndex(void* object)
{
    Note(kVariantRoutine, object);
    return Current().variant;
}

GAME_THISCALL void* ClockRecord(void* owner)
{
    Note(kClockRoutine, owner);
    return Current().clock ? Memory().clock : nullptr;
}

// Each placement is noted in both lists. The hook gets the placement's index, which is the list
// size taken before the push, so the third placement gets 2. The hook runs outside the lock, so it
// may read Placements or change answers.
GAME_THISCALL void PlaceDecal(void* placer, void* owner, float first, float second, const void* data,
                              std::uint32_t last)
{
    std::function<void(std::size_t)> hook;
    std::size_t number = 0;
    {
        std::lock_guard<std::mutex> lock(recordLock);
        routineCalls.push_back({kPlaceRoutine, reinterpret_cast<std::uintptr_t>(placer)});
        number = placements.size();
        placements.push_back({reinterpret_cast<std::uintptr_t>(placer), reinterpret_cast<std::uintptr_t>(owner),
                              first, second, reinterpret_cast<std::uintptr_t>(data), last});
        hook = placementHook;
    }
    if (hook) hook(number);
}

// A wrong layout ends the process at once, before any test can run on a misplaced routine.
void Check(bool laidRight, const char* what)
{
    if (!laidRight) {
        std::fprintf(stderr, "stand-in game: %s is not at its fixed address\n", what);
        std::abort();
    }
}

// A 5-byte jump: 0x4F66C0 has no more room (0x4F66C6 is another routine).
void LayJump(std::uintptr_t at, const void* routine)
{
    Xbyak::CodeGenerator code(5, reinterpret_cast<void*>(at));
    code.jmp(routine, Xbyak::CodeGenerator::T_NEAR);
    // A near jump takes exactly five bytes; any other size aborts the process.
    Check(code.getSize() == 5, "a decal routine");
}

// What the update's call left in the registers it watches.
struct UpdateCells {
    // savedEbp keeps the update's frame pointer while EBP carries a mark across the call. The
    // other four fields hold what each marked register held afterwards.
    std::uint32_t savedEbp;
    std::uint32_t ebx;
    std::uint32_t esi;
    std::uint32_t edi;
    std::uint32_t ebp;
};
UpdateCells updateCells{};

std::uintptr_t Cell(const void* cell)
{
    return reinterpret_cast<std::uintptr_t>(cell);
}

// As the game calls: the object in ECX, the stack only 4-byte aligned (4
// bytes off a 16-byte boundary at the call), EBX, ESI, EDI and EBP holding
// the marks the callee must give back. Each register is kept in its own
// cell, since the report says which of them went astray.
void LayUpdate()
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(0x100, reinterpret_cast<void*>(kUpdateRoutine));
    standin_game::detail::FramedPrologue(code);
    // Reads the update's one stack argument, the object, into ECX for the thiscall routine.
    code.mov(ecx, ptr[ebp + 8]);
    // For example, ESP 0x1000F rounds down to 0x10000 and then becomes 0xFFF4, which is 4 past a
    // 16-byte boundary.
    code.and_(esp, -16);
    code.sub(esp, 12);
    code.mov(ptr[Cell(&updateCells.savedEbp)], ebp);
    LoadCallerMarks(code);
    // ESP is stored after the marks are loaded, so the only change before kStackAfterCell is what
    // the call itself does to the stack.
    code.mov(ptr[kStackBeforeCell], esp);
    // Pads with nops so the call starts exactly at kTimedDecalsCall. If the prologue already ran
    // past it, the check aborts.
    while (reinterpret_cast<std::uintptr_t>(code.getCurr()) < kTimedDecalsCall)
        code.nop();
    Check(reinterpret_cast<std::uintptr_t>(code.getCurr()) == kTimedDecalsCall, "the timed-decal call");
    code.call(reinterpret_cast<const void*>(kOwnRoutine));
    code.mov(ptr[kStackAfterCell], esp);
    code.mov(ptr[Cell(&updateCells.ebx)], ebx);
    code.mov(ptr[Cell(&updateCells.esi)], esi);
    code.mov(ptr[Cell(&updateCells.edi)], edi);
    code.mov(ptr[Cell(&updateCells.ebp)], ebp);
    // Puts the saved frame pointer back, since EBP still holds whatever the call left, and the
    // epilogue works from the frame.
    code.mov(ebp, ptr[Cell(&updateCells.savedEbp)]);
    standin_game::detail::FramedEpilogue(code);
}

// Any table other than First maps to the second table's offsets; the same holds for the two
// selectors below.
std::uint32_t EntriesOffset(Table table)
{
    return table == Table::First ? kFirstEntries : kSecondEntries;
}

std::uint32_t CountsOffset(Table table)
{
    return table == Table::First ? kFirstCounts : kSecondCounts;
}

std::uint32_t PlacedOffset(Table table)
{
    return table == Table::First ? kObjectPlacedFirst : kObjectPlacedSecond;
}

} // namespace

Addresses Objects()
{
    Arena& m = Memory();
    return {At(m.object), At(m.record), At(m.holder), At(m.clockOwner), At(m.clock),
            At(m.block),  At(m.placer), At(m.source), At(m.settings)};
}

std::uintptr_t EntryAddress(Table table, int row, int index)
{
    // For example, row 1, index 2 of the first table lies at block + 0x24F44 + (kRowEntries +
    // 2)·32.
    return At(Memory().block) + EntriesOffset(table) + (static_cast<std::uint32_t>(row) * kRowEntries + index) * 32u;
}

std::uintptr_t CountAddress(Table table, int row)
{
    return At(Memory().block) + CountsOffset(table) + static_cast<std::uint32_t>(row) * 4u;
}

void SetEntry(Table table, int row, int index, float time, float first, float second)
{
    Entry entry{};
    entry.time = time;
    // Each data byte is row·kRowEntries + index + i, truncated to a byte, so every entry carries
    // its own pattern; for example, row 0, index 3 starts 3, 4, 5.
    for (std::size_t i = 0; i < sizeof entry.data; ++i)
        entry.data[i] = static_cast<std::uint8_t>(row * kRowEntries + index + i);
    entry.first = first;
    entry.second = second;
    detail::Put(EntryAddress(table, row, index), entry);
}

void SetCount(Table table, int row, std::uint32_t count)
{
    detail::Put(CountAddress(table, row), count);
}

void SetNow(float now)
{
    // This is the float at offset 0x20 of the clock record that ClockRecord hands out.
    detail::Put(At(Memory().clock) + kClockNow, now);
}

void SetSequenceIndex(std::int32_t sequence)
{
    SetAnswer(&Answers::sequence, sequence);
}

void SetVariantIndex(std::int32_t variant)
{
    SetAnswer(&Answers::variant, variant);
}

void SetHolderSequence(std::optional<std::int32_t> value)
{
    Arena& m = Memory();
    // An empty value leaves the record's holder pointer at 0 and the holder's sequence at 0. Any
    // value links the record to the holder and stores the value there.
    detail::Put<std::uint32_t>(At(m.record) + kRecordHolder, value ? At(m.holder) : 0);
    detail::Put<std::int32_t>(At(m.holder) + kHolderSequence, value.value_or(0));
}

void SetSettingsWord(std::uint32_t word)
{
    detail::Put(At(Memory().settings) + kSettingsWord, word);
}

void SetTableBlockAvailable(bool available)
{
    SetAnswer(&Answers::tableBlock, available);
}

void SetPlacerAvailable(bool available)
{
    SetAnswer(&Answers::placer, available);
}

void SetSourceAvailable(bool available)
{
    SetAnswer(&Answers::source, available);
}

void SetClockAvailable(bool available)
{
    SetAnswer(&Answers::clock, available);
}

void SetObjectByte(std::uint32_t offset, std::uint8_t value)
{
    detail::Put(At(Memory().object) + offset, value);
}

void SetObjectDword(std::uint32_t offset, std::uint32_t value)
{
    detail::Put(At(Memory().object) + offset, value);
}

std::uint32_t ObjectDword(std::uint32_t offset)
{
    std::uint32_t value = 0;
    std::memcpy(&value, Memory().object + offset, sizeof value);
    return value;
}

std::uint32_t PlacedCount(Table table)
{
    // The placed counts are dwords in the object at 0x1150 and 0x1154.
    return ObjectDword(PlacedOffset(table));
}

void SetPlacedCount(Table table, std::uint32_t count)
{
    SetObjectDword(PlacedOffset(table), count);
}

std::vector<RoutineCall> RoutineCalls()
{
    std::lock_guard<std::mutex> lock(recordLock);
    return routineCalls;
}

std::vector<Placement> Placements()
{
    std::lock_guard<std::mutex> lock(recordLock);
    return placements;
}

void ClearRecords()
{
    std::lock_guard<std::mutex> lock(recordLock);
    routineCalls.clear();
    placements.clear();
}

void OnPlacement(std::function<void(std::size_t)> hook)
{
    std::lock_guard<std::mutex> lock(recordLock);
    placementHook = std::move(hook);
}

bool RunUpdate()
{
    return RunUpdate(Objects().object);
}

bool RunUpdate(std::uintptr_t object)
{
    return RunUpdateReport(object).Clean();
}

UpdateReport RunUpdateReport()
{
    return RunUpdateReport(Objects().object);
}

UpdateReport RunUpdateReport(std::uintptr_t object)
{
    // Seeds before at 0 and after at 1, and zeroes the register cells. An update that never
    // reaches its stores then reports a difference of 1 instead of 0, with every register compared
    // against zero.
    detail::Put<std::uint32_t>(kStackBeforeCell, 0);
    detail::Put<std::uint32_t>(kStackAfterCell, 1);
    updateCells = {};
    // Called as cdecl with the object as its only stack argument, which the laid code reads from
    // its frame.
    auto update = reinterpret_cast<void(__attribute__((cdecl)) *)(std::uintptr_t)>(kUpdateRoutine);
    update(object);
    std::uint32_t before = 0;
    std::uint32_t after = 0;
    std::memcpy(&before, reinterpret_cast<const void*>(kStackBeforeCell), sizeof before);
    std::memcpy(&after, reinterpret_cast<const void*>(kStackAfterCell), sizeof after);
    UpdateReport report;
    // The subtraction is unsigned and then cast. For example, a before of 0xFFF4 and an after of
    // 0xFFF8 give 4, meaning the call popped four bytes it should have left.
    report.stackDifference = static_cast<std::int32_t>(after - before);
    report.ebxKept = updateCells.ebx == kCallerMarks.ebx;
    report.esiKept = updateCells.esi == kCallerMarks.esi;
    report.ediKept = updateCells.edi == kCallerMarks.edi;
    report.ebpKept = updateCells.ebp == kCallerMarks.ebp;
    return report;
}

} // namespace decals

namespace detail {

void LayDecals()
{
    using namespace decals;
    // The jumps are laid first, so the update's call to kOwnRoutine already leads somewhere when
    // LayUpdate writes its code.
    LayJump(kOwnRoutine, reinterpret_cast<const void*>(&OwnTimedDecals));
    LayJump(kTableBlockRoutine, reinterpret_cast<const void*>(&TableBlock));
    LayJump(kPlacerRoutine, reinterpret_cast<const void*>(&Placer));
    LayJump(kSourceRoutine, reinterpret_cast<const void*>(&Source));
    LayJump(kSequenceRoutine, reinterpret_cast<const void*>(&SequenceIndex));
    LayJump(kVariantRoutine, reinterpret_cast<const void*>(&VariantIndex));
    LayJump(kClockRoutine, reinterpret_cast<const void*>(&ClockRecord));
    LayJump(kPlaceRoutine, reinterpret_cast<const void*>(&PlaceDecal));
    LayUpdate();
}

void ResetDecals()
{
    using namespace decals;
    Arena& m = Memory();
    // Zeroing the arena clears the entries, counts, clock, settings and object bytes. The links
    // written next are the only non-zero values left.
    std::memset(&m, 0, sizeof m);
    // Publishes the settings region at kSettingsCell and links the object to its clock owner and
    // record, so pointers followed from the object or the cell lead into the arena.
    Put<std::uint32_t>(kSettingsCell, At(m.settings));
    Put<std::uint32_t>(At(m.object) + kObjectClockOwner, At(m.clockOwner));
    Put<std::uint32_t>(At(m.object) + kObjectRecord, At(m.record));
    {
        std::lock_guard<std::mutex> lock(recordLock);
        // The answers return to their defaults, both lists are emptied and the hook is dropped
        // under the lock, matching a fresh start.
        answers = Answers{};
        routineCalls.clear();
        placements.clear();
        placementHook = nullptr;
    }
}

} // namespace detail
} // namespace standin_game
