// GetProcessAffinityMask and SetProcessAffinityMask of the stand-in layer.

#include "testbed/win/affinity_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

namespace {

// A handle other than the GetCurrentProcess() pseudo-handle. The tests expect both
// GetProcessAffinityMask and SetProcessAffinityMask to refuse it with ERROR_INVALID_HANDLE.
HANDLE const kOtherProcess = reinterpret_cast<HANDLE>(0x1234);

struct Masks {
    BOOL result = FALSE;
    // Both outputs start at 0xDEAD, a sentinel that no mask in these tests uses. A failing Get can
    // then be seen to leave the caller's variables untouched.
    DWORD_PTR process = 0xDEAD;
    DWORD_PTR system = 0xDEAD;
};

// Passes both out pointers into a fresh Masks, so the result and the two masks come back together.
// The default argument queries the current process.
Masks Get(HANDLE process = GetCurrentProcess())
{
    Masks masks;
    masks.result = GetProcessAffinityMask(process, &masks.process, &masks.system);
    return masks;
}

TEST(Affinity, AFreshProcessMayUseEightProcessors)
{
    // After Reset both masks read 0xFF, the low eight bits set, whatever an earlier test
    // configured.
    standin::Reset();
    const Masks masks = Get();
    EXPECT_TRUE(masks.result);
    EXPECT_EQ(masks.process, 0xFFu);
    EXPECT_EQ(masks.system, 0xFFu);
}

TEST(Affinity, SetAcceptsOnlyANonEmptySubsetOfTheSystemMask)
{
    struct Case {
        HANDLE process;
        DWORD_PTR mask;
        BOOL result;
        DWORD error;
    };
    // Setup gives process 0x3F and system 0xFF. 0xF0 is accepted although it is not inside 0x3F,
    // so the subset check is made against the system mask. 0x1FF is refused for its bit 8 alone,
    // even though its low eight bits are all valid. 0 is refused as empty.
    const Case cases[] = {
        {GetCurrentProcess(), 0x1, TRUE, ERROR_SUCCESS},
        {GetCurrentProcess(), 0xF0, TRUE, ERROR_SUCCESS},
        {GetCurrentProcess(), 0x3F, TRUE, ERROR_SUCCESS},
        {GetCurrentProcess(), 0, FALSE, ERROR_INVALID_PARAMETER},
        {GetCurrentProcess(), 0x100, FALSE, ERROR_INVALID_PARAMETER},
        {GetCurrentProcess(), 0x1FF, FALSE, ERROR_INVALID_PARAMETER},
        {kOtherProcess, 0x1, FALSE, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask);
        standin::Reset();
        standin::SetAffinityMasks(0x3F, 0xFF);
        // Cleared first, so that a success which does not touch the error code still reads
        // ERROR_SUCCESS.
        SetLastError(ERROR_SUCCESS);

        EXPECT_EQ(SetProcessAffinityMask(c.process, c.mask), c.result);

        EXPECT_EQ(GetLastError(), c.error);
        // On success the stored mask becomes exactly the requested one. On any failure it stays at
        // the 0x3F set above.
        EXPECT_EQ(standin::ProcessAffinityMask(), c.result ? c.mask : 0x3F);
        const auto calls = standin::SetAffinityCalls();
        // Reset at the top of each pass empties the record list, so exactly this call's record is
        // present, failures included.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].process, c.process);
        EXPECT_EQ(calls[0].mask, c.mask);
        EXPECT_EQ(calls[0].result, c.result);
        EXPECT_EQ(calls[0].error, c.error);
        EXPECT_EQ(Get().process, c.result ? c.mask : 0x3F);
    }
}

// Threads in several processor groups: both masks read 0 and no mask can
// be set.
TEST(Affinity, SeveralProcessorGroupsReadAsZeroAndRefuseEveryMask)
{
    standin::Reset();
    // Both masks at 0 model threads spread over several processor groups. Get still succeeds, but
    // no Set can then be a subset of an empty system mask.
    standin::SetAffinityMasks(0, 0);
    const Masks masks = Get();
    EXPECT_TRUE(masks.result);
    EXPECT_EQ(masks.process, 0u);
    EXPECT_EQ(masks.system, 0u);
    EXPECT_FALSE(SetProcessAffinityMask(GetCurrentProcess(), 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Affinity, GetFailsAsScriptedAndForBadArguments)
{
    standin::Reset();
    // Arms two failures, each returning ERROR_ACCESS_DENIED. The count runs down one per call, so
    // the third Get succeeds.
    standin::FailNextGetProcessAffinityMask(2, ERROR_ACCESS_DENIED);
    for (int i = 0; i < 2; ++i) {
        const Masks masks = Get();
        EXPECT_FALSE(masks.result);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(masks.process, 0xDEADu);
        EXPECT_EQ(masks.system, 0xDEADu);
    }
    EXPECT_TRUE(Get().result);

    EXPECT_FALSE(Get(kOtherProcess).result);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    DWORD_PTR mask = 0;
    EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), &mask, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // Five calls: two scripted failures, one success, the other-process call and the null
    // system-mask call. Failing calls are counted too.
    EXPECT_EQ(standin::GetProcessAffinityMaskCalls(), 5);
}

TEST(Affinity, ResetRestoresAFreshProcess)
{
    standin::Reset();
    standin::SetAffinityMasks(0x3, 0xF);
    SetProcessAffinityMask(GetCurrentProcess(), 0x2);
    // The default arguments arm a failure. The Reset below must clear it along with the masks and
    // both record lists.
    standin::FailNextGetProcessAffinityMask();

    standin::Reset();

    EXPECT_TRUE(standin::SetAffinityCalls().empty());
    EXPECT_EQ(standin::GetProcessAffinityMaskCalls(), 0);
    const Masks masks = Get();
    EXPECT_TRUE(masks.result);
    EXPECT_EQ(masks.process, 0xFFu);
    EXPECT_EQ(masks.system, 0xFFu);
}

TEST(Affinity, SetRecordsAreKeptUpToTheirLimit)
{
    standin::Reset();
    // Calls past the limit still run; only the first kKeptAffinityRecords records are kept.
    for (std::size_t i = 0; i < standin::kKeptAffinityRecords + 5; ++i)
        SetProcessAffinityMask(GetCurrentProcess(), 0x1);
    EXPECT_EQ(standin::SetAffinityCalls().size(), standin::kKeptAffinityRecords);
    // Reset so the full record list does not reach later tests.
    standin::Reset();
}

} // namespace
