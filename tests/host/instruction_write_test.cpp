#include "host/instruction_write.h"

#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::atomic<std::uint32_t> reachedA{0};
std::atomic<std::uint32_t> reachedB{0};

// The sites below call these with a stack that is only 4-byte aligned.
__attribute__((cdecl, force_align_arg_pointer, noinline)) void TargetA()
{
    reachedA.fetch_add(1, std::memory_order_relaxed);
}
__attribute__((cdecl, force_align_arg_pointer, noinline)) void TargetB()
{
    reachedB.fetch_add(1, std::memory_order_relaxed);
}

Bytes CallTo(std::uintptr_t site, std::uintptr_t target)
{
    const auto displacement = static_cast<std::uint32_t>(target - (site + 5));
    Bytes call(5, 0xE8);
    std::memcpy(call.data() + 1, &displacement, 4);
    return call;
}

// A jump to `target` at `at`.
void PutJump(std::uintptr_t at, void (*target)())
{
    const auto displacement =
        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(target) - (at + 5));
    *reinterpret_cast<std::uint8_t*>(at) = 0xE9;
    std::memcpy(reinterpret_cast<void*>(at + 1), &displacement, 4);
}

Bytes BytesAt(std::uintptr_t address, std::size_t size)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(address);
    return Bytes(bytes, bytes + size);
}

// One page of code, executable and read-only as a game's code is, holding
// sites at chosen offsets from an 8-byte boundary. Each site is a routine:
// `call target; ret`. Its two targets are jumps to TargetA (in the page) and
// to TargetB (in a page far away), so that switching between them changes
// every byte of a call's operand.
class CodePage {
public:
    // The call's operand crosses an 8-byte boundary (E8 at offset 5).
    static constexpr std::uintptr_t kCrossing = 0x45;
    // E8 and operand in one block.
    static constexpr std::uintptr_t kOneBlock = 0x81;
    // E8 at offset 7: the operand alone fills the next block.
    static constexpr std::uintptr_t kOpcodeLast = 0x107;
    // A six-byte indirect call at offset 7: its first two bytes straddle
    // two blocks.
    static constexpr std::uintptr_t kStraddling = 0x147;

    CodePage()
    {
        void* page = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            std::abort();
        base_ = reinterpret_cast<std::uintptr_t>(page);
        void* far = mmap(reinterpret_cast<void*>(base_ ^ 0x40000000u), kSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (far == MAP_FAILED)
            std::abort();
        far_ = reinterpret_cast<std::uintptr_t>(far);
        std::memset(page, 0xCC, kSize);
        PutJump(base_ + kJumpToA, &TargetA);
        PutJump(far_ + kJumpToB, &TargetB);
        mprotect(far, kSize, PROT_READ | PROT_EXEC);
        for (std::uintptr_t site : {kCrossing, kOneBlock, kOpcodeLast}) {
            const Bytes call = CallTo(Site(site), A());
            std::memcpy(reinterpret_cast<void*>(Site(site)), call.data(), call.size());
            *reinterpret_cast<std::uint8_t*>(Site(site) + 5) = 0xC3;
        }
        const std::uint8_t indirect[] = {0xFF, 0x15, 0x00, 0x10, 0x40, 0x00};
        std::memcpy(reinterpret_cast<void*>(Site(kStraddling)), indirect, sizeof indirect);
        mprotect(page, kSize, PROT_READ | PROT_EXEC);
        standin::NoteMappedRange(base_, kSize, PAGE_EXECUTE_READ);
    }
    ~CodePage()
    {
        munmap(reinterpret_cast<void*>(base_), kSize);
        munmap(reinterpret_cast<void*>(far_), kSize);
    }
    CodePage(const CodePage&) = delete;
    CodePage& operator=(const CodePage&) = delete;

    std::uintptr_t Site(std::uintptr_t offset) const { return base_ + offset; }
    std::uintptr_t A() const { return base_ + kJumpToA; }
    std::uintptr_t B() const { return far_ + kJumpToB; }
    void Run(std::uintptr_t offset) const { reinterpret_cast<void (*)()>(Site(offset))(); }

private:
    static constexpr std::size_t kSize = 0x1000;
    static constexpr std::uintptr_t kJumpToA = 0x800;
    static constexpr std::uintptr_t kJumpToB = 0x10;
    std::uintptr_t base_ = 0;
    std::uintptr_t far_ = 0;
};

class InstructionWriteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        reachedA = 0;
        reachedB = 0;
    }
    void TearDown() override { standin::WatchCodeBytes(0, 0); }

    CodePage page_;
};

TEST_F(InstructionWriteTest, ACallLongerThanItsBlockWaitsOnAJumpToItselfWhileItsTailChanges)
{
    const std::uintptr_t site = page_.Site(CodePage::kCrossing);
    const Bytes before = BytesAt(site, 5);
    const Bytes after = CallTo(site, page_.B());
    // The operand's first and last bytes differ: the change spans two blocks.
    ASSERT_NE(before[1], after[1]);
    ASSERT_NE(before[4], after[4]);
    standin::WatchCodeBytes(site, 5);

    ASSERT_TRUE(host::WriteInstruction(site, after.data(), after.size()));

    // What other processors can meet between the steps: the jump to itself
    // over the old tail, the jump over the new tail, the new call. Never a
    // new opcode with part of the old operand or the reverse.
    const std::vector<Bytes> expected = {
        {0xEB, 0xFE, before[2], before[3], before[4]},
        {0xEB, 0xFE, after[2], after[3], after[4]},
        after,
    };
    EXPECT_EQ(standin::WatchedCodeStates(), expected);
    EXPECT_EQ(BytesAt(site, 5), after);
    page_.Run(CodePage::kCrossing);
    EXPECT_EQ(reachedB.load(), 1u);
}

TEST_F(InstructionWriteTest, ChangedBytesInOneBlockChangeInOneStore)
{
    struct Case {
        const char* name;
        std::uintptr_t site;
    };
    const Case cases[] = {
        {"call and operand in one block", CodePage::kOneBlock},
        {"opcode last in its block, operand in the next", CodePage::kOpcodeLast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::ClearMemoryRecords();
        const std::uintptr_t site = page_.Site(c.site);
        const Bytes after = CallTo(site, page_.B());
        standin::WatchCodeBytes(site, 5);

        ASSERT_TRUE(host::WriteInstruction(site, after.data(), after.size()));

        EXPECT_EQ(standin::FlushProcessWriteBuffersCalls(), 0);
        EXPECT_EQ(BytesAt(site, 5), after);
        reachedB = 0;
        page_.Run(c.site);
        EXPECT_EQ(reachedB.load(), 1u);
    }
}

TEST_F(InstructionWriteTest, OpensWritesRestoresAndFlushesTheRangeItWasGiven)
{
    const std::uintptr_t site = page_.Site(CodePage::kCrossing);
    const Bytes after = CallTo(site, page_.B());

    ASSERT_TRUE(host::WriteInstruction(site, after.data(), after.size()));

    const auto protects = standin::VirtualProtectCalls();
    ASSERT_EQ(protects.size(), 2u);
    EXPECT_EQ(protects[0].address, site);
    EXPECT_EQ(protects[0].size, 5u);
    EXPECT_EQ(protects[0].newProtect, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
    EXPECT_EQ(protects[1].newProtect, static_cast<DWORD>(PAGE_EXECUTE_READ));
    const auto flushes = standin::FlushCalls();
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].address, site);
    EXPECT_EQ(flushes[0].size, 5u);
}

TEST_F(InstructionWriteTest, RefusalsWriteNothingAndPublishNothing)
{
    int published = 0;
    host::InstructionWriteOptions options;
    options.beforeStores = [](void* count) { ++*static_cast<int*>(count); };
    options.context = &published;
    const std::uint8_t direct[] = {0xE8, 0x11, 0x22, 0x33, 0x44, 0x90};

    struct Case {
        const char* name;
        std::uintptr_t site;
        bool failProtect;
    };
    const Case cases[] = {
        {"first two bytes in two blocks", CodePage::kStraddling, false},
        {"protection cannot be opened", CodePage::kCrossing, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uintptr_t site = page_.Site(c.site);
        const Bytes before = BytesAt(site, sizeof direct);
        if (c.failProtect)
            standin::FailNextVirtualProtect();

        EXPECT_FALSE(host::WriteInstruction(site, direct, sizeof direct, options));

        EXPECT_EQ(BytesAt(site, sizeof direct), before);
        EXPECT_EQ(published, 0);
        EXPECT_TRUE(standin::FlushCalls().empty());
    }
    // A value that crosses a block has no instruction start to park on.
    const std::uint32_t value = 0x12345678;
    EXPECT_FALSE(host::WriteCodeValue(page_.Site(0x206), &value, sizeof value));
    EXPECT_TRUE(host::WriteCodeValue(page_.Site(0x204), &value, sizeof value));
    EXPECT_EQ(BytesAt(page_.Site(0x204), 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
}

// Another writer changes a byte of the value after the write was planned,
// where old and new agreed: the value still ends wholly the new one.
TEST_F(InstructionWriteTest, AValueChangedByAnotherWriterMeanwhileEndsWhollyNew)
{
    const std::uintptr_t cell = page_.Site(0x204);
    const std::uint32_t before = 0x12345678;
    ASSERT_TRUE(host::WriteCodeValue(cell, &before, sizeof before));
    host::InstructionWriteOptions options;
    options.beforeStores = [](void* address) { *static_cast<volatile std::uint8_t*>(address) = 0xAA; };
    options.context = reinterpret_cast<void*>(cell + 3);   // the byte 0x12 that stays

    const std::uint32_t after = 0x12345699;
    ASSERT_TRUE(host::WriteCodeValue(cell, &after, sizeof after, options));

    EXPECT_EQ(BytesAt(cell, 4), (Bytes{0x99, 0x56, 0x34, 0x12}));
}

// Threads run through the sites without pause while they are switched
// between two targets over and over: no thread may fault or land anywhere
// but on one of the two targets.
TEST_F(InstructionWriteTest, ThreadsRunningTheSitesAlwaysReachOneOfTheTwoTargets)
{
    constexpr int kThreads = 3;
    constexpr int kSwitches = 300;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> calls{0};
    std::vector<std::thread> runners;
    for (int t = 0; t < kThreads; ++t)
        runners.emplace_back([&, t] {
            const std::uintptr_t site = t % 2 == 0 ? CodePage::kCrossing : CodePage::kOneBlock;
            while (!stop.load(std::memory_order_relaxed)) {
                page_.Run(site);
                calls.fetch_add(1, std::memory_order_relaxed);
            }
        });

    bool progressed = true;
    bool written = true;
    for (int i = 0; i < kSwitches && progressed && written; ++i) {
        const std::uintptr_t target = i % 2 == 0 ? page_.B() : page_.A();
        for (std::uintptr_t offset : {CodePage::kCrossing, CodePage::kOneBlock}) {
            const Bytes call = CallTo(page_.Site(offset), target);
            written = written && host::WriteInstruction(page_.Site(offset), call.data(), call.size());
        }
        // Let the runners pass through each version at least once.
        const std::uint64_t seen = calls.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (calls.load() < seen + kThreads && (progressed = std::chrono::steady_clock::now() < deadline))
            std::this_thread::yield();
    }
    stop = true;
    for (std::thread& runner : runners)
        runner.join();

    EXPECT_TRUE(written);
    EXPECT_TRUE(progressed) << "runners stopped making progress";
    EXPECT_EQ(reachedA.load() + reachedB.load(), calls.load());
    EXPECT_GT(reachedA.load(), 0u);
    EXPECT_GT(reachedB.load(), 0u);
}

// Two threads writing into one page at once: with the write not serialised,
// one could put back the protection the other had opened, leaving the
// game's code writable.
TEST_F(InstructionWriteTest, WritersOfOnePageLeaveItsProtectionAsItWas)
{
    auto writer = [&](std::uintptr_t offset) {
        for (int i = 0; i < 400; ++i) {
            const Bytes call = CallTo(page_.Site(offset), i % 2 == 0 ? page_.B() : page_.A());
            host::WriteInstruction(page_.Site(offset), call.data(), call.size());
        }
    };
    std::thread first(writer, CodePage::kCrossing);
    std::thread second(writer, CodePage::kOneBlock);
    first.join();
    second.join();

    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(reinterpret_cast<LPCVOID>(page_.Site(0)), &info, sizeof info), sizeof info);
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
}

} // namespace
