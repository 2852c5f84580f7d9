// The torch key in simulated time, the weapon search, and the faults the
// game's objects and routines may throw at them.
#include "bindery/torch.h"
#include "bindery/bindings.h"
#include "bindery/weapon_in_slot.h"
#include "tests/bindery/binding_table_fixture.h"
#include "tests/bindery/machine_code.h"
#include "testbed/game/player.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/keyboard_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace player = standin_game::player;
using bindery_test::HostByte;

constexpr KeyCode kTorchKeyCode = 34;   // G
constexpr int kTorchVirtualKey = 'G';

// One torch switch as seen through player::TorchCalls; the defaulted == lets EXPECT_EQ compare
// whole vectors of events, weapon included.
struct Event {
    std::uint32_t at;   // ms after the first pass
    void* weapon;
    bool on;
    bool operator==(const Event&) const = default;
};

// gtest uses this to print events in failure messages, for example "on@300"; the weapon is left
// out of the text.
void PrintTo(const Event& event, std::ostream* out)
{
    *out << (event.on ? "on" : "off") << "@" << event.at;
}

class TorchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        ResetBindingsModel();
        ResetTorchState();
        HostByte(kTorchAction) = static_cast<std::uint8_t>(kTorchKeyCode);
        player::PutPlayerInGame();
        weapon_ = player::MakeWeapon();
        player::EquipWeapon(weapon_, 2);
        // Every event time and every scheduled key time is measured from this tick.
        start_ = GetTickCount();
        // seen_ indexes into the recorded torch calls, so that each Poll reports only the calls
        // made since the last one.
        seen_ = 0;
    }
    void TearDown() override
    {
        ResetTorchState();
        standin::Reset();
    }

    // The key is down from `from` to `until` ms after the first pass.
    void HoldKey(std::uint32_t from, std::uint32_t until, int key = kTorchVirtualKey)
    {
        // The scheduled times are absolute ticks, so `from` and `until` are offsets from start_.
        standin::ScheduleKeyDown(key, start_ + from, start_ + until);
    }

    // `count` polls, `step` ms apart, as the worker makes them; returns the
    // torch switches they made, with their times.
    std::vector<Event> Poll(int count, std::uint32_t step = 50)
    {
        // Each iteration runs one TorchStep and stamps the new calls before the clock moves, so
        // poll i is stamped i*step; with 50 ms steps, the seventh poll (i = 6) is at 300.
        std::vector<Event> events;
        for (int i = 0; i < count; ++i) {
            TorchStep();
            const auto calls = player::TorchCalls();
            for (; seen_ < calls.size(); ++seen_)
                events.push_back({GetTickCount() - start_, calls[seen_].weapon, calls[seen_].on});
            // The step is widened to 64 bits before it is turned into microseconds.
            standin::AdvanceClockMicroseconds(std::uint64_t{step} * 1000);
        }
        return events;
    }

    // A null weapon stands for the fixture's weapon_, so most expectations can name only a time.
    Event On(std::uint32_t at, void* weapon = nullptr) const { return {at, weapon ? weapon : weapon_, true}; }
    Event Off(std::uint32_t at, void* weapon = nullptr) const { return {at, weapon ? weapon : weapon_, false}; }

    void* weapon_ = nullptr;
    DWORD start_ = 0;
    std::size_t seen_ = 0;
};

TEST_F(TorchTest, PressesAndReassertsInSimulatedTime)
{
    struct Hold {
        std::uint32_t from;
        std::uint32_t until;
    };
    struct Case {
        const char* what;
        std::vector<Hold> holds;
        int polls;
        std::uint32_t step;
        std::vector<std::pair<std::uint32_t, bool>> switches;   // (ms, on)
        std::vector<std::string> printed;
    };
    // Each case gives the key holds, how many polls and how far apart, the expected switches with
    // their times, and the ON/OFF words printed. A re-assert needs strictly more than 250 ms since
    // the last one. At 50 ms steps that is 300; at 125 ms steps, 250 is not enough, so the first
    // re-assert comes at 375. At 251 ms steps every poll qualifies. Re-asserts print nothing, so
    // the second case prints only ON and OFF.
    const Case cases[] = {
        {"a held key switches once; on is re-asserted every 300 ms at 50 ms polls",
         {{0, 2000}}, 41, 50,
         {{0, true}, {300, true}, {600, true}, {900, true}, {1200, true}, {1500, true}, {1800, true}},
         {"ON"}},
        {"release and press again switches back, and nothing is re-asserted while off",
         {{0, 100}, {400, 500}}, 21, 50,
         {{0, true}, {300, true}, {400, false}},
         {"ON", "OFF"}},
        {"quick taps each switch",
         {{0, 50}, {100, 150}, {200, 250}}, 6, 50,
         {{0, true}, {100, false}, {200, true}},
         {"ON", "OFF", "ON"}},
        {"re-asserted only once strictly more than 250 ms have passed (250 is not enough)",
         {{0, 1100}}, 5, 250,
         {{0, true}, {500, true}, {1000, true}},
         {"ON"}},
        {"at 125 ms polls every 375 ms",
         {{0, 1000}}, 8, 125,
         {{0, true}, {375, true}, {750, true}},
         {"ON"}},
        {"at 251 ms polls at every poll",
         {{0, 1000}}, 4, 251,
         {{0, true}, {251, true}, {502, true}, {753, true}},
         {"ON"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Re-running SetUp per case clears the torch state, the clock origin and the recorded
        // calls left by the previous case.
        SetUp();
        for (const Hold& hold : c.holds)
            HoldKey(hold.from, hold.until);
        std::vector<Event> expected;
        for (const auto& [at, on] : c.switches)
            expected.push_back(on ? On(at) : Off(at));
        EXPECT_EQ(Poll(c.polls, c.step), expected);
        std::vector<std::string> printed;
        for (const player::PrintCall& call : player::PrintCalls())
            printed.push_back(call.text.substr(19, call.text.find(' ', 19) - 19));
        EXPECT_EQ(printed, c.printed);
        TearDown();
    }
}

TEST_F(TorchTest, EachPressPrintsOneLineOnChannel1109)
{
    HoldKey(0, 100);
    HoldKey(200, 300);
    Poll(6);
    // The printed text is expected to show the weapon as eight uppercase hex digits of its low 32
    // bits.
    char weaponText[16];
    std::snprintf(weaponText, sizeof weaponText, "%08X",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(weapon_)));
    const auto printed = player::PrintCalls();
    ASSERT_EQ(printed.size(), 2u);
    for (const player::PrintCall& call : printed) {
        EXPECT_EQ(call.channel, 1109);
        EXPECT_EQ(call.format, "[KM] Torch toggle: %s (weapon=%p)");
    }
    EXPECT_EQ(printed[0].text, std::string("[KM] Torch toggle: ON (weapon=") + weaponText + ")");
    EXPECT_EQ(printed[1].text, std::string("[KM] Torch toggle: OFF (weapon=") + weaponText + ")");
}

TEST_F(TorchTest, AKeyWithoutAVirtualKeyIsNeverPolledAndNeverSwitches)
{
    // 0 is the default; Up arrow (200) reads back as -56; LSHIFT and
    // PRESS_A_KEY have no virtual key either.
    for (const KeyCode code : {0, 200, 42, -1}) {
        SCOPED_TRACE(code);
        SetUp();
        // The code goes into the binding byte as a uint8_t, so -1 is stored as 255.
        HostByte(kTorchAction) = static_cast<std::uint8_t>(code);
        // Every virtual key from 1 to 254 is down, so any poll that did read a key would see a
        // press.
        for (int key = 1; key < 255; ++key)
            standin::PressKey(key);
        EXPECT_TRUE(Poll(20).empty());
        EXPECT_TRUE(player::PrintCalls().empty());
        EXPECT_TRUE(player::SlotQueries().empty()) << "stops before looking at the player";
        // The down state stays false, since no key is ever read.
        EXPECT_FALSE(torchKeyWasDown);
        TearDown();
    }
}

TEST_F(TorchTest, UnbindingTheKeyForgetsItWasDown)
{
    // The player holds G throughout. Bound, it switches on; unbound for one
    // poll, it is forgotten; bound again while still held, the hold counts
    // as a new press.
    HoldKey(0, 1000);
    // Polls run at 0, 50 and 100 ms. The key stays held throughout, yet the third poll switches
    // off because torchOn is still set from the first; only the down state was forgotten.
    EXPECT_EQ(Poll(1), std::vector<Event>{On(0)});
    EXPECT_TRUE(torchKeyWasDown);
    HostByte(kTorchAction) = 0;
    EXPECT_TRUE(Poll(1).empty());
    EXPECT_FALSE(torchKeyWasDown);
    HostByte(kTorchAction) = static_cast<std::uint8_t>(kTorchKeyCode);
    EXPECT_EQ(Poll(1), std::vector<Event>{Off(100)});
}

TEST_F(TorchTest, ChangingWeaponsForgetsTheTorchWithoutSwitchingTheOldOneOff)
{
    void* other = player::MakeWeapon();
    HoldKey(0, 50);
    // The press at 0 switches the fixture's weapon on in slot 2.
    EXPECT_EQ(Poll(1), std::vector<Event>{On(0)});

    // The new weapon in slot 5 is found from the next poll on. The ten polls run from 50 to 500
    // ms, and the torch state is cleared without any call.
    player::EquipWeapon(other, 5);
    EXPECT_TRUE(Poll(10).empty()) << "no off for the old weapon, no re-assert for the new one";
    EXPECT_EQ(lastWeapon, other);
    EXPECT_FALSE(torchOn);
    EXPECT_EQ(lastTorchTime, 0u);

    // The eleventh poll overall falls at 550 ms, within this hold.
    HoldKey(550, 600);
    EXPECT_EQ(Poll(1), std::vector<Event>{On(550, other)}) << "the next press switches the new weapon on";

    // Losing every weapon counts as a change too; the weapon that comes
    // back starts off again.
    player::PutWeaponInSlot(5, nullptr);
    player::PutWeaponInSlot(2, nullptr);
    EXPECT_TRUE(Poll(2).empty());
    EXPECT_EQ(lastWeapon, nullptr);
    player::EquipWeapon(other, 5);
    EXPECT_TRUE(Poll(10).empty());
    EXPECT_FALSE(torchOn);
}

TEST_F(TorchTest, APressWithoutAPlayerIsSpentAndDoesNotSwitchLater)
{
    // With no player, the press at 0 is still taken as a press and marks the key down, but nothing
    // is switched.
    player::RemovePlayer();
    HoldKey(0, 300);
    HoldKey(400, 450);
    EXPECT_TRUE(Poll(2).empty());
    EXPECT_TRUE(torchKeyWasDown) << "the key is followed even without a player";

    // The player's address is written back into the player cell as a 32-bit value.
    standin_game::WriteDword(player::kPlayerCell, static_cast<std::uint32_t>(
                                                      reinterpret_cast<std::uintptr_t>(player::Player())));
    // These polls run from 100 to 350 ms, while the first hold (0 to 300) is still down or just
    // released. The next poll, at 400, meets the second hold.
    EXPECT_TRUE(Poll(6).empty()) << "the key still held from before is no new press";
    EXPECT_EQ(Poll(1), std::vector<Event>{On(400)});
}

TEST_F(TorchTest, FaultingWeaponsAndInventoriesAreSurvived)
{
    // The torch routines fault inside the game: the poll goes on, the line
    // is printed, and the routine is tried again while on.
    {
        SCOPED_TRACE("torch routine faults");
        // The calls are recorded before the routine faults, so the on at 0, the re-assert at 300
        // and the off at 400 all still appear.
        void* faulting = player::MakeWeapon(player::WeaponKind::TorchRoutineFaults);
        player::EquipWeapon(faulting, 2);
        HoldKey(0, 50);
        HoldKey(400, 450);
        EXPECT_EQ(Poll(10), (std::vector<Event>{On(0, faulting), On(300, faulting), Off(400, faulting)}));
        EXPECT_EQ(player::PrintCalls().size(), 2u);
        TearDown();
    }
    // The inventory pointer leads to unmapped memory: its slot fields are
    // skipped and the fallback slots still find the weapon.
    {
        SCOPED_TRACE("inventory unmapped");
        SetUp();
        player::SetInventoryPointer(player::UnmappedAddress());
        HoldKey(0, 50);
        EXPECT_EQ(Poll(1), std::vector<Event>{On(0)});
        TearDown();
    }
    // The player cell itself leads to unmapped memory: no weapon, no call.
    {
        SCOPED_TRACE("player unmapped");
        SetUp();
        standin_game::WriteDword(player::kPlayerCell, static_cast<std::uint32_t>(player::UnmappedAddress()));
        HoldKey(0, 50);
        EXPECT_TRUE(Poll(3).empty());
        EXPECT_TRUE(player::SlotQueries().empty());
        TearDown();
    }
    // The weapon in hand has its torch object in unmapped memory, or is
    // itself unmapped: it is passed over for the next torch weapon.
    for (const bool weaponItselfUnmapped : {false, true}) {
        SCOPED_TRACE(weaponItselfUnmapped ? "weapon unmapped" : "torch object unmapped");
        SetUp();
        void* broken = weaponItselfUnmapped ? reinterpret_cast<void*>(player::UnmappedAddress())
                                            : player::MakeWeapon(player::WeaponKind::TorchObjectUnmapped);
        player::EquipWeapon(broken, 1);
        player::PutWeaponInSlot(2, nullptr);
        player::PutWeaponInSlot(9, weapon_);
        HoldKey(0, 50);
        EXPECT_EQ(Poll(1), std::vector<Event>{On(0)});
        TearDown();
    }
}

TEST_F(TorchTest, IsTorchWeaponFollowsTheTorchObject)
{
    struct Case {
        const char* what;
        void* weapon;
        bool torch;
    };
    // The faulting weapon still counts as a torch weapon, because only its torch object is
    // examined, not its routine.
    const Case cases[] = {
        {"null", nullptr, false},
        {"torch", player::MakeWeapon(player::WeaponKind::Torch), true},
        {"torch object says no", player::MakeWeapon(player::WeaponKind::NoTorch), false},
        {"no torch object", player::MakeWeapon(player::WeaponKind::NoTorchObject), false},
        {"torch object unmapped", player::MakeWeapon(player::WeaponKind::TorchObjectUnmapped), false},
        {"weapon unmapped", reinterpret_cast<void*>(player::UnmappedAddress()), false},
        {"torch routine faults (the object is fine)", player::MakeWeapon(player::WeaponKind::TorchRoutineFaults), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsTorchWeapon(c.weapon), c.torch) << c.what;
}

TEST_F(TorchTest, FindCurrentWeaponAsksTheInventorySlotsInOrderThenSlotsZeroToFifteen)
{
    std::vector<std::int32_t> allFallback;
    for (std::int32_t slot = 0; slot < 16; ++slot)
        allFallback.push_back(slot);
    // Joins two lists of slots, for cases where the field slots are asked first and then the whole
    // fallback range.
    auto then = [](std::vector<std::int32_t> first, const std::vector<std::int32_t>& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    struct Case {
        const char* what;
        std::vector<std::int32_t> fields;   // +0x4, +0x10, +0x14, +0x18, +0x1C
        // -100 lies outside every slot the table fills, so it marks a case with no torch weapon.
        std::int32_t torchSlot;             // where the one torch weapon lies (-100: nowhere)
        std::vector<std::int32_t> asked;
        bool found;
    };
    // The first case asks -1 and 64 but not 65 or -2, finds no torch weapon there, and then asks
    // all of 0 to 15. With a torch weapon only in slot 16, nothing matches, because the fallback
    // ends at 15 and no field names 16.
    const Case cases[] = {
        {"fields in order, -1 and 64 are slots, -2 and 65 are not",
         {7, -1, 64, 65, -2}, -100, then({7, -1, 64}, allFallback), false},
        {"the first field whose weapon has a torch wins", {7, 3, 2, 1, 0}, 3, {7, 3}, true},
        {"numbers far outside are skipped", {INT32_MIN, INT32_MAX, 1000, -3, 40}, 40, {40}, true},
        {"fallback stops at the torch weapon", {-2, -2, -2, -2, -2}, 4, {0, 1, 2, 3, 4}, true},
        {"slot 16 is never tried", {-2, -2, -2, -2, -2}, 16, allFallback, false},
        {"a torch weapon in a field slot beyond 15", {30, -2, -2, -2, -2}, 30, {30}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Slot 2 is emptied and every slot from -1 to 64 gets a weapon without a torch. The torch
        // weapon then overwrites one slot, and the records are cleared so that only the search's
        // own queries are counted.
        player::PutWeaponInSlot(2, nullptr);
        for (std::int32_t slot = -1; slot <= 64; ++slot)
            player::PutWeaponInSlot(slot, player::MakeWeapon(player::WeaponKind::NoTorch));
        if (c.torchSlot != -100)
            player::PutWeaponInSlot(c.torchSlot, weapon_);
        for (int field = 0; field < 5; ++field)
            player::SetInventoryField(field, c.fields[static_cast<std::size_t>(field)]);
        player::ClearPlayerRecords();

        void* found = FindCurrentWeapon(player::Player());
        EXPECT_EQ(found, c.found ? weapon_ : nullptr);
        std::vector<std::int32_t> asked;
        for (const player::SlotQuery& query : player::SlotQueries()) {
            EXPECT_EQ(query.player, player::Player());
            asked.push_back(query.slot);
        }
        EXPECT_EQ(asked, c.asked);
        TearDown();
    }
}

TEST_F(TorchTest, FindCurrentWeaponWithoutAReadableInventoryAsksNoSlotOfIt)
{
    player::SetInventoryPointer(0);
    player::ClearPlayerRecords();
    EXPECT_EQ(FindCurrentWeapon(player::Player()), nullptr) << "a null inventory ends the search";
    EXPECT_TRUE(player::SlotQueries().empty());

    // An unmapped player address gives null without asking any slot.
    EXPECT_EQ(FindCurrentWeapon(reinterpret_cast<void*>(player::UnmappedAddress())), nullptr);
    EXPECT_TRUE(player::SlotQueries().empty()) << "an unreadable player ends it too";
}

TEST_F(TorchTest, TheSlotRoutineGetsPlayerAndSlotInRegistersAndTheCallerKeepsItsOwn)
{
    // The game's routine changes every register but EBP and ESP.
    player::ClearPlayerRecords();
    // CallMarked calls WeaponInSlot with the player and slot 2. It reports the result and whether
    // the caller's marked registers and its stack survived the game's routine.
    const bindery_test::MarkedCall call = bindery_test::CallMarked(
        reinterpret_cast<const void*>(&WeaponInSlot),
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(player::Player())), 2);
    EXPECT_EQ(call.result, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(weapon_)));
    EXPECT_TRUE(call.marksKept);
    EXPECT_TRUE(call.stackKept);
    const auto queries = player::SlotQueries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].player, player::Player());
    EXPECT_EQ(queries[0].slot, 2);

    // Only slot 2 holds a weapon in the fixture, so slot -1 gives null.
    EXPECT_EQ(WeaponInSlot(player::Player(), -1), nullptr) << "an empty slot";
}

TEST_F(TorchTest, SetWeaponTorchSwitchesThroughTheGameRoutinesAndIgnoresNull)
{
    SetWeaponTorch(nullptr, true);
    EXPECT_TRUE(player::TorchCalls().empty());
    SetWeaponTorch(weapon_, true);
    EXPECT_TRUE(player::LightOn(weapon_));
    SetWeaponTorch(weapon_, false);
    EXPECT_FALSE(player::LightOn(weapon_));
    void* faulting = player::MakeWeapon(player::WeaponKind::TorchRoutineFaults);
    SetWeaponTorch(faulting, true);
    const auto calls = player::TorchCalls();
    // The null call made no call; the on and off for weapon_ and the faulting weapon's call make
    // three.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].weapon, faulting);
}

} // namespace
