// LoadLibraryA/W in the stand-in Windows layer: full paths of system DLLs,
// and loads a test makes slow or failing.

#include "testbed/win/libraries_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

class LibraryLoads : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }
};

// Reads QueryPerformanceCounter as an unsigned 64-bit count, so readings can be subtracted and
// compared exactly with times derived from the frequency.
std::uint64_t Counter()
{
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    return static_cast<std::uint64_t>(value.QuadPart);
}

TEST_F(LibraryLoads, AFullPathEndingInASystemDllsNameFindsThatModule)
{
    struct Case {
        const char* what;
        std::function<HMODULE()> load;
    };
    // Each row loads d3d9 under a different spelling: the system folder, an unrelated folder with
    // forward slashes, lower case, and no extension. Only the file name decides the module.
    const Case cases[] = {
        {"system folder (A)", [] { return LoadLibraryA("C:\\Windows\\System32\\D3D9.DLL"); }},
        {"other folder (A)", [] { return LoadLibraryA("/x/y/D3D9.DLL"); }},
        {"system folder (W)", [] { return LoadLibraryW(u"C:\\Windows\\System32\\d3d9.dll"); }},
        {"other folder, no extension (W)", [] { return LoadLibraryW(u"D:/games/d3d9"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset on each row, so every first load starts from d3d9's default presence rather than
        // from the row before.
        standin::Reset();
        const HMODULE loaded = c.load();
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded, GetModuleHandleA("d3d9.dll")) << "Loaded from then on";
        EXPECT_EQ(c.load(), loaded) << "a second load finds it again";
    }
    // Paths whose file name is no known DLL fail, including d3d9x and a path ending in a slash,
    // which has no file name at all.
    for (const char* unknown : {"/x/y/d3d9x.dll", "C:\\Windows\\System32\\nothere.dll", "/x/y/"}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(LoadLibraryA(unknown), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
    standin::SetSystemModulePresence("d3d9.dll", standin::ModulePresence::Absent);
    EXPECT_EQ(LoadLibraryA("/x/y/D3D9.DLL"), nullptr) << "an absent module stays absent by any path";
}

TEST_F(LibraryLoads, BehavioursSpendClockTimeOrFailAndAreStillRecorded)
{
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    // d3d9 takes 12 ms and succeeds, user32 fails at once with ERROR_ACCESS_DENIED, and dbghelp
    // takes 5 ms and then fails with ERROR_NOT_ENOUGH_MEMORY. The behaviour names match regardless
    // of case.
    standin::SetLibraryLoadBehaviour("D3D9.DLL", 12);
    standin::SetLibraryLoadBehaviour("user32.dll", 0, ERROR_ACCESS_DENIED);
    standin::SetLibraryLoadBehaviour("dbghelp.dll", 5, ERROR_NOT_ENOUGH_MEMORY);

    std::uint64_t before = Counter();
    const HMODULE d3d9 = LoadLibraryW(u"C:\\Windows\\System32\\D3D9.DLL");
    EXPECT_NE(d3d9, nullptr);
    // The load advances the performance counter by exactly 12 ms of counts. At a frequency of
    // 10,000,000 that is 10,000,000 * 12 / 1000 = 120,000. Multiplying before dividing keeps the
    // result exact.
    EXPECT_EQ(Counter() - before, static_cast<std::uint64_t>(frequency.QuadPart) * 12 / 1000)
        << "matched by file name, ignoring case";

    const int references = standin::ModuleReferenceCount(GetModuleHandleA("user32.dll"));
    EXPECT_EQ(LoadLibraryA("user32.dll"), nullptr) << "even a loaded module fails";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(standin::ModuleReferenceCount(GetModuleHandleA("user32.dll")), references) << "no reference taken";
    EXPECT_EQ(standin::ModuleReferenceCount(d3d9), 1) << "the load that went through took one";

    before = Counter();
    EXPECT_EQ(LoadLibraryA("dbghelp.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(Counter() - before, static_cast<std::uint64_t>(frequency.QuadPart) * 5 / 1000) << "slow, then failing";
    EXPECT_EQ(GetModuleHandleA("dbghelp.dll"), nullptr) << "the failed load loaded nothing";

    // All three calls are logged as passed, the two failures included.
    EXPECT_EQ(standin::LoadLibraryCalls(),
              (std::vector<std::string>{"C:\\Windows\\System32\\D3D9.DLL", "user32.dll", "dbghelp.dll"}));

    standin::Reset();
    before = Counter();
    EXPECT_NE(LoadLibraryA("dbghelp.dll"), nullptr) << "Reset forgot the behaviours";
    // With no behaviour set, a load spends no counter time at all.
    EXPECT_EQ(Counter(), before);
}

} // namespace
