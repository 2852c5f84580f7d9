/*
 * Tests the bindings model: the managed actions and their default codes against the fixture's
 * kDefaults, the action-name lookups, and the host key table that stores each code in one byte.
 * The host-table tests run on BindingTableTest and snapshot the whole table area before acting.
 * After acting they compare the full snapshot, so a byte changed anywhere outside the expected
 * entry fails. WriteHostBinding and ApplyCustomBindings write into the table. SeedBindings reads
 * it back into customCode and hasCustom.
 */
#include "bindery/bindings.h"
#include "tests/bindery/binding_table_fixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

namespace {

using bindery_test::BindingTableTest;
using bindery_test::HostByte;
using bindery_test::kDefaults;
using bindery_test::SnapshotTableArea;
using bindery_test::TableOffset;

TEST(BindingsModel, ActionsAndDefaults)
{
    // managedActions, actionTable and kDefaults must list the same actions in the same order,
    // because the loop below pairs them by position.
    ASSERT_EQ(managedActions.size(), kDefaults.size());
    for (std::size_t k = 0; k < kDefaults.size(); ++k) {
        EXPECT_EQ(managedActions[k], kDefaults[k].first);
        EXPECT_EQ(actionTable[k].index, kDefaults[k].first);
        EXPECT_EQ(actionTable[k].defaultCode, kDefaults[k].second) << actionTable[k].actionName;
    }
    std::set<std::int32_t> managed(managedActions.begin(), managedActions.end());
    // Probes gaps, the upper end and values far outside the table, including both int32 extremes,
    // so IsManagedAction must reject them without indexing out of bounds.
    for (std::int32_t i : {-1000, -1, 0, 6, 48, 53, 54, 59, 60, 255, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(IsManagedAction(i), managed.count(i) == 1);
    }
    // Every slot 0..63 is checked against the set, so a gap in the managed list such as 6 must
    // also read as unmanaged.
    for (std::int32_t i = 0; i < 64; ++i)
        EXPECT_EQ(IsManagedAction(i), managed.count(i) == 1) << i;

    EXPECT_STREQ(ActionName(17), "MOVE_FORWARD");
    EXPECT_STREQ(ActionName(7), "FIRE_HARD_PUNCH");
    EXPECT_STREQ(ActionName(48), "TOGGLE_TORCH");
    // An index with no row yields the placeholder name, not null.
    EXPECT_STREQ(ActionName(6), "UNKNOWN_ACTION");
    EXPECT_STREQ(ActionName(-1), "UNKNOWN_ACTION");
    EXPECT_EQ(FindAction(60), nullptr);
    ASSERT_NE(FindAction(32), nullptr);
    EXPECT_STREQ(FindAction(32)->headerLabel, "LOCK ON / TARGET");

    // Resetting first makes FillDefaultBindings start from an empty map, so the size check proves
    // it adds exactly one entry per default.
    ResetBindingsModel();
    FillDefaultBindings();
    ASSERT_EQ(defaultBindings.size(), 33u);
    for (const auto& [index, code] : kDefaults)
        EXPECT_EQ(defaultBindings.at(index), code) << index;
    ResetBindingsModel();
    EXPECT_TRUE(defaultBindings.empty());
}

class HostTableTest : public BindingTableTest {};

TEST_F(HostTableTest, CodesAreStoredAsTheirLowByteAndReadBackSignExtended)
{
    // Each case gives the code written, the single byte expected at entry 17, and what
    // ReadHostBinding gives back from that byte. Only the low 8 bits are kept and they read back
    // as signed: 200 is 0xC8, read as 0xC8 - 256 = -56; 256 + 5 keeps 0x05; INT32_MIN has low byte
    // 0.
    const struct {
        KeyCode written;
        std::uint8_t byte;
        KeyCode read;
    } cases[] = {
        {17, 0x11, 17},   {200, 0xC8, -56},  {222, 0xDE, -34},  {224, 0xE0, -32}, {-1, 0xFF, -1},
        {-128, 0x80, -128}, {127, 0x7F, 127}, {256 + 5, 0x05, 5}, {INT32_MIN, 0x00, 0}, {0, 0x00, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        // A fresh snapshot for each case, because each case leaves its byte in place for the next
        // one.
        const auto before = SnapshotTableArea();
        ASSERT_TRUE(WriteHostBinding(17, c.written));
        auto expected = before;
        expected[TableOffset(17)] = c.byte;
        EXPECT_EQ(SnapshotTableArea(), expected) << "only byte 0 of entry 17 changes";
        EXPECT_EQ(ReadHostBinding(17), c.read);
    }
}

TEST_F(HostTableTest, IndicesAbove59AreNeverTouched)
{
    const auto before = SnapshotTableArea();
    // Negative and out-of-range indices must be refused, read as 0, and leave the whole table area
    // untouched.
    for (std::int32_t index : {60, 61, 63, 1000, -1, -60, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(WriteHostBinding(index, 0x42));
        EXPECT_EQ(ReadHostBinding(index), 0);
    }
    EXPECT_EQ(SnapshotTableArea(), before);
    // 59 and 0 are the last and first indices that are still writable.
    EXPECT_TRUE(WriteHostBinding(59, 0x42));
    EXPECT_EQ(HostByte(59), 0x42);
    EXPECT_TRUE(WriteHostBinding(0, 0x43));
    EXPECT_EQ(HostByte(0), 0x43);
}

TEST_F(HostTableTest, ApplyWritesOnlySavedManagedActions)
{
    bindery_test::SetHostDefaults();
    const auto before = SnapshotTableArea();
    customCode[17] = 33;        // F
    hasCustom[17] = true;
    customCode[48] = 222;       // low byte 0xDE
    hasCustom[48] = true;
    // A code without its hasCustom flag is ignored by Apply.
    customCode[18] = 5;         // not saved: flag clear
    // Slot 6 is flagged but unmanaged, so Apply must also filter by IsManagedAction.
    customCode[6] = 9;          // not managed, even if flagged by mistake
    hasCustom[6] = true;
    ApplyCustomBindings();
    // Only 17 and 48 change; 222 is stored as its low byte 0xDE.
    auto expected = before;
    expected[TableOffset(17)] = 33;
    expected[TableOffset(48)] = 0xDE;
    EXPECT_EQ(SnapshotTableArea(), expected);
}

TEST_F(HostTableTest, SeedingTakesTheHostCodeOfUnsavedActions)
{
    bindery_test::SetHostDefaults();
    // The byte 0xC8 must seed as the sign-extended value -56.
    HostByte(21) = 0xC8;        // Up arrow as the game holds it
    customCode[17] = 30;
    hasCustom[17] = true;
    const auto before = SnapshotTableArea();
    SeedBindings();
    EXPECT_EQ(SnapshotTableArea(), before) << "seeding only reads the table";
    // Saved action 17 keeps its custom code. Unsaved actions 21, 9 and 39 take their host bytes,
    // and 9 and 39 get theirs from SetHostDefaults.
    EXPECT_EQ(customCode[17], 30);
    EXPECT_EQ(customCode[21], -56);
    EXPECT_EQ(customCode[9], -34);
    EXPECT_EQ(customCode[39], 2);
    // After seeding, every managed slot is flagged, and every unmanaged slot stays unflagged with
    // code 0.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(kActionSlots); ++i) {
        EXPECT_EQ(hasCustom[static_cast<std::size_t>(i)], IsManagedAction(i)) << i;
        if (!IsManagedAction(i)) {
            EXPECT_EQ(customCode[static_cast<std::size_t>(i)], 0) << i;
        }
    }
}

} // namespace
