// The affinity patch through the game's own SetProcessAffinityMask call.
#include "freshcoat/platform/affinity.h"

#include "testbed/game/standin_game.h"
#include "testbed/win/affinity_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The six bytes the game's code must hold at standin_game::kAffinityCall for the patch to be
// applied; the tests write, flip and compare against them.
const Bytes kGamesCall = {0xFF, 0x15, 0xB4, 0x81, 0x63, 0x00};
// Exact text of the one line a refused site produces; its offset is the one the unmapped-memory
// test subtracts to build its image base.
const char kPreflightLine[] = "Affinity patch preflight failed at Corvelle.exe+0x2154f9";
// (HANDLE)-1, the current-process pseudo handle, which every recorded SetProcessAffinityMask call
// is expected to carry.
HANDLE const kPseudoHandle = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

class AffinityTest : public ::testing::Test {
protected:
    // Looping tests call SetUp() again for each case, so every case starts with fresh records, an
    // unpatched game image and logging off.
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        affinityLogEnabled.store(false);
    }
};

TEST_F(AffinityTest, TheCallLeadsDirectlyToTheReplacementAndKeepsItsLength)
{
    // The second argument turns the per-request log lines on or off; false here.
    ASSERT_TRUE(InstallAffinityPatch(standin_game::Image(), false));

    // The six-byte site keeps its length: its first and last bytes are checked, and CallTarget
    // must read AffinityReplacement's address from it.
    const Bytes site = standin_game::ReadBytes(standin_game::kAffinityCall, 6);
    EXPECT_EQ(site[0], 0xE8);
    EXPECT_EQ(site[5], 0x90);
    EXPECT_EQ(standin_game::CallTarget(standin_game::kAffinityCall),
              reinterpret_cast<std::uintptr_t>(&AffinityReplacement));
    // The import entry itself stays the system's.
    EXPECT_EQ(standin_game::ReadDword(standin_game::kAffinityImportEntry),
              reinterpret_cast<std::uintptr_t>(&SetProcessAffinityMask));
    EXPECT_TRUE(standin::MessageLines().empty());
}

TEST_F(AffinityTest, OnlyARequestForTheFirstProcessorIsWidened)
{
    struct Case {
        const char* name;
        std::uint32_t requested;
        DWORD_PTR processMask;
        DWORD_PTR systemMask;
        DWORD_PTR passed;
        BOOL result;
    };
    // Only a request of exactly 1 is replaced by the process mask, even a mask without the first
    // processor such as 0x6; other requests pass as asked. In the several-groups case both masks
    // read 0, so 1 goes through unchanged and the system's FALSE reaches the game.
    const Case cases[] = {
        {"eight processors", 1, 0xFF, 0xFF, 0xFF, TRUE},
        {"one processor", 1, 0x1, 0xFF, 0x1, TRUE},
        {"thirty-two processors", 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, TRUE},
        {"two processors, not the first", 1, 0x6, 0xFF, 0x6, TRUE},
        // Threads in several processor groups: both masks read 0, and the
        // system refuses the request as it stands.
        {"several groups", 1, 0, 0, 1, FALSE},
        {"two processors asked", 3, 0xFF, 0xFF, 3, TRUE},
        {"second processor asked", 2, 0xFF, 0xFF, 2, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        standin::SetAffinityMasks(c.processMask, c.systemMask);
        ASSERT_TRUE(InstallAffinityPatch(standin_game::Image(), false));

        // The game's request runs through the patched site, and the result it gets back is
        // checked.
        EXPECT_EQ(standin_game::RunAffinityRequest(c.requested), c.result);

        const auto calls = standin::SetAffinityCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].process, kPseudoHandle);
        EXPECT_EQ(calls[0].mask, c.passed);
        EXPECT_EQ(standin_game::CallerFaults(), 0u);
        EXPECT_TRUE(standin::MessageLines().empty());
    }
}

TEST_F(AffinityTest, EachRequestIsLoggedWithLogAffinityPatch)
{
    standin::SetAffinityMasks(0x0F, 0xFF);
    // With logging on, each request writes one line giving all four masks in lower-case hex.
    ASSERT_TRUE(InstallAffinityPatch(standin_game::Image(), true));
    standin_game::RunAffinityRequest(1);
    standin_game::RunAffinityRequest(0x30);

    // Request 1 is widened to the process mask 0xf, while 0x30 passes as asked although it lies
    // outside that mask.
    EXPECT_EQ(standin::MessageLines(),
              (std::vector<std::string>{
                  "Affinity patch requested mask=0x1, process_mask=0xf, system_mask=0xff, effective_mask=0xf",
                  "Affinity patch requested mask=0x30, process_mask=0xf, system_mask=0xff, effective_mask=0x30"}));
    EXPECT_EQ(standin_game::CallerFaults(), 0u);
}

TEST_F(AffinityTest, AnUnreadableAffinityMakesTheGamesCallASuccessfulNoOp)
{
    ASSERT_TRUE(InstallAffinityPatch(standin_game::Image(), true));
    // GetProcessAffinityMask fails once, so the replacement reports success without setting
    // anything.
    standin::FailNextGetProcessAffinityMask();

    EXPECT_EQ(standin_game::RunAffinityRequest(1), TRUE);

    EXPECT_TRUE(standin::SetAffinityCalls().empty());
    // The mask stays at its initial 0xFF, and no line is logged although logging is on.
    EXPECT_EQ(standin::ProcessAffinityMask(), 0xFFu);
    EXPECT_TRUE(standin::MessageLines().empty());
    EXPECT_EQ(standin_game::CallerFaults(), 0u);
}

// Whatever LogAffinityPatch says, a site that is not the game's call is left
// alone and reported.
TEST_F(AffinityTest, AnyAlteredByteOfTheSiteIsRefusedWithThePreflightLine)
{
    // Each of the six bytes is flipped in turn under both log settings; the site must be refused
    // before any protection change, with its bytes left as written.
    for (bool log : {false, true}) {
        for (std::size_t position = 0; position < kGamesCall.size(); ++position) {
            SCOPED_TRACE(testing::Message() << "byte " << position << ", log " << log);
            SetUp();
            Bytes altered = kGamesCall;
            altered[position] ^= 0x40;
            standin_game::WriteBytes(standin_game::kAffinityCall, altered);

            EXPECT_FALSE(InstallAffinityPatch(standin_game::Image(), log));

            EXPECT_EQ(standin_game::ReadBytes(standin_game::kAffinityCall, 6), altered);
            EXPECT_TRUE(standin::VirtualProtectCalls().empty());
            EXPECT_EQ(standin::MessageLines(), std::vector<std::string>{kPreflightLine});
        }
    }
}

// An image whose site runs off the end of readable memory (a damaged or
// unexpected executable) is reported like any other site, not read past.
TEST_F(AffinityTest, ASiteRunningIntoUnmappedMemoryIsReportedWithoutReadingIt)
{
    constexpr std::size_t kPage = 4096;
    // Two pages are mapped and the second is then unmapped, so readable memory ends right after
    // the first page.
    void* pages = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    auto* first = static_cast<std::uint8_t*>(pages);
    ASSERT_EQ(munmap(first + kPage, kPage), 0);
    // The first three site bytes sit in the last three bytes of the readable page; the other three
    // would lie in unmapped memory.
    std::copy(kGamesCall.begin(), kGamesCall.begin() + 3, first + kPage - 3);
    // The image base is chosen so that image plus 0x2154F9 lands on those three bytes.
    const auto image = reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(first + kPage - 3) - 0x2154F9);

    EXPECT_FALSE(InstallAffinityPatch(image, false));

    EXPECT_EQ(standin::MessageLines(), std::vector<std::string>{kPreflightLine});
    EXPECT_TRUE(standin::VirtualProtectCalls().empty());
    // Only the first page is still mapped, so only it is released.
    munmap(first, kPage);
}

TEST_F(AffinityTest, ARefusedProtectionChangeFailsWithoutALine)
{
    // With the protection change refused, the install fails, leaves the site as it was and logs
    // nothing, even with logging on.
    standin::FailNextVirtualProtect();

    EXPECT_FALSE(InstallAffinityPatch(standin_game::Image(), true));

    EXPECT_EQ(standin_game::ReadBytes(standin_game::kAffinityCall, 6), kGamesCall);
    EXPECT_TRUE(standin::MessageLines().empty());
    // The game's call still reaches the system and pins it to one processor.
    EXPECT_EQ(standin_game::RunAffinityRequest(), TRUE);
    EXPECT_EQ(standin::ProcessAffinityMask(), 1u);
}

TEST_F(AffinityTest, ANullImageChangesNothing)
{
    // A null image is refused before anything is touched; even the true passed for logging is not
    // stored.
    EXPECT_FALSE(InstallAffinityPatch(nullptr, true));

    EXPECT_FALSE(affinityLogEnabled.load());
    EXPECT_EQ(standin_game::ReadBytes(standin_game::kAffinityCall, 6), kGamesCall);
    EXPECT_TRUE(standin::VirtualProtectCalls().empty());
    EXPECT_TRUE(standin::MessageLines().empty());
}

} // namespace
