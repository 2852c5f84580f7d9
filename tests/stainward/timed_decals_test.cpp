// PlaceTimedDecals against the stand-in game's decal object, tables, clock
// and routines, called directly on the object as the game's call does.

#include "stainward/timed_decals.h"

#include "testbed/game/decals.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <optional>
#include <vector>

namespace {

using namespace standin_game::decals;

// Offsets of O's fields, as the game lays them.
constexpr std::uint32_t kClockOwnerField = 0x2BC;
constexpr std::uint32_t kVariantOverriddenField = 0x1106;
constexpr std::uint32_t kVariantOverrideField = 0x1114;
constexpr std::uint32_t kRecordField = 0x1144;
constexpr std::uint32_t kVariantModeField = 0x1178;

class TimedDecals : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        objects = Objects();
    }

    void Place() { PlaceTimedDecals(reinterpret_cast<void*>(objects.object)); }

    // Puts entries with these times at the start of `row` and sets its count;
    // each entry's floats name it: first = 100 * table + index, second = row.
    static void SetRow(Table table, int row, const std::vector<float>& times)
    {
        for (std::size_t i = 0; i < times.size(); ++i)
            SetEntry(table, row, static_cast<int>(i), times[i], Tag(table, static_cast<int>(i)),
                     static_cast<float>(row));
        SetCount(table, row, static_cast<std::uint32_t>(times.size()));
    }
    static float Tag(Table table, int index) { return (table == Table::First ? 100.0f : 200.0f) + index; }

    // One due entry in every row of both tables, so a placement's second
    // float tells which row was walked. The clock is well on, so that what
    // lies past the last row (counts, read as times) would be due as well.
    static void FillEveryRow()
    {
        SetNow(1.0f);
        for (int row = 0; row < kRowCount; ++row) {
            SetRow(Table::First, row, {0.0f});
            SetRow(Table::Second, row, {0.0f});
        }
    }

    // The rows the placements came from, in order.
    static std::vector<int> PlacedRows()
    {
        std::vector<int> rows;
        for (const Placement& placement : Placements()) rows.push_back(static_cast<int>(placement.second));
        return rows;
    }

    static bool Called(std::uintptr_t routine)
    {
        for (const RoutineCall& call : RoutineCalls())
            if (call.routine == routine) return true;
        return false;
    }

    Addresses objects{};
};

TEST_F(TimedDecals, EachDueEntryIsPlacedOnceAcrossCalls)
{
    // Sequence 5, variant 2: row 22.
    const int row = 22;
    struct Case {
        Table table;
        std::uintptr_t owner;
    };
    for (const Case& c : {Case{Table::First, objects.record}, Case{Table::Second, objects.object}}) {
        SCOPED_TRACE(c.table == Table::First ? "table 1" : "table 2");
        standin_game::Build();
        SetSequenceIndex(5);
        SetVariantIndex(2);
        SetRow(c.table, row, {0.1f, 0.2f, 0.5f});

        SetNow(0.3f);
        Place();
        auto placed = Placements();
        ASSERT_EQ(placed.size(), 2u);
        for (std::size_t i = 0; i < placed.size(); ++i) {
            EXPECT_EQ(placed[i].placer, objects.placer);
            EXPECT_EQ(placed[i].owner, c.owner);
            EXPECT_EQ(placed[i].first, Tag(c.table, static_cast<int>(i)));
            EXPECT_EQ(placed[i].second, static_cast<float>(row));
            EXPECT_EQ(placed[i].data, EntryAddress(c.table, row, static_cast<int>(i)) + 4);
            EXPECT_EQ(placed[i].last, 0u);
        }
        EXPECT_EQ(PlacedCount(c.table), 2u);

        SetNow(0.6f);
        Place();
        placed = Placements();
        ASSERT_EQ(placed.size(), 3u);
        EXPECT_EQ(placed[2].first, Tag(c.table, 2));
        EXPECT_EQ(PlacedCount(c.table), 3u);

        // The row is done: its count is reached, and nothing is reset.
        SetNow(100.0f);
        Place();
        EXPECT_EQ(Placements().size(), 3u);
        EXPECT_EQ(PlacedCount(c.table), 3u);
        EXPECT_EQ(PlacedCount(c.table == Table::First ? Table::Second : Table::First), 0u);
    }
}

TEST_F(TimedDecals, AnEntryIsDueWhenItsTimeIsNotAfterNow)
{
    struct Case {
        float time;
        float now;
        bool placed;
    };
    const Case cases[] = {
        {0.3f, 0.3f, true},                                 // equal
        {std::nextafter(0.3f, 1.0f), 0.3f, false},         // the next float after now
        {std::nextafter(0.3f, 0.0f), 0.3f, true},
        {-1.0f, 0.0f, true},
        {0.0f, -0.0f, true},
        {1.0e30f, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "time " << c.time << " now " << c.now);
        standin_game::Build();
        SetRow(Table::First, 0, {c.time});
        SetRow(Table::Second, 0, {c.time});
        SetNow(c.now);
        Place();
        EXPECT_EQ(Placements().size(), c.placed ? 2u : 0u);
        EXPECT_EQ(PlacedCount(Table::First), c.placed ? 1u : 0u);
        EXPECT_EQ(PlacedCount(Table::Second), c.placed ? 1u : 0u);
    }
}

TEST_F(TimedDecals, SecondTableIsWalkedHoweverTheFirstStopped)
{
    struct Case {
        const char* name;
        std::vector<float> first;
        std::uint32_t firstPlacedBefore;
        std::size_t firstPlaced;
    };
    const Case cases[] = {
        {"first stops at an entry not yet due", {0.1f, 0.9f, 0.2f}, 0, 1},
        {"first stops at its count", {0.1f, 0.2f}, 0, 2},
        {"first was already done", {0.1f}, 1, 0},
        {"first row is empty", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_game::Build();
        SetRow(Table::First, 0, c.first);
        SetPlacedCount(Table::First, c.firstPlacedBefore);
        SetRow(Table::Second, 0, {0.3f, 0.4f, 0.7f});
        SetNow(0.5f);
        Place();

        const auto placed = Placements();
        ASSERT_EQ(placed.size(), c.firstPlaced + 2);
        for (std::size_t i = 0; i < c.firstPlaced; ++i) EXPECT_EQ(placed[i].owner, objects.record);
        EXPECT_EQ(placed[c.firstPlaced].first, Tag(Table::Second, 0));
        EXPECT_EQ(placed[c.firstPlaced + 1].first, Tag(Table::Second, 1));
        EXPECT_EQ(placed[c.firstPlaced].owner, objects.object);
        EXPECT_EQ(PlacedCount(Table::First), c.firstPlacedBefore + c.firstPlaced);
        EXPECT_EQ(PlacedCount(Table::Second), 2u);
    }
}

TEST_F(TimedDecals, FirstTableOwnerIsReadAgainForEveryPlacement)
{
    alignas(16) static std::uint8_t otherRecord[0x1100] = {};
    const std::uintptr_t other = reinterpret_cast<std::uintptr_t>(otherRecord);
    // The game replaces the owner during the first placement and puts it
    // back during the second.
    OnPlacement([&](std::size_t number) {
        SetObjectDword(kRecordField, number == 0 ? other : objects.record);
    });
    SetRow(Table::First, 0, {0.0f, 0.0f, 0.0f});
    SetRow(Table::Second, 0, {0.0f});
    Place();

    std::vector<std::uintptr_t> owners;
    for (const Placement& placement : Placements()) owners.push_back(placement.owner);
    EXPECT_EQ(owners, (std::vector<std::uintptr_t>{objects.record, other, objects.record, objects.object}));
}

TEST_F(TimedDecals, CountersAdvanceAfterEachPlacement)
{
    // Each counter on the object moves by one after each call returns, so
    // the placement routine sees how many came before.
    std::vector<std::uint32_t> seen;
    OnPlacement([&](std::size_t) {
        seen.push_back(PlacedCount(Table::First));
        seen.push_back(PlacedCount(Table::Second));
    });
    SetRow(Table::First, 0, {0.0f, 0.0f});
    SetRow(Table::Second, 0, {0.0f});
    Place();
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 0, 1, 0, 2, 0}));
    EXPECT_EQ(PlacedCount(Table::Second), 1u);
}

TEST_F(TimedDecals, GameSettingHandsTheWholeCallToTheGamesRoutine)
{
    SetRow(Table::First, 0, {0.0f});
    SetRow(Table::Second, 0, {0.0f});
    SetPlacedCount(Table::First, 0);
    SetSettingsWord(1);
    Place();
    const auto calls = RoutineCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].routine, kOwnRoutine);
    EXPECT_EQ(calls[0].self, objects.object);
    EXPECT_TRUE(Placements().empty());
    EXPECT_EQ(PlacedCount(Table::First), 0u);
    EXPECT_EQ(PlacedCount(Table::Second), 0u);

    // Any non-zero word counts.
    ClearRecords();
    SetSettingsWord(0x80000000u);
    Place();
    EXPECT_EQ(RoutineCalls().size(), 1u);
    EXPECT_TRUE(Placements().empty());
}

TEST_F(TimedDecals, SequenceIndexComesFromQOrFromTheGameAndMustBeInRange)
{
    struct Case {
        std::optional<std::int32_t> holder;   // Q+0x1BC, or no Q
        std::int32_t fromGame;                // what 0x527320 answers
        int sequence;                         // -1: nothing is placed
    };
    const Case cases[] = {
        {std::nullopt, 0, 0},      {std::nullopt, 85, 85},     {std::nullopt, 86, -1},
        {std::nullopt, -1, -1},    {std::nullopt, INT_MIN, -1}, {0, 7, 46},
        {39, 7, 85},               {40, 7, -1},                 {-46, 7, 0},
        {-47, 7, -1},              {INT_MAX, 7, -1},            {INT_MAX - 45, 7, -1},
        {INT_MIN, 7, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Q " << (c.holder ? std::to_string(*c.holder) : "none") << ", game "
                                        << c.fromGame);
        standin_game::Build();
        FillEveryRow();
        SetHolderSequence(c.holder);
        SetSequenceIndex(c.fromGame);
        SetVariantIndex(1);
        Place();

        if (c.sequence < 0) {
            EXPECT_TRUE(Placements().empty());
        } else {
            const int row = Row(c.sequence, 1);
            EXPECT_EQ(PlacedRows(), (std::vector<int>{row, row}));
        }
        // The game is asked only when there is no Q, and then on X.
        EXPECT_EQ(Called(kSourceRoutine), !c.holder.has_value());
        if (!c.holder) {
            for (const RoutineCall& call : RoutineCalls()) {
                if (call.routine == kSourceRoutine) {
                    EXPECT_EQ(call.self, objects.object);
                }
                if (call.routine == kSequenceRoutine) {
                    EXPECT_EQ(call.self, objects.source);
                }
            }
        } else {
            EXPECT_FALSE(Called(kSequenceRoutine));
        }
        EXPECT_EQ(PlacedCount(Table::First), c.sequence < 0 ? 0u : 1u);
    }
}

TEST_F(TimedDecals, VariantIndexFollowsOverrideAndForcedModeAndMustBeInRange)
{
    struct Case {
        std::int32_t fromGame;      // what 0x599840 answers
        std::uint8_t overridden;    // O+0x1106
        std::int32_t override;      // O+0x1114
        std::int32_t mode;          // O+0x1178
        int variant;                // -1: nothing is placed
    };
    const Case cases[] = {
        {2, 0, 0, 0, 2},   {3, 0, 1, 0, 3},   {4, 0, 0, 0, -1},  {-1, 0, 0, 0, -1},
        {7, 1, 3, 0, 3},   {1, 0x80, 0, 0, 0}, {1, 1, 4, 0, -1}, {1, 1, -1, 0, -1},
        {9, 0, 0, 2, 3},   {9, 1, 9, 2, 3},   {-5, 1, -5, 2, 3}, {1, 0, 0, 1, 1},
        {1, 0, 0, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "game " << c.fromGame << ", overridden " << int(c.overridden) << " by "
                                        << c.override << ", mode " << c.mode);
        standin_game::Build();
        FillEveryRow();
        SetSequenceIndex(10);
        SetVariantIndex(c.fromGame);
        SetObjectByte(kVariantOverriddenField, c.overridden);
        SetObjectDword(kVariantOverrideField, static_cast<std::uint32_t>(c.override));
        SetObjectDword(kVariantModeField, static_cast<std::uint32_t>(c.mode));
        Place();
        if (c.variant < 0) {
            EXPECT_TRUE(Placements().empty());
        } else {
            const int row = Row(10, c.variant);
            EXPECT_EQ(PlacedRows(), (std::vector<int>{row, row}));
        }
    }
}

TEST_F(TimedDecals, ClockComesFromTheObjectsClockOwner)
{
    SetRow(Table::First, 0, {0.25f});
    SetNow(0.25f);
    Place();
    ASSERT_EQ(Placements().size(), 1u);
    bool asked = false;
    for (const RoutineCall& call : RoutineCalls()) {
        if (call.routine != kClockRoutine) continue;
        asked = true;
        EXPECT_EQ(call.self, objects.clockOwner);
    }
    EXPECT_TRUE(asked);
}

TEST_F(TimedDecals, MissingPiecesEndTheCallQuietly)
{
    struct Case {
        const char* name;
        void (*arrange)(const Addresses&);
    };
    const Case cases[] = {
        {"no clock record", [](const Addresses&) { SetClockAvailable(false); }},
        {"no clock owner", [](const Addresses&) { SetObjectDword(kClockOwnerField, 0); }},
        {"no table block", [](const Addresses&) { SetTableBlockAvailable(false); }},
        {"no placer", [](const Addresses&) { SetPlacerAvailable(false); }},
        {"no X to ask for the sequence", [](const Addresses&) { SetSourceAvailable(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin_game::Build();
        SetRow(Table::First, 0, {0.0f});
        SetRow(Table::Second, 0, {0.0f});
        c.arrange(objects);
        Place();
        EXPECT_TRUE(Placements().empty());
        EXPECT_EQ(PlacedCount(Table::First), 0u);
        EXPECT_EQ(PlacedCount(Table::Second), 0u);
    }

    // No record R: there is no Q either, so the game is asked for the
    // sequence, and table 1's decals get the null owner the object holds.
    standin_game::Build();
    SetRow(Table::First, 0, {0.0f});
    SetObjectDword(kRecordField, 0);
    Place();
    ASSERT_EQ(Placements().size(), 1u);
    EXPECT_EQ(Placements()[0].owner, 0u);
    EXPECT_TRUE(Called(kSequenceRoutine));

    // No settings record behind 0x7604B0: the game has not taken the call.
    standin_game::Build();
    SetRow(Table::First, 0, {0.0f});
    standin_game::WriteDword(kSettingsCell, 0);
    Place();
    EXPECT_EQ(Placements().size(), 1u);
    EXPECT_FALSE(Called(kOwnRoutine));

    // A call on no object at all.
    standin_game::Build();
    PlaceTimedDecals(nullptr);
    EXPECT_TRUE(RoutineCalls().empty());
}

TEST_F(TimedDecals, WalkNeverLeavesTheRow)
{
    // A count above 25 would walk into the next row's entries; only the
    // row's own 25 are placed, and further calls place nothing more.
    const int row = Row(3, 1);
    std::vector<float> times(kRowEntries, 0.0f);
    SetRow(Table::First, row, times);
    SetCount(Table::First, row, 30);
    SetRow(Table::First, row + 1, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    SetSequenceIndex(3);
    SetVariantIndex(1);
    Place();
    Place();
    auto placed = Placements();
    ASSERT_EQ(placed.size(), static_cast<std::size_t>(kRowEntries));
    for (const Placement& placement : placed) {
        EXPECT_GE(placement.data, EntryAddress(Table::First, row, 0) + 4);
        EXPECT_LE(placement.data, EntryAddress(Table::First, row, kRowEntries - 1) + 4);
    }
    EXPECT_EQ(PlacedCount(Table::First), static_cast<std::uint32_t>(kRowEntries));

    // The last row of each table, with a count as large as it gets: past it
    // lies the table's count table (and for table 1 then table 2).
    standin_game::Build();
    const int last = kRowCount - 1;
    SetRow(Table::First, last, times);
    SetRow(Table::Second, last, times);
    SetCount(Table::First, last, 0xFFFFFFFFu);
    SetCount(Table::Second, last, 0xFFFFFFFFu);
    SetSequenceIndex(85);
    SetVariantIndex(3);
    Place();
    placed = Placements();
    ASSERT_EQ(placed.size(), 2u * kRowEntries);
    EXPECT_EQ(placed[kRowEntries - 1].data, EntryAddress(Table::First, last, kRowEntries - 1) + 4);
    EXPECT_EQ(placed.back().data, EntryAddress(Table::Second, last, kRowEntries - 1) + 4);

    // A counter already past the count (or past the row) places nothing.
    for (std::uint32_t counter : {26u, 0xFFFFFFFFu}) {
        standin_game::Build();
        SetRow(Table::First, 0, times);
        SetCount(Table::First, 0, 30);
        SetPlacedCount(Table::First, counter);
        Place();
        EXPECT_TRUE(Placements().empty());
        EXPECT_EQ(PlacedCount(Table::First), counter);
    }
}

} // namespace
