#include "freshcoat/core/code_patches.h"

#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using standin_game::kAffinityCall;
using standin_game::kFrameDurationImmediate;
using standin_game::kFrameTimeCall;

using Bytes = std::vector<std::uint8_t>;

// Filled by RedirectCall with the game's former routine; FrameTimeReplacement forwards to it while
// fixedElapsed is 0.
void* previousFrameTime = nullptr;
std::vector<std::uint32_t> replacementArguments;
std::uint32_t fixedElapsed = 0; // 0: ask the game's routine

// The frame-time routine's convention: cdecl, one stack argument. The game
// calls it on a stack that is only 4-byte aligned.
__attribute__((cdecl, force_align_arg_pointer)) std::uint32_t FrameTimeReplacement(std::uint32_t timer)
{
    // Each timer argument is kept so the test can compare it with the game's own record of calls
    // to its routine.
    replacementArguments.push_back(timer);
    // With a fixed answer set, or with no previous routine stored, this returns fixedElapsed and
    // never reaches the game's routine.
    if (fixedElapsed != 0 || previousFrameTime == nullptr)
        return fixedElapsed;
    return reinterpret_cast<std::uint32_t (*)(std::uint32_t)>(previousFrameTime)(timer);
}

// Two entries per call: the process value first, then the mask.
std::vector<std::uint32_t> affinityArguments;

__attribute__((force_align_arg_pointer)) BOOL WINAPI AffinityReplacement(HANDLE process, DWORD_PTR mask)
{
    affinityArguments.push_back(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(process)));
    affinityArguments.push_back(static_cast<std::uint32_t>(mask));
    // A distinctive value that RunAffinityRequest must hand back, showing that the replacement
    // answered rather than the import.
    return 7;
}

// The exact six bytes expected at kAffinityCall. PatchBytesChecked compares against them, and the
// replacement covers all six.
const Bytes kAffinityCallBytes = {0xFF, 0x15, 0xB4, 0x81, 0x63, 0x00};

// Builds a five-byte relative call to `target`, with its displacement stored low byte first, plus
// one padding byte so that it spans the same six bytes as the call it replaces.
Bytes DirectCallBytes(std::uintptr_t site, const void* target)
{
    const std::uint32_t displacement = CallDisplacement(site, reinterpret_cast<std::uintptr_t>(target));
    return {0xE8,
            static_cast<std::uint8_t>(displacement),
            static_cast<std::uint8_t>(displacement >> 8),
            static_cast<std::uint8_t>(displacement >> 16),
            static_cast<std::uint8_t>(displacement >> 24),
            0x90};
}

// A sentinel distinct from null, so a test can tell a slot that was never written from one that
// was cleared.
void* const kUntouched = reinterpret_cast<void*>(0x5107C0DE);

class CodePatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        // Cleared after Build so that only the protection and flush calls a test itself causes are
        // counted.
        standin::ClearMemoryRecords();
        previousFrameTime = nullptr;
        replacementArguments.clear();
        fixedElapsed = 0;
        affinityArguments.clear();
    }
};

TEST(CallDisplacementTest, WrapsAroundInThirtyTwoBits)
{
    struct Case {
        std::uintptr_t call;
        std::uintptr_t target;
        std::uint32_t displacement;
    };
    // The displacement is the target minus the end of the five-byte call, in 32 bits: 0x40D29F -
    // (0x40D29A + 5) = 0; 0x400000 - 0x401005 wraps to 0xFFFFEFFB; 0x10 - 0xFFFFFFF5 wraps to
    // 0x1B.
    const Case cases[] = {
        {0x40D29A, 0x40D29F, 0},
        {0x401000, 0x400000, 0xFFFFEFFB},
        {0x400000, 0xF7001234, 0xF6C0122F},
        {0xFFFFFFF0, 0x10, 0x1B},
        {0x10, 0xFFFFFFF0, 0xFFFFFFDB},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CallDisplacement(c.call, c.target), c.displacement) << std::hex << c.call;
}

TEST_F(CodePatchTest, RedirectedCallReachesTheReplacementWhenTheGameRuns)
{
    const std::uintptr_t original = standin_game::FrameTimeRoutine();

    // Passing the built target as the expected one makes RedirectCall check the site before
    // writing. It returns the target it replaced and stores it in previousFrameTime.
    const auto previous = RedirectCall(kFrameTimeCall, reinterpret_cast<const void*>(&FrameTimeReplacement),
                                       &previousFrameTime, original);

    ASSERT_EQ(previous, std::optional<std::uintptr_t>(original));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(previousFrameTime), original);
    EXPECT_EQ(standin_game::CallTarget(kFrameTimeCall),
              reinterpret_cast<std::uintptr_t>(&FrameTimeReplacement));

    // Passing through: every question the limiter asks reaches the game's
    // routine by way of the replacement.
    const std::uint32_t elapsed = standin_game::RunFrameLimiterStep();
    EXPECT_GE(elapsed, standin_game::kDefaultFrameDurationUs);
    ASSERT_FALSE(replacementArguments.empty());
    EXPECT_EQ(replacementArguments,
              std::vector<std::uint32_t>(replacementArguments.size(),
                                         standin_game::kFrameTimerArgument));
    // Equal lists show that each call to the replacement forwarded exactly one call, with the same
    // argument, to the game's routine.
    EXPECT_EQ(standin_game::FrameTimeArguments(), replacementArguments);

    // Answering alone: the game's routine is not reached any more.
    fixedElapsed = 25000;
    // Counted before the step, so an unchanged count shows the game's routine was not called.
    const std::size_t gameCalls = standin_game::FrameTimeArguments().size();
    EXPECT_EQ(standin_game::RunFrameLimiterStep(), 25000u);
    EXPECT_EQ(standin_game::FrameTimeArguments().size(), gameCalls);
}

TEST_F(CodePatchTest, RedirectWritesTheRunTimeDisplacementWithoutAnExpectedTarget)
{
    const std::uintptr_t original = standin_game::FrameTimeRoutine();
    const void* replacement = reinterpret_cast<const void*>(&FrameTimeReplacement);

    // With no slot and no expected target, the write still happens and the former target is still
    // returned.
    EXPECT_EQ(RedirectCall(kFrameTimeCall, replacement, nullptr),
              std::optional<std::uintptr_t>(original));

    Bytes expected = DirectCallBytes(kFrameTimeCall, replacement);
    // RedirectCall writes only the five-byte call, so the padding byte is not compared.
    expected.pop_back();
    EXPECT_EQ(standin_game::ReadBytes(kFrameTimeCall, 5), expected);
    EXPECT_EQ(CallSiteTarget(kFrameTimeCall),
              std::optional<std::uintptr_t>(reinterpret_cast<std::uintptr_t>(replacement)));
}

TEST_F(CodePatchTest, RedirectRefusesAnUnexpectedSiteAndWritesNothing)
{
    const std::uintptr_t original = standin_game::FrameTimeRoutine();
    struct Case {
        const char* what;
        Bytes siteBytes; // laid over the call's first bytes; empty: as built
        std::optional<std::uintptr_t> expectedTarget;
    };
    // The first three cases change the opcode so the site is no direct call. The last two keep the
    // built call but expect a different target.
    const Case cases[] = {
        {"a jump instead of a call", {0xE9}, std::nullopt},
        {"an indirect call", {0xFF, 0x15}, original},
        {"a no-op", {0x90}, std::nullopt},
        {"another target", {}, original + 1},
        {"a target of another build", {}, original - 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilt for each case so that bytes laid by an earlier case do not carry over.
        standin_game::Build();
        if (!c.siteBytes.empty())
            standin_game::WriteBytes(kFrameTimeCall, c.siteBytes);
        const Bytes before = standin_game::ReadBytes(kFrameTimeCall, 5);
        // Cleared after the case's own setup writes, so any record left afterwards would come from
        // RedirectCall.
        standin::ClearMemoryRecords();
        void* slot = kUntouched;

        EXPECT_EQ(RedirectCall(kFrameTimeCall, reinterpret_cast<const void*>(&FrameTimeReplacement),
                               &slot, c.expectedTarget),
                  std::nullopt);

        EXPECT_EQ(standin_game::ReadBytes(kFrameTimeCall, 5), before);
        EXPECT_EQ(slot, kUntouched);
        EXPECT_TRUE(standin::VirtualProtectCalls().empty());
        EXPECT_TRUE(standin::FlushCalls().empty());
    }
}

TEST_F(CodePatchTest, CheckedPatchRefusesAnySingleDifferentByte)
{
    const Bytes replacement =
        DirectCallBytes(kAffinityCall, reinterpret_cast<const void*>(&AffinityReplacement));
    for (std::size_t position = 0; position < kAffinityCallBytes.size(); ++position) {
        SCOPED_TRACE(position);
        Bytes expected = kAffinityCallBytes;
        // Flipping the lowest bit of one position at a time shows that every one of the six bytes
        // is compared.
        expected[position] ^= 0x01;

        EXPECT_FALSE(PatchBytesChecked(kAffinityCall, expected.data(), replacement.data(), expected.size()));

        EXPECT_EQ(standin_game::ReadBytes(kAffinityCall, 6), kAffinityCallBytes);
        EXPECT_TRUE(standin::VirtualProtectCalls().empty());
    }
}

TEST_F(CodePatchTest, CheckedPatchTurnsTheImportCallIntoADirectCall)
{
    const Bytes replacement =
        DirectCallBytes(kAffinityCall, reinterpret_cast<const void*>(&AffinityReplacement));

    ASSERT_TRUE(PatchBytesChecked(kAffinityCall, kAffinityCallBytes.data(), replacement.data(),
                                  replacement.size()));

    EXPECT_EQ(standin_game::ReadBytes(kAffinityCall, 6), replacement);
    EXPECT_EQ(standin_game::RunAffinityRequest(), 7);
    EXPECT_EQ(affinityArguments, (std::vector<std::uint32_t>{0xFFFFFFFF, 1}));
}

TEST_F(CodePatchTest, ShorterFrameDurationShortensTheGamesFrame)
{
    // Overwrites the immediate that the limiter waits on. A step then lasts at least 8333 but less
    // than the default frame.
    ASSERT_TRUE(WriteCodeDword(kFrameDurationImmediate, 8333));

    EXPECT_EQ(standin_game::ReadDword(kFrameDurationImmediate), 8333u);
    const std::uint32_t elapsed = standin_game::RunFrameLimiterStep();
    EXPECT_GE(elapsed, 8333u);
    EXPECT_LT(elapsed, standin_game::kDefaultFrameDurationUs);
}

// A method table in pages of its own, so that its protection can change.
class MethodTables {
public:
    MethodTables()
    {
        pages_ = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        standin::NoteMappedRange(reinterpret_cast<std::uintptr_t>(pages_), kSize, PAGE_READONLY);
        mprotect(pages_, kSize, PROT_READ);
    }
    ~MethodTables() { munmap(pages_, kSize); }

    // Table `index`, with method i at 0x1000 * (index + 1) + i.
    void** Table(unsigned index)
    {
        void** table = static_cast<void**>(pages_) + index * kMethods;
        // Filled lazily on first use. A null first entry means unfilled, because the filled values
        // are never null.
        if (table[0] == nullptr) {
            mprotect(pages_, kSize, PROT_READ | PROT_WRITE);
            for (unsigned i = 0; i < kMethods; ++i)
                table[i] = reinterpret_cast<void*>(0x1000 * (index + 1) + i);
            mprotect(pages_, kSize, PROT_READ);
        }
        return table;
    }

    static constexpr unsigned kMethods = 64;

private:
    static constexpr std::size_t kSize = 0x1000;
    void* pages_ = nullptr;
};

struct FakeObject {
    void** methods;
};

void* const kMethodReplacement = reinterpret_cast<void*>(0x0BADF00D);

TEST_F(CodePatchTest, MethodSlotKeepsTheFirstObjectsMethodAsPrevious)
{
    MethodTables tables;
    FakeObject first{tables.Table(0)};
    FakeObject second{tables.Table(1)};
    void* previous = nullptr;

    // The slot's former method, 0x1000 + 17 for table 0, goes to `previous`; the neighbouring
    // slots keep theirs.
    ASSERT_TRUE(HookVtableSlot(&first, 17, kMethodReplacement, &previous));
    EXPECT_EQ(first.methods[17], kMethodReplacement);
    EXPECT_EQ(previous, reinterpret_cast<void*>(0x1000 + 17));
    EXPECT_EQ(first.methods[16], reinterpret_cast<void*>(0x1000 + 16));
    EXPECT_EQ(first.methods[18], reinterpret_cast<void*>(0x1000 + 18));

    // Another table: its slot changes, the previous pointer stays.
    ASSERT_TRUE(HookVtableSlot(&second, 17, kMethodReplacement, &previous));
    EXPECT_EQ(second.methods[17], kMethodReplacement);
    EXPECT_EQ(previous, reinterpret_cast<void*>(0x1000 + 17));

    // A table already holding the replacement: nothing written at all.
    standin::ClearMemoryRecords();
    FakeObject sharing{tables.Table(0)};
    void* unrelated = nullptr;
    // Table 0 already holds the replacement at slot 17, so the call succeeds without touching
    // `unrelated` and without any protection change or flush.
    EXPECT_TRUE(HookVtableSlot(&sharing, 17, kMethodReplacement, &unrelated));
    EXPECT_EQ(unrelated, nullptr);
    EXPECT_TRUE(standin::VirtualProtectCalls().empty());
    EXPECT_TRUE(standin::FlushCalls().empty());
}

TEST_F(CodePatchTest, MethodSlotRefusesAnObjectWithoutTable)
{
    FakeObject empty{nullptr};
    void* previous = kUntouched;
    EXPECT_FALSE(HookVtableSlot(&empty, 3, kMethodReplacement, &previous));
    // A null object is refused as well, before any protection change.
    EXPECT_FALSE(HookVtableSlot(nullptr, 3, kMethodReplacement, &previous));
    EXPECT_EQ(previous, kUntouched);
    EXPECT_TRUE(standin::VirtualProtectCalls().empty());
}

// One case per primitive that writes code or a method table.
struct WriteCase {
    const char* what;
    // Receives the slot where a primitive stores the previous target; the primitives that take
    // none ignore it.
    std::function<bool(void** slot)> write;
    // The exact range that the primitive must protect, write and flush.
    std::uintptr_t address;
    std::size_t size;
};

std::vector<WriteCase> WriteCases(MethodTables& tables, FakeObject& object)
{
    const Bytes patch = DirectCallBytes(kAffinityCall, reinterpret_cast<const void*>(&AffinityReplacement));
    return {
        {"RedirectCall",
         [](void** slot) {
             return RedirectCall(kFrameTimeCall, reinterpret_cast<const void*>(&FrameTimeReplacement), slot)
                 .has_value();
         },
         kFrameTimeCall, 5},
        {"PatchBytesChecked",
         [patch](void**) {
             return PatchBytesChecked(kAffinityCall, kAffinityCallBytes.data(), patch.data(), patch.size());
         },
         kAffinityCall, 6},
        {"WriteCodeDword", [](void**) { return WriteCodeDword(kFrameDurationImmediate, 8333); },
         kFrameDurationImmediate, 4},
        {"HookVtableSlot",
         [&object](void** slot) { return HookVtableSlot(&object, 5, kMethodReplacement, slot); },
         reinterpret_cast<std::uintptr_t>(&tables.Table(0)[5]), 4},
    };
}

Bytes CurrentBytes(std::uintptr_t address, std::size_t size)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address);
    return Bytes(bytes, bytes + size);
}

TEST_F(CodePatchTest, EveryWriteRestoresProtectionAndFlushesExactlyItsBytes)
{
    MethodTables tables;
    FakeObject object{tables.Table(0)};
    for (const WriteCase& c : WriteCases(tables, object)) {
        SCOPED_TRACE(c.what);
        standin::ClearMemoryRecords();
        const Bytes before = CurrentBytes(c.address, c.size);
        void* slot = nullptr;

        ASSERT_TRUE(c.write(&slot));

        EXPECT_NE(CurrentBytes(c.address, c.size), before);
        const auto protects = standin::VirtualProtectCalls();
        // One call makes the range writable; the second restores the protection the first one
        // reported as old.
        ASSERT_EQ(protects.size(), 2u);
        EXPECT_EQ(protects[0].address, c.address);
        EXPECT_EQ(protects[0].size, c.size);
        EXPECT_EQ(protects[0].newProtect, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
        EXPECT_TRUE(protects[0].result);
        EXPECT_EQ(protects[1].address, c.address);
        EXPECT_EQ(protects[1].size, c.size);
        EXPECT_EQ(protects[1].newProtect, protects[0].oldProtect);
        const auto flushes = standin::FlushCalls();
        ASSERT_EQ(flushes.size(), 1u);
        EXPECT_EQ(flushes[0].process, GetCurrentProcess());
        EXPECT_EQ(flushes[0].address, c.address);
        EXPECT_EQ(flushes[0].size, c.size);
    }
}

TEST_F(CodePatchTest, FailedProtectionChangeWritesNothing)
{
    MethodTables tables;
    FakeObject object{tables.Table(0)};
    for (const WriteCase& c : WriteCases(tables, object)) {
        SCOPED_TRACE(c.what);
        standin::ClearMemoryRecords();
        const Bytes before = CurrentBytes(c.address, c.size);
        void* slot = nullptr;
        // Only the first protection change fails. The primitive must stop there: no write, no
        // slot, no flush, and a single protection call.
        standin::FailNextVirtualProtect();

        EXPECT_FALSE(c.write(&slot));

        EXPECT_EQ(CurrentBytes(c.address, c.size), before);
        EXPECT_EQ(slot, nullptr);
        EXPECT_EQ(standin::VirtualProtectCalls().size(), 1u);
        EXPECT_TRUE(standin::FlushCalls().empty());
    }
}

} // namespace
