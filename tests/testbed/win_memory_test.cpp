// VirtualProtect and VirtualQuery change and report real page protection.

#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Jump target shared by TryWrite and OnFault; only one probe can be in progress at a time.
sigjmp_buf faultJump;

// Leaves the faulting store by jumping back to TryWrite's sigsetjmp, which then returns 1.
void OnFault(int)
{
    siglongjmp(faultJump, 1);
}

// Whether a one-byte store to `address` succeeds (true) or faults.
bool TryWrite(volatile unsigned char* address)
{
    // The handler is installed only for this probe and the previous one is put back afterwards, so
    // faults outside a probe keep their usual handling.
    struct sigaction action {}, previous {};
    action.sa_handler = OnFault;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous);
    volatile bool wrote = false; // survives the jump back
    // The savemask of 1 makes siglongjmp restore the signal mask, which unblocks SIGSEGV again
    // after the jump from its own handler so the next probe can catch a fault.
    if (sigsetjmp(faultJump, 1) == 0) {
        *address = 0x5A;
        // Reached only when the store did not fault.
        wrote = true;
    }
    sigaction(SIGSEGV, &previous, nullptr);
    return wrote;
}

class Memory : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        pageSize_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Two pages, the second unmapped again: a known hole behind a page.
        void* map = mmap(nullptr, 2 * pageSize_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        page_ = static_cast<unsigned char*>(map);
        ASSERT_EQ(munmap(page_ + pageSize_, pageSize_), 0);
    }
    // Only the first page is unmapped here, because SetUp already removed the second.
    void TearDown() override { munmap(page_, pageSize_); }

    std::size_t pageSize_ = 0;
    unsigned char* page_ = nullptr;
};

TEST_F(Memory, ProtectionReallyChangesAndTheOldOneIsReported)
{
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(page_ + 16, 4, PAGE_READONLY, &old));
    EXPECT_EQ(old, static_cast<DWORD>(PAGE_READWRITE)); // read from the memory map
    EXPECT_FALSE(TryWrite(page_ + 16));

    ASSERT_TRUE(VirtualProtect(page_ + 16, 4, PAGE_EXECUTE_READWRITE, &old));
    EXPECT_EQ(old, static_cast<DWORD>(PAGE_READONLY));
    EXPECT_TRUE(TryWrite(page_ + 16));

    ASSERT_TRUE(VirtualProtect(page_, 1, PAGE_EXECUTE_READ, &old));
    EXPECT_EQ(old, static_cast<DWORD>(PAGE_EXECUTE_READWRITE)); // as set, execute bit included

    MEMORY_BASIC_INFORMATION info{};
    // The query at page_+100 reports the protection set through a 1-byte call at page_, and
    // BaseAddress is rounded down to page_, so changes and reports cover whole pages.
    ASSERT_EQ(VirtualQuery(page_ + 100, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.BaseAddress, page_);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));

    // Every call is logged with its arguments, the old protection and its result; index 1 is the
    // second call.
    const auto calls = standin::VirtualProtectCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].address, reinterpret_cast<std::uintptr_t>(page_ + 16));
    EXPECT_EQ(calls[1].size, 4u);
    EXPECT_EQ(calls[1].newProtect, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
    EXPECT_EQ(calls[1].oldProtect, static_cast<DWORD>(PAGE_READONLY));
    EXPECT_TRUE(calls[1].result);
}

TEST_F(Memory, UnmappedMemoryIsRefusedAndNothingChanges)
{
    unsigned char* hole = page_ + pageSize_;
    // One start is the hole itself. The other is two bytes before it, so the 4-byte range covers 2
    // mapped bytes and 2 unmapped ones.
    for (unsigned char* start : {hole, page_ + pageSize_ - 2}) { // wholly / partly unmapped
        DWORD old = 0xABCD;
        SetLastError(0);
        EXPECT_FALSE(VirtualProtect(start, 4, PAGE_READONLY, &old));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
        // A refused call leaves the old-protection output untouched.
        EXPECT_EQ(old, 0xABCDu);
    }
    // The partly unmapped call did not change the mapped bytes it covered either.
    EXPECT_TRUE(TryWrite(page_ + pageSize_ - 2)); // the mapped page stayed writable

    const auto calls = standin::VirtualProtectCalls();
    // Refused calls are logged too, with a false result.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[0].result);
    EXPECT_FALSE(calls[1].result);

    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(hole, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
}

TEST_F(Memory, ArmedFailuresRefuseWithoutChangingAnything)
{
    // One failure is armed: the first call fails with ERROR_INVALID_ADDRESS although the page is
    // mapped, and the next call goes through.
    standin::FailNextVirtualProtect(1);
    DWORD old = 0;
    SetLastError(0);
    EXPECT_FALSE(VirtualProtect(page_, 4, PAGE_READONLY, &old));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
    EXPECT_TRUE(TryWrite(page_));
    EXPECT_TRUE(VirtualProtect(page_, 4, PAGE_READONLY, &old));
    EXPECT_FALSE(TryWrite(page_));
}

TEST_F(Memory, CallsWhoseBytesHoldAnArmedAddressFailUntilReset)
{
    // Two addresses on one page: a call fails by the bytes it names, so a
    // call beside an armed address still goes through.
    standin::FailVirtualProtectAt(reinterpret_cast<std::uintptr_t>(page_ + 8));
    standin::FailVirtualProtectAt(reinterpret_cast<std::uintptr_t>(page_ + 0x20));
    struct Case {
        std::size_t offset;
        SIZE_T size;
        bool fails;
    };
    // A row fails when the bytes from offset to offset+size-1 include page_+8 or page_+0x20. For
    // example, {9, 0x17} covers 9 to 0x1F and ends just short of 0x20, while {9, 0x18} reaches
    // 0x20.
    const Case cases[] = {
        {0, 8, false},     // ends just before the first
        {4, 5, true},      // last byte is the first
        {8, 1, true},
        {9, 0x17, false},  // between them
        {9, 0x18, true},   // reaches the second
        {0, 0x100, true},  // holds both
        {0x21, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SCOPED_TRACE(c.size);
        // Each row starts with the page writable. A row that succeeds makes it read-only, and the
        // else branch restores read-write before the next row.
        ASSERT_TRUE(TryWrite(page_));
        DWORD old = 0xDEAD;
        SetLastError(0);
        const BOOL result = VirtualProtect(page_ + c.offset, c.size, PAGE_READONLY, &old);
        if (c.fails) {
            EXPECT_FALSE(result);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
            EXPECT_EQ(old, 0xDEADu);
            EXPECT_TRUE(TryWrite(page_));   // nothing changed
        } else {
            EXPECT_TRUE(result);
            EXPECT_FALSE(TryWrite(page_));
            ASSERT_TRUE(VirtualProtect(page_, 1, PAGE_READWRITE, &old));
        }
    }
    standin::Reset();
    DWORD old = 0;
    // After Reset, a range holding both formerly armed addresses, 8 to 0x27, goes through.
    EXPECT_TRUE(VirtualProtect(page_ + 8, 0x20, PAGE_READONLY, &old));
    EXPECT_FALSE(TryWrite(page_ + 8));
}

TEST_F(Memory, NotedProtectionIsReportedExactly)
{
    // The memory map cannot tell PAGE_EXECUTE_READWRITE from PAGE_READWRITE
    // under the emulator; what the test bed noted can.
    standin::NoteMappedRange(reinterpret_cast<std::uintptr_t>(page_), pageSize_,
                             PAGE_EXECUTE_READWRITE);
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(page_, 4, PAGE_READWRITE, &old));
    EXPECT_EQ(old, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
}

} // namespace

// A range the test bed describes itself: three pages, the first committed
// read-only, the other two reserved (mapped with no access underneath).
class AnsweredRange : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        pageSize_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // All three pages are mapped with no access, then the first is made readable, so the real
        // protection matches what the answer reports.
        void* map = mmap(nullptr, 3 * pageSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        base_ = static_cast<unsigned char*>(map);
        ASSERT_EQ(mprotect(base_, pageSize_, PROT_READ), 0);
        const auto begin = reinterpret_cast<std::uintptr_t>(base_);
        // The first callback fills each VirtualQuery result for the three pages and counts calls
        // in queries_. The second receives protection changes and stores the new value in
        // protect_, which the first then reports for the committed page.
        standin::SetMemoryRangeAnswer(
            begin, 3 * pageSize_,
            [this, begin](std::uintptr_t address, MEMORY_BASIC_INFORMATION& info) {
                ++queries_;
                // Addresses below begin+pageSize_ fall in the committed page; any other answered
                // address falls in one reserved region of two pages starting at begin+pageSize_.
                const bool committed = address < begin + pageSize_;
                info = MEMORY_BASIC_INFORMATION{};
                info.BaseAddress = reinterpret_cast<PVOID>(committed ? begin : begin + pageSize_);
                info.AllocationBase = reinterpret_cast<PVOID>(begin);
                info.RegionSize = committed ? pageSize_ : 2 * pageSize_;
                info.State = committed ? MEM_COMMIT : MEM_RESERVE;
                info.Protect = committed ? protect_ : 0;
            },
            [this](std::uintptr_t, std::uintptr_t, DWORD protect) { protect_ = protect; });
    }
    void TearDown() override
    {
        // The answer is removed before unmapping, so no later query reaches callbacks that capture
        // this fixture.
        standin::SetMemoryRangeAnswer(0, 0, nullptr, nullptr);
        munmap(base_, 3 * pageSize_);
    }

    std::size_t pageSize_ = 0;
    unsigned char* base_ = nullptr;
    // Starts as PAGE_READONLY, matching the mprotect in SetUp.
    DWORD protect_ = PAGE_READONLY;
    int queries_ = 0;
};

TEST_F(AnsweredRange, VirtualQueryGivesTheAnswerReservedPagesIncluded)
{
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(base_ + pageSize_ + 8, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
    EXPECT_EQ(info.BaseAddress, base_ + pageSize_);
    EXPECT_EQ(info.RegionSize, 2 * pageSize_);
    ASSERT_EQ(VirtualQuery(base_ + 8, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.State, static_cast<DWORD>(MEM_COMMIT));
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
    // Each VirtualQuery of an answered address calls the answer exactly once.
    EXPECT_EQ(queries_, 2);
}

TEST_F(AnsweredRange, VirtualProtectChangesCommittedPagesAndTellsTheAnswer)
{
    DWORD old = 0;
    // The change both alters the real page, so the write succeeds, and passes the new protection
    // to the second callback, so later queries report it.
    ASSERT_TRUE(VirtualProtect(base_ + 8, 4, PAGE_READWRITE, &old));
    EXPECT_EQ(old, static_cast<DWORD>(PAGE_READONLY));
    EXPECT_EQ(protect_, static_cast<DWORD>(PAGE_READWRITE));
    EXPECT_TRUE(TryWrite(base_ + 8));
    // Passing back the old value that was returned restores read-only, and the old value reported
    // now is PAGE_READWRITE.
    ASSERT_TRUE(VirtualProtect(base_ + 8, 4, old, &old));
    EXPECT_EQ(old, static_cast<DWORD>(PAGE_READWRITE));
    EXPECT_FALSE(TryWrite(base_ + 8));
}

TEST_F(AnsweredRange, VirtualProtectRefusesReservedPagesAndRangesLeavingTheAnswer)
{
    // The rows are a reserved page, a range crossing from the committed page into the reserved
    // one, and a range running past the end of the third page.
    const struct {
        const char* what;
        unsigned char* address;
        SIZE_T size;
    } cases[] = {
        {"a reserved page", base_ + pageSize_, 4},
        {"committed into reserved", base_ + pageSize_ - 2, 4},
        {"past the answered range", base_ + 3 * pageSize_ - 2, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DWORD old = 0x5A5A;
        SetLastError(0);
        EXPECT_FALSE(VirtualProtect(c.address, c.size, PAGE_READWRITE, &old));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
        EXPECT_EQ(old, 0x5A5Au);
        // On refusal the change callback is never called, so protect_ keeps its initial value.
        EXPECT_EQ(protect_, static_cast<DWORD>(PAGE_READONLY));
    }
    // The committed page is still read-only in real memory.
    EXPECT_FALSE(TryWrite(base_ + 8));
}
