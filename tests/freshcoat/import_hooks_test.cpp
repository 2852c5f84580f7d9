#include "freshcoat/core/import_hooks.h"

#include "fake_pe_image.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Import = FakePeImage::Import;

int replacementCalls = 0;
void WINAPI ReplacementSleep(DWORD)
{
    ++replacementCalls;
}

void* previousShowCursor = nullptr;

int WINAPI ReplacementShowCursor(BOOL show)
{
    ++replacementCalls;
    return previousShowCursor ? reinterpret_cast<int(WINAPI*)(BOOL)>(previousShowCursor)(show) : 0;
}

void* const kReplacement = reinterpret_cast<void*>(&ReplacementSleep);
void* const kUntouched = reinterpret_cast<void*>(0x5107C0DE);

class ImportHookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        replacementCalls = 0;
        previousShowCursor = nullptr;
    }
};

// Every byte of the image except the four of one entry.
std::vector<std::uint8_t> WithoutEntry(std::vector<std::uint8_t> bytes, std::uint32_t entryRva)
{
    bytes.erase(bytes.begin() + entryRva, bytes.begin() + entryRva + 4);
    return bytes;
}

TEST_F(ImportHookTest, DllNameIgnoresCaseFunctionNameDoesNot)
{
    struct Case {
        const char* dll;
        const char* function;
        int expectedEntry; // index into the descriptor's entries, -1 for none
    };
    const Case cases[] = {
        {"KERNEL32.dll", "Sleep", 0},     {"kernel32.dll", "GetTickCount", 1},
        {"Kernel32.DLL", "Sleep", 0},     {"KERNEL32.dll", "sleep", -1},
        {"KERNEL32.dll", "SLEEP", -1},    {"KERNEL32.dll", "Slee", -1},
        {"KERNEL32.dll", "SleepEx", -1},  {"KERNEL32", "Sleep", -1},
        {"KERNEL32.dll.", "Sleep", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dll) + "!" + c.function);
        FakePeImage image;
        const std::uint32_t table =
            image.AddDescriptor("kernel32.dll", {{"Sleep"}, {"GetTickCount"}});
        const auto before = image.Snapshot();
        const std::uint32_t entry = table + 4 * (c.expectedEntry < 0 ? 0 : c.expectedEntry);
        const std::uint32_t previous = image.ReadDword(entry);
        void* slot = kUntouched;

        const bool hooked = HookImport(image.Module(), c.dll, c.function, kReplacement, &slot);

        EXPECT_EQ(hooked, c.expectedEntry >= 0);
        if (c.expectedEntry < 0) {
            EXPECT_EQ(slot, kUntouched);
            EXPECT_EQ(image.Snapshot(), before);
            EXPECT_TRUE(standin::VirtualProtectCalls().empty());
            continue;
        }
        EXPECT_EQ(slot, reinterpret_cast<void*>(previous));
        EXPECT_EQ(image.ReadDword(entry), reinterpret_cast<std::uintptr_t>(kReplacement));
        EXPECT_EQ(WithoutEntry(image.Snapshot(), entry), WithoutEntry(before, entry));
        standin::ClearMemoryRecords();
    }
}

TEST_F(ImportHookTest, PreviousValueIsStoredBeforeTheEntrySwitches)
{
    // The slot is the entry itself: storing the previous value into it first
    // and then the replacement leaves the replacement; switching the entry
    // first and storing the previous value afterwards would leave the old one.
    FakePeImage image;
    const std::uint32_t entry = image.AddDescriptor("KERNEL32.dll", {{"Sleep"}});
    void** slot = reinterpret_cast<void**>(image.Base() + entry);

    ASSERT_TRUE(HookImport(image.Module(), "KERNEL32.dll", "Sleep", kReplacement, slot));

    EXPECT_EQ(image.ReadDword(entry), reinterpret_cast<std::uintptr_t>(kReplacement));
}

TEST_F(ImportHookTest, SkipsImportsByOrdinal)
{
    FakePeImage image;
    // Read as a name, the ordinal entry would lead to a record naming the
    // very function requested.
    const std::uint32_t decoy = image.PutHintName("GetCursorPos");
    const std::uint32_t table =
        image.AddDescriptor("USER32.dll", {{"", decoy}, {"", 7}, {"GetCursorPos"}});
    const std::uint32_t ordinalEntry = image.ReadDword(table);

    ASSERT_TRUE(HookImport(image.Module(), "USER32.dll", "GetCursorPos", kReplacement, nullptr));

    EXPECT_EQ(image.ReadDword(table), ordinalEntry);
    EXPECT_EQ(image.ReadDword(table + 8), reinterpret_cast<std::uintptr_t>(kReplacement));
}

TEST_F(ImportHookTest, SearchesEveryDescriptorOfTheDllInTableOrder)
{
    FakePeImage image;
    const std::uint32_t first = image.AddDescriptor("KERNEL32.dll", {{"GetTickCount"}, {"Sleep"}});
    image.AddDescriptor("USER32.dll", {{"ClipCursor"}});
    const std::uint32_t second = image.AddDescriptor("kernel32.dll", {{"CreateFileW"}, {"Sleep"}});
    const std::uint32_t secondSleepBefore = image.ReadDword(second + 4);

    // Only in the second descriptor: found there.
    ASSERT_TRUE(HookImport(image.Module(), "KERNEL32.dll", "CreateFileW", kReplacement, nullptr));
    EXPECT_EQ(image.ReadDword(second), reinterpret_cast<std::uintptr_t>(kReplacement));

    // In both: the first descriptor's entry, and only that one.
    ASSERT_TRUE(HookImport(image.Module(), "KERNEL32.dll", "Sleep", kReplacement, nullptr));
    EXPECT_EQ(image.ReadDword(first + 4), reinterpret_cast<std::uintptr_t>(kReplacement));
    EXPECT_EQ(image.ReadDword(second + 4), secondSleepBefore);
}

TEST_F(ImportHookTest, DescriptorWithoutLookupListIsSearchedByTheAddressesTheLoaderLeft)
{
    standin::RegisterSystemModule("WINMM.dll");
    FakePeImage image;
    const std::uint32_t table = image.AddDescriptor(
        "WINMM.dll", {{"timeBeginPeriod"}, {"timeEndPeriod"}}, /*withLookupList=*/false);
    ASSERT_EQ(image.ReadDword(image.DescriptorRva(0)), 0u);
    ASSERT_EQ(image.ReadDword(table + 4), reinterpret_cast<std::uintptr_t>(&timeEndPeriod));
    const std::uint32_t first = image.ReadDword(table);
    void* slot = nullptr;

    ASSERT_TRUE(HookImport(image.Module(), "winmm.dll", "timeEndPeriod", kReplacement, &slot));

    EXPECT_EQ(slot, reinterpret_cast<void*>(&timeEndPeriod));
    EXPECT_EQ(image.ReadDword(table + 4), reinterpret_cast<std::uintptr_t>(kReplacement));
    EXPECT_EQ(image.ReadDword(table), first);

    // Exported by the DLL but not imported here, and a DLL that is not
    // loaded: nothing to compare with, nothing found.
    void* untouched = kUntouched;
    EXPECT_FALSE(HookImport(image.Module(), "WINMM.dll", "timeGetTime", kReplacement, &untouched));
    FakePeImage unloaded;
    unloaded.AddDescriptor("NOTLOADED.dll", {{"timeBeginPeriod"}}, /*withLookupList=*/false);
    EXPECT_FALSE(HookImport(unloaded.Module(), "NOTLOADED.dll", "timeBeginPeriod", kReplacement,
                            &untouched));
    EXPECT_EQ(untouched, kUntouched);
}

TEST_F(ImportHookTest, ADescriptorEndingExactlyAtTheImageEndIsSearched)
{
    FakePeImage image;
    const std::uint32_t table = image.AddDescriptor("KERNEL32.dll", {{"Sleep"}});
    image.MoveDirectoryTo(0, FakePeImage::kSize - FakePeImage::kDescriptorSize);

    EXPECT_TRUE(HookImport(image.Module(), "KERNEL32.dll", "Sleep", kReplacement, nullptr));
    EXPECT_EQ(image.ReadDword(table), reinterpret_cast<std::uintptr_t>(kReplacement));
}

// Copy protection leaves guard and no-access pages inside images. Only what
// the walk reads must be readable; a guard page there is never touched (a
// read would set off the guard).
TEST_F(ImportHookTest, OnlyThePagesTheWalkReadsMustBeReadable)
{
    constexpr std::uint32_t kTablePage = 0x1000;
    constexpr std::uint32_t kListsPage = 0x2000;
    constexpr std::uint32_t kSparePage = 0x3000;
    struct Case {
        const char* what;
        std::uint32_t page;
        DWORD protect;
        bool hooked;
    };
    const Case cases[] = {
        {"guard page the walk does not read", kSparePage, PAGE_READONLY | PAGE_GUARD, true},
        {"no-access page the walk does not read", kSparePage, PAGE_NOACCESS, true},
        {"guard page holding the names", kListsPage, PAGE_READWRITE | PAGE_GUARD, false},
        {"no-access page holding the names", kListsPage, PAGE_NOACCESS, false},
        {"guard page holding the address table", kTablePage, PAGE_READWRITE | PAGE_GUARD, false},
        {"no-access page holding the address table", kTablePage, PAGE_NOACCESS, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePeImage image;
        image.SkipTo(kListsPage);
        const std::uint32_t laid = image.AddDescriptor("KERNEL32.dll", {{"GetTickCount"}, {"Sleep"}});
        // The address table moves to a page of its own, so that only the
        // walk (not the write) meets the protection under test.
        const std::uint32_t table = kTablePage;
        for (std::uint32_t offset = 0; offset <= 8; offset += 4)
            image.WriteDword(table + offset, image.ReadDword(laid + offset));
        image.WriteDword(image.DescriptorRva(0) + 16, table);
        DWORD old = 0;
        ASSERT_TRUE(VirtualProtect(reinterpret_cast<LPVOID>(image.Base() + c.page), FakePeImage::kPage,
                                   c.protect, &old));
        standin::ClearMemoryRecords();
        void* slot = kUntouched;

        EXPECT_EQ(HookImport(image.Module(), "KERNEL32.dll", "Sleep", kReplacement, &slot), c.hooked);

        if (c.hooked) {
            EXPECT_EQ(image.ReadDword(table + 4), reinterpret_cast<std::uintptr_t>(kReplacement));
        } else {
            EXPECT_EQ(slot, kUntouched);
            EXPECT_TRUE(standin::VirtualProtectCalls().empty());
        }
        VirtualProtect(reinterpret_cast<LPVOID>(image.Base() + c.page), FakePeImage::kPage,
                       PAGE_READWRITE, &old);
    }
}

// Headers damaged in one place each: the hook fails, reads nothing outside
// the image (an inaccessible page follows it) and writes nothing.
TEST_F(ImportHookTest, BrokenImagesAreRefusedWithoutWriting)
{
    constexpr std::uint32_t kSize = FakePeImage::kSize;
    constexpr std::uint32_t kNt = FakePeImage::kNtHeaders;
    const std::uint32_t descriptor = FakePeImage::kDescriptors;
    struct Case {
        const char* what;
        std::function<void(FakePeImage&)> damage;
        const char* dll = "KERNEL32.dll";
        const char* function = "Sleep";
    };
    const Case cases[] = {
        {"no MZ", [](FakePeImage& i) { i.WriteWord(0, 0x5A4E); }},
        {"NT headers past the image", [](FakePeImage& i) { i.WriteDword(0x3C, kSize - 8); }},
        {"NT headers at a negative offset", [](FakePeImage& i) { i.WriteDword(0x3C, 0xFFFFFF00); }},
        {"NT headers far away", [](FakePeImage& i) { i.WriteDword(0x3C, 0x7FFFFFF0); }},
        {"no PE signature", [](FakePeImage& i) { i.WriteDword(kNt, 0x00014550); }},
        {"SizeOfImage 0", [](FakePeImage& i) { i.WriteDword(kNt + 0x50, 0); }},
        {"hint/name record on an unreadable page inside SizeOfImage",
         [=](FakePeImage& i) {
             i.WriteDword(kNt + 0x50, kSize + FakePeImage::kPage);
             i.WriteDword(i.ReadDword(descriptor), kSize + 0x10);
         }},
        {"SizeOfImage reaching past the address space",
         [](FakePeImage& i) { i.WriteDword(kNt + 0x50, 0xFFFFF000); }},
        {"SizeOfImage smaller than the headers", [](FakePeImage& i) { i.WriteDword(kNt + 0x50, 0x100); }},
        {"no import directory", [](FakePeImage& i) { i.WriteDword(kNt + 0x80, 0); }},
        {"import directory past the image", [](FakePeImage& i) { i.WriteDword(kNt + 0x80, kSize); }},
        {"import directory across the end", [](FakePeImage& i) { i.WriteDword(kNt + 0x80, kSize - 12); }},
        {"import directory at a wrapping RVA",
         [](FakePeImage& i) { i.WriteDword(kNt + 0x80, 0xFFFFFFF8); }},
        {"first DLL name RVA 0", [=](FakePeImage& i) { i.WriteDword(descriptor + 12, 0); }},
        {"DLL name past the image", [=](FakePeImage& i) { i.WriteDword(descriptor + 12, kSize + 0x10); }},
        {"DLL name running into the end of the image",
         [=](FakePeImage& i) {
             i.WriteBytes(kSize - 12, "KERNEL32.dll", 12);
             i.WriteDword(descriptor + 12, kSize - 12);
         }},
        {"lookup list past the image", [=](FakePeImage& i) { i.WriteDword(descriptor, kSize); }},
        {"lookup list at a wrapping RVA", [=](FakePeImage& i) { i.WriteDword(descriptor, 0xFFFFFFFC); }},
        {"hint/name record across the end",
         [=](FakePeImage& i) { i.WriteDword(i.ReadDword(descriptor), kSize - 1); }},
        {"hint/name at a wrapping RVA",
         [=](FakePeImage& i) { i.WriteDword(i.ReadDword(descriptor), 0x7FFFFFFF); }},
        {"function name running into the end of the image",
         [=](FakePeImage& i) {
             i.WriteBytes(kSize - 5, "Sleep", 5);
             i.WriteDword(i.ReadDword(descriptor), kSize - 7);
         }},
        {"address table past the image", [=](FakePeImage& i) { i.WriteDword(descriptor + 16, kSize); }},
        {"address table on an unreadable page inside SizeOfImage",
         [=](FakePeImage& i) {
             i.WriteDword(kNt + 0x50, kSize + FakePeImage::kPage);
             i.WriteDword(descriptor + 16, kSize);
         }},
        {"address table RVA 0", [=](FakePeImage& i) { i.WriteDword(descriptor + 16, 0); }},
        {"function not imported", [](FakePeImage&) {}, "KERNEL32.dll", "GetTickCount"},
        {"DLL not imported", [](FakePeImage&) {}, "USER32.dll", "Sleep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePeImage image;
        image.AddDescriptor("KERNEL32.dll", {{"Sleep"}});
        c.damage(image);
        const auto before = image.Snapshot();
        void* slot = kUntouched;

        EXPECT_FALSE(HookImport(image.Module(), c.dll, c.function, kReplacement, &slot));

        EXPECT_EQ(slot, kUntouched);
        EXPECT_EQ(image.Snapshot(), before);
        EXPECT_TRUE(standin::VirtualProtectCalls().empty());
        EXPECT_TRUE(standin::FlushCalls().empty());
    }
}

TEST_F(ImportHookTest, MissingArgumentsAreRefused)
{
    FakePeImage image;
    image.AddDescriptor("KERNEL32.dll", {{"Sleep"}});
    const auto before = image.Snapshot();
    void* slot = kUntouched;

    EXPECT_FALSE(HookImport(nullptr, "KERNEL32.dll", "Sleep", kReplacement, &slot));
    EXPECT_FALSE(HookImport(image.Module(), nullptr, "Sleep", kReplacement, &slot));
    EXPECT_FALSE(HookImport(image.Module(), "KERNEL32.dll", nullptr, kReplacement, &slot));
    EXPECT_FALSE(HookImport(image.Module(), "KERNEL32.dll", "Sleep", nullptr, &slot));

    EXPECT_EQ(slot, kUntouched);
    EXPECT_EQ(image.Snapshot(), before);
}

class GameImportHookTest : public ImportHookTest {
protected:
    void SetUp() override
    {
        ImportHookTest::SetUp();
        standin_game::Build();
        standin::ClearMemoryRecords();
    }
};

TEST_F(GameImportHookTest, HookedEntryLeadsToTheReplacementAndOnToTheGameImport)
{
    const std::uintptr_t entry = standin_game::ImportEntryAddress("USER32.dll", "ShowCursor");
    ASSERT_NE(entry, 0u);

    ASSERT_TRUE(HookImport(standin_game::Image(), "user32.DLL", "ShowCursor",
                           reinterpret_cast<const void*>(&ReplacementShowCursor), &previousShowCursor));

    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(previousShowCursor),
              standin_game::OriginalImportTarget("USER32.dll", "ShowCursor"));
    auto* throughEntry = *reinterpret_cast<int(WINAPI**)(BOOL)>(entry);
    throughEntry(TRUE);
    EXPECT_EQ(replacementCalls, 1);
    EXPECT_EQ(standin_game::ImportCalls(), std::vector<std::string>{"USER32.dll!ShowCursor"});
}

// The game's own table: ordinals among the names, KERNEL32 in two
// descriptors (the second in lower case), WINMM without a lookup list.
TEST_F(GameImportHookTest, FindsEachEntryOfTheGamesTableAndOnlyThatEntry)
{
    struct Case {
        const char* dll;
        const char* function;
    };
    const Case cases[] = {
        {"USER32.dll", "SystemParametersInfoW"},
        {"User32.dll", "ShowCursor"},
        {"KERNEL32.dll", "GetTickCount"},
        {"KERNEL32.DLL", "SetProcessAffinityMask"},
        {"winmm.dll", "timeEndPeriod"},
        {"FMODEX.dll", "?setVolume@Channel@FMOD@@QAG?AW4FMOD_RESULT@@M@Z"},
        {"fmod_event.dll", "?setVolume@Event@FMOD@@QAG?AW4FMOD_RESULT@@M@Z"},
    };
    constexpr std::uintptr_t kTables = 0x638000;
    constexpr std::size_t kTablesSize = 0x200;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dll) + "!" + c.function);
        standin_game::Build();
        const std::uintptr_t entry = standin_game::ImportEntryAddress(c.dll, c.function);
        ASSERT_NE(entry, 0u);
        auto before = standin_game::ReadBytes(kTables, kTablesSize);
        void* slot = nullptr;

        ASSERT_TRUE(HookImport(standin_game::Image(), c.dll, c.function, kReplacement, &slot));

        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot),
                  standin_game::OriginalImportTarget(c.dll, c.function));
        EXPECT_EQ(standin_game::ReadDword(entry), reinterpret_cast<std::uintptr_t>(kReplacement));
        auto after = standin_game::ReadBytes(kTables, kTablesSize);
        EXPECT_EQ(WithoutEntry(after, entry - kTables), WithoutEntry(before, entry - kTables));
    }
}

TEST_F(GameImportHookTest, DamagedGameHeadersAreRefused)
{
    using standin_game::HeaderFault;
    const HeaderFault faults[] = {
        HeaderFault::BadDosSignature,   HeaderFault::BadPeSignature,
        HeaderFault::LfanewOutsideImage, HeaderFault::NoImportDirectory,
        HeaderFault::ImportDirectoryOutsideImage, HeaderFault::FirstDescriptorNameZero,
    };
    for (const HeaderFault fault : faults) {
        SCOPED_TRACE(static_cast<int>(fault));
        standin_game::ImageOptions options;
        options.fault = fault;
        standin_game::Build(options);
        standin::ClearMemoryRecords();
        const std::uintptr_t entry = standin_game::ImportEntryAddress("KERNEL32.dll", "Sleep");
        const std::uint32_t before = standin_game::ReadDword(entry);
        void* slot = kUntouched;

        EXPECT_FALSE(HookImport(standin_game::Image(), "KERNEL32.dll", "Sleep", kReplacement, &slot));

        EXPECT_EQ(standin_game::ReadDword(entry), before);
        EXPECT_EQ(slot, kUntouched);
        EXPECT_TRUE(standin::VirtualProtectCalls().empty());
    }
}

TEST_F(GameImportHookTest, WritesUnderReadWriteRestoresProtectionAndFlushesTheProcess)
{
    const std::uintptr_t entry = standin_game::ImportEntryAddress("KERNEL32.dll", "Sleep");

    ASSERT_TRUE(HookImport(standin_game::Image(), "KERNEL32.dll", "Sleep", kReplacement, nullptr));

    const auto protects = standin::VirtualProtectCalls();
    ASSERT_EQ(protects.size(), 2u);
    EXPECT_EQ(protects[0].address, entry);
    EXPECT_EQ(protects[0].size, 4u);
    EXPECT_EQ(protects[0].newProtect, static_cast<DWORD>(PAGE_READWRITE));
    EXPECT_EQ(protects[1].address, entry);
    EXPECT_EQ(protects[1].size, 4u);
    EXPECT_EQ(protects[1].newProtect, protects[0].oldProtect);
    const auto flushes = standin::FlushCalls();
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].process, GetCurrentProcess());
    EXPECT_EQ(flushes[0].address, 0u);
    EXPECT_EQ(flushes[0].size, 0u);
}

TEST_F(GameImportHookTest, FailedProtectionChangeWritesNothing)
{
    const std::uintptr_t entry = standin_game::ImportEntryAddress("KERNEL32.dll", "Sleep");
    const std::uint32_t before = standin_game::ReadDword(entry);
    void* slot = kUntouched;
    standin::FailNextVirtualProtect();

    EXPECT_FALSE(HookImport(standin_game::Image(), "KERNEL32.dll", "Sleep", kReplacement, &slot));

    EXPECT_EQ(slot, kUntouched);
    EXPECT_EQ(standin_game::ReadDword(entry), before);
    EXPECT_TRUE(standin::FlushCalls().empty());
}

TEST_F(GameImportHookTest, LoggedHookComposesItsOutcome)
{
    void* slot = nullptr;
    HookImportLogged(standin_game::Image(), "KERNEL32.dll", "Sleep", kReplacement, &slot);
    EXPECT_NE(slot, nullptr);
    // A slot left over from before is cleared, so a failed hook leaves no
    // stale previous function behind.
    void* missing = kUntouched;
    HookImportLogged(standin_game::Image(), "KERNEL32.dll", "NoSuchFunction", kReplacement,
                     &missing);
    EXPECT_EQ(missing, nullptr);

    EXPECT_EQ(standin::MessageLines(),
              (std::vector<std::string>{"Patched KERNEL32.dll!Sleep",
                                        "Failed to patch KERNEL32.dll!NoSuchFunction"}));
}

} // namespace
