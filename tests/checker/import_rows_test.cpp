// Freshcoat's import rows on the stand-in game's file: every hooked import
// found where the game has its entry, a missing one naming the feature that
// stays off, the file's answer agreeing with what the import hook does on
// the same image in memory, and damaged import data answered by a row.
#include "checker/game_check.h"
#include "checker/import_walk.h"
#include "checker/mapped_image.h"
#include "checker/plugin_checks.h"
#include "freshcoat/core/import_hooks.h"
#include "host/freshcoat_imports.h"
#include "testbed/game/image_file.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace hf = host::freshcoat;
using corvelle_check::CheckRow;
using corvelle_check::ImportTableShape;
using corvelle_check::MappedImage;
using corvelle_check::PluginReport;
using standin_game::kImageBase;
using standin_game::kSizeOfImage;

// Every import Freshcoat hooks, each once.
std::vector<hf::ImportName> HookedImports()
{
    std::vector<hf::ImportName> all(std::begin(hf::kStartupImports), std::end(hf::kStartupImports));
    all.push_back(hf::kGetVersionExAImport);
    all.push_back(hf::kGetVersionExWImport);
    all.insert(all.end(), std::begin(hf::kFmodImports), std::end(hf::kFmodImports));
    all.push_back(hf::kGetProcAddressImport);
    all.push_back(hf::kDirectInput8CreateImport);
    all.push_back(hf::kClipCursorImport);
    all.insert(all.end(), std::begin(hf::kSystemParametersInfoImports), std::end(hf::kSystemParametersInfoImports));
    all.insert(all.end(), std::begin(hf::kTimerPeriodImports), std::end(hf::kTimerPeriodImports));
    all.push_back(hf::kGetTickCountImport);
    all.push_back(hf::kSetUnhandledExceptionFilterImport);
    all.push_back(hf::kSleepImport);
    return all;
}

// Builds the "dll!name" key that RowFor compares with each row's site. The DLL keeps the spelling
// given in the import constant, so a row is found only when the checker spells its site the same
// way.
std::string Site(const hf::ImportName& import)
{
    return std::string(import.dll) + "!" + import.name;
}

// DLL names are compared without regard to ASCII case, because the built game spells some
// descriptors in lower case, such as the second "kernel32.dll". Function names are still compared
// exactly elsewhere.
bool SameDll(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::optional<MappedImage> MapStandinFile()
{
    auto outcome = corvelle_check::MapPeBytes(standin_game::ImageFileBytes());
    return std::move(outcome.image);
}

// Fills a fresh report with Freshcoat's import rows alone. None of the other plugins run, unlike
// CheckGameBytes.
PluginReport ImportRows(const MappedImage& image)
{
    PluginReport report;
    corvelle_check::AddFreshcoatImportRows(image, report);
    return report;
}

// Linear search that returns the first row whose site matches. The pointer lives only as long as
// the report, and null means the checker wrote no row for that import.
const CheckRow* RowFor(const PluginReport& report, const hf::ImportName& import)
{
    const std::string site = Site(import);
    for (const CheckRow& row : report.rows)
        if (row.site == site)
            return &row;
    return nullptr;
}

// Given the stdcall convention of the Windows imports it stands in for. The tests only write its
// address into an entry and never call it.
__attribute__((stdcall)) int DummyReplacement()
{
    return 0;
}

// What the import hook does with `import` in the image as built: whether it
// replaces an entry, and which one.
struct HookOutcome {
    // The value HookImport returned.
    bool hooked = false;
    // Absolute address of the last 4-byte slot that changed, or 0 when nothing in the tables
    // changed.
    std::uintptr_t entry = 0;
};

// The entry is found by what changed, not by asking the walk under test.
HookOutcome HookInMemory(const hf::ImportName& import, const std::vector<std::uint8_t>& tablesBefore)
{
    // `previous` receives the replaced value, which the tests do not use.
    HookOutcome outcome;
    void* previous = nullptr;
    outcome.hooked = HookImport(standin_game::Image(), import.dll, import.name,
                                reinterpret_cast<const void*>(&DummyReplacement), &previous);
    const std::vector<std::uint8_t> after = standin_game::ReadBytes(
        standin_game::layout::kAddressTablesBegin, tablesBefore.size());
    // Compares in 4-byte steps because each address-table entry is a 4-byte slot here. If several
    // slots differed, the last one found wins. `tablesBefore` must be taken before the hook;
    // callers pass AddressTables() as the argument, and that is evaluated before this body runs.
    for (std::size_t offset = 0; offset + 4 <= after.size(); offset += 4)
        if (!std::equal(after.begin() + offset, after.begin() + offset + 4, tablesBefore.begin() + offset))
            outcome.entry = standin_game::layout::kAddressTablesBegin + offset;
    return outcome;
}

// Snapshot of the whole address-table range, from its begin address up to but not including its
// end.
std::vector<std::uint8_t> AddressTables()
{
    return standin_game::ReadBytes(standin_game::layout::kAddressTablesBegin,
                                   standin_game::layout::kAddressTablesEnd - standin_game::layout::kAddressTablesBegin);
}

class ImportRowsTest : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }
};

// ---- The game as built --------------------------------------------------------

TEST_F(ImportRowsTest, EveryHookedImportIsFoundAtTheGamesOwnEntry)
{
    standin_game::Build();
    const auto image = MapStandinFile();
    ASSERT_TRUE(image.has_value());
    const PluginReport report = ImportRows(*image);
    const std::vector<hf::ImportName> imports = HookedImports();
    // One row per hooked import. A hooked import missing from HookedImports makes this count fail.
    ASSERT_EQ(report.rows.size(), imports.size());

    const corvelle_check::ImportWalk walk = corvelle_check::WalkImports(*image);
    for (const hf::ImportName& import : imports) {
        SCOPED_TRACE(Site(import));
        const CheckRow* row = RowFor(report, import);
        ASSERT_NE(row, nullptr);
        EXPECT_TRUE(row->ok) << row->found;
        // Import rows carry no address, so 0 is expected here.
        EXPECT_EQ(row->address, 0u);
        EXPECT_EQ(row->expected, "imported by name");
        EXPECT_FALSE(row->feature.empty());

        const auto lookup = corvelle_check::FindImport(walk, import.dll, import.name);
        ASSERT_TRUE(lookup.found) << lookup.why;
        // The walk gives RVAs. Adding the image base must land on the absolute entry address the
        // builder reports for the same import.
        EXPECT_EQ(kImageBase + lookup.entryRva, standin_game::ImportEntryAddress(import.dll, import.name));
        // Only WINMM.dll's descriptor comes without a lookup list.
        const bool winmm = SameDll(import.dll, "WINMM.dll");
        EXPECT_EQ(lookup.shape, winmm ? ImportTableShape::AddressTableNames : ImportTableShape::LookupList);
        // The row's `found` text is exactly the text of the table shape the walk saw.
        EXPECT_EQ(row->found, corvelle_check::ShapeText(lookup.shape));

        // Reverse lookup: from the entry RVA back to the DLL and the function that own it.
        const auto owner = corvelle_check::ImportAtEntry(walk, lookup.entryRva);
        ASSERT_TRUE(owner.has_value());
        EXPECT_TRUE(SameDll(owner->dll, import.dll)) << owner->dll;
        EXPECT_EQ(owner->function, import.name);
    }
}

TEST_F(ImportRowsTest, OrdinalsAndMissesAreToldApart)
{
    standin_game::Build();
    const auto image = MapStandinFile();
    ASSERT_TRUE(image.has_value());
    const corvelle_check::ImportWalk walk = corvelle_check::WalkImports(*image);

    // USER32.dll's two imports by ordinal sit among its names.
    for (const char* ordinal : {"#10", "#11"}) {
        // The builder names an import by ordinal as "#" followed by the number, and ImportAtEntry
        // is expected to report that same spelling.
        const std::uintptr_t entry = standin_game::ImportEntryAddress("USER32.dll", ordinal);
        ASSERT_NE(entry, 0u);
        // Subtracts the image base to turn the builder's absolute address into an RVA.
        const auto owner = corvelle_check::ImportAtEntry(walk, static_cast<std::uint32_t>(entry - kImageBase));
        ASSERT_TRUE(owner.has_value());
        EXPECT_EQ(owner->dll, "USER32.dll");
        EXPECT_EQ(owner->function, ordinal);
    }
    // The second KERNEL32 descriptor, spelled in lower case, is searched too.
    const auto sleep = corvelle_check::FindImport(walk, "KERNEL32.DLL", "Sleep");
    ASSERT_TRUE(sleep.found);
    // The Sleep entry must be the one in that second descriptor, at the layout's fixed address.
    EXPECT_EQ(sleep.entryRva, standin_game::layout::kSleepImportEntry - kImageBase);

    // Each case lists the reason code and the exact text FindImport is expected to give. "sleep"
    // in lower case misses even though "KERNEL32.DLL" in capitals is found: DLL names match in any
    // case, function names only exactly.
    const struct {
        const char* dll;
        const char* function;
        corvelle_check::ImportMiss miss;
        const char* why;
    } misses[] = {
        {"KERNEL32.dll", "GetTickCount64", corvelle_check::ImportMiss::NotImported, "not imported"},
        {"KERNEL32.dll", "sleep", corvelle_check::ImportMiss::NotImported, "not imported"},
        {"d3d9.dll", "Direct3DCreate9", corvelle_check::ImportMiss::NoDescriptor, "no d3d9.dll descriptor"},
    };
    for (const auto& miss : misses) {
        SCOPED_TRACE(std::string(miss.dll) + "!" + miss.function);
        const auto lookup = corvelle_check::FindImport(walk, miss.dll, miss.function);
        EXPECT_FALSE(lookup.found);
        EXPECT_EQ(lookup.miss, miss.miss);
        EXPECT_EQ(lookup.why, miss.why);
    }
    // An RVA with no import entry in the built image gives no owner.
    EXPECT_FALSE(corvelle_check::ImportAtEntry(walk, 0x1000).has_value());
}

// ---- One import missing ---------------------------------------------------------

// Respells the function's name in the game's hint/name records (first
// letter's case flipped, which the exact comparison tells apart) until the
// file no longer has it under that name.
void RespellInGame(const hf::ImportName& import)
{
    // Each pass maps the file again, so the lookup sees the previous pass's edit. The loop stops
    // at the first pass in which the name is no longer found, and fails after four passes.
    for (int pass = 0; pass < 4; ++pass) {
        const auto image = MapStandinFile();
        ASSERT_TRUE(image.has_value());
        const auto lookup = corvelle_check::FindImport(*image, import.dll, import.name);
        if (!lookup.found)
            return;
        // The file's address table still holds the name's RVA.
        const auto nameRva = corvelle_check::ReadDword(*image, lookup.entryRva);
        ASSERT_TRUE(nameRva.has_value());
        // The +2 skips the record's two-byte hint and lands on the name's first letter.
        const std::uintptr_t first = kImageBase + *nameRva + 2;
        const std::uint8_t letter = standin_game::ReadBytes(first, 1)[0];
        // XOR with 0x20 flips the ASCII case bit, so 'S' (0x53) becomes 's' (0x73). The exact
        // comparison then no longer matches.
        standin_game::WriteBytes(first, {static_cast<std::uint8_t>(letter ^ 0x20)});
    }
    FAIL() << "still imported after four respellings";
}

struct MissingCase {
    hf::ImportName import;
    // The parentheses are part of the text searched for, so the match is on the bracketed key
    // inside the feature text.
    const char* key;   // the settings key the feature names
};

// Several cases pick one member of a grouped array by index. Each case respells only that one
// import, and expects exactly one row to fail.
const MissingCase kMissingCases[] = {
    {hf::kStartupImports[1], "(always on)"},
    {hf::kGetVersionExAImport, "(always on)"},
    {hf::kFmodImports[5], "(EnableAudioModernization)"},
    {hf::kFmodImports[20], "(EnableAudioModernization)"},
    {hf::kGetProcAddressImport, "(EnableD3D9Probe)"},
    {hf::kDirectInput8CreateImport, "(EnableRawMouseInput)"},
    {hf::kClipCursorImport, "(EnableCursorClipModernization)"},
    {hf::kSystemParametersInfoImports[1], "(EnableMouseSpiGuard)"},
    {hf::kTimerPeriodImports[1], "(EnableTimerResolution)"},
    {hf::kGetTickCountImport, "(EnableGetTickCountHook)"},
    {hf::kSetUnhandledExceptionFilterImport, "(EnableCrashDumps)"},
    {hf::kSleepImport, "(EnableSleepSpinFix)"},
};

TEST_F(ImportRowsTest, AMissingImportTurnsOffItsFeatureAndNothingElse)
{
    for (const MissingCase& missing : kMissingCases) {
        SCOPED_TRACE(Site(missing.import));
        // Rebuilding for each case undoes the previous case's respelling.
        standin_game::Build();
        RespellInGame(missing.import);
        const corvelle_check::CheckResult result =
            corvelle_check::CheckGameBytes(standin_game::ImageFileBytes(), "Corvelle.exe");
        ASSERT_TRUE(result.error.empty()) << result.error;
        ASSERT_EQ(result.plugins.size(), 5u);

        // The Freshcoat report is expected first among the five.
        const PluginReport& freshcoat = result.plugins[0];
        ASSERT_EQ(freshcoat.plugin, "Freshcoat");
        EXPECT_FALSE(freshcoat.matches);
        const CheckRow* row = RowFor(freshcoat, missing.import);
        ASSERT_NE(row, nullptr);
        EXPECT_FALSE(row->ok);
        EXPECT_EQ(row->found, "not imported");
        EXPECT_NE(row->feature.find(missing.key), std::string::npos) << row->feature;
        // Exactly one feature is turned off: the one named by the failing row.
        EXPECT_EQ(freshcoat.featuresOff, std::vector<std::string>{row->feature});
        for (const CheckRow& other : freshcoat.rows) {
            if (&other != row) {
                EXPECT_TRUE(other.ok) << other.site << ": " << other.found;
            }
        }

        // The other four plugins must still match, so the respelling touches only Freshcoat's
        // result.
        for (std::size_t i = 1; i < result.plugins.size(); ++i)
            EXPECT_TRUE(result.plugins[i].matches) << result.plugins[i].plugin;
        const std::string text = corvelle_check::FormatText(result);
        EXPECT_NE(text.find("Freshcoat: does not match this build"), std::string::npos) << text;
        EXPECT_NE(text.find(row->feature), std::string::npos) << text;
        EXPECT_EQ(corvelle_check::ExitStatus(result), corvelle_check::kSomeMismatch);
    }
}

// ---- The file's answer against the hook's, on variant images ------------------------

struct Variant {
    // Label used in trace output, and by the final count check to decide what the variant is
    // expected to lose.
    const char* name;
    // Passed to Build. In the list below, the fields are a header fault, DLLs left out, and pairs
    // of old and new DLL spellings.
    standin_game::ImageOptions options;
};

std::vector<Variant> Variants()
{
    using standin_game::HeaderFault;
    std::vector<Variant> variants;
    variants.push_back({"as built", {}});
    variants.push_back({"FMOD Ex in capitals", {HeaderFault::None, {}, {{"fmodex.dll", "FMODEX.DLL"}}}});
    variants.push_back({"WINMM in lower case", {HeaderFault::None, {}, {{"WINMM.dll", "winmm.dll"}}}});
    variants.push_back({"second KERNEL32 respelled", {HeaderFault::None, {}, {{"kernel32.dll", "kernel33.dll"}}}});
    variants.push_back({"USER32 respelled", {HeaderFault::None, {}, {{"USER32.dll", "USER32.dl"}}}});
    variants.push_back({"no FMOD Event", {HeaderFault::None, {"fmod_event.dll"}, {}}});
    variants.push_back({"no KERNEL32", {HeaderFault::None, {"kernel32.dll"}, {}}});
    variants.push_back({"no WINMM, no DINPUT8", {HeaderFault::None, {"WINMM.dll", "DINPUT8.dll"}, {}}});
    variants.push_back({"no import directory", {HeaderFault::NoImportDirectory, {}, {}}});
    variants.push_back({"import directory outside", {HeaderFault::ImportDirectoryOutsideImage, {}, {}}});
    variants.push_back({"first descriptor unnamed", {HeaderFault::FirstDescriptorNameZero, {}, {}}});
    variants.push_back({"bad DOS signature", {HeaderFault::BadDosSignature, {}, {}}});
    variants.push_back({"bad PE signature", {HeaderFault::BadPeSignature, {}, {}}});
    variants.push_back({"NT headers past the image", {HeaderFault::LfanewOutsideImage, {}, {}}});
    return variants;
}

TEST_F(ImportRowsTest, EachRowIsOkExactlyWhenTheHookFindsThatEntry)
{
    const std::vector<hf::ImportName> imports = HookedImports();
    // Each variant is built twice: once for the file view, and again so the hooks act on a fresh
    // in-memory image.
    for (const Variant& variant : Variants()) {
        SCOPED_TRACE(variant.name);
        standin_game::Build(variant.options);
        const auto outcome = corvelle_check::MapPeBytes(standin_game::ImageFileBytes());
        std::optional<PluginReport> report;
        std::optional<corvelle_check::ImportWalk> walk;
        // A refused file leaves both `report` and `walk` empty. They are always set together,
        // which lets the later `*walk` rely on `report` being present.
        if (outcome.image) {
            report = ImportRows(*outcome.image);
            walk = corvelle_check::WalkImports(*outcome.image);
        } else {
            EXPECT_FALSE(outcome.error.empty());
        }
        // Each hook changes its own entry only, and the walk reads no entry
        // a hook wrote: one image serves every import.
        standin_game::Build(variant.options);
        int found = 0;
        for (const hf::ImportName& import : imports) {
            SCOPED_TRACE(Site(import));
            const HookOutcome hook = HookInMemory(import, AddressTables());
            // A file the reader refuses answers no row: the hook must fail too.
            const CheckRow* row = report ? RowFor(*report, import) : nullptr;
            ASSERT_TRUE(!report || row != nullptr);
            // The core rule: a row is ok exactly when the in-memory hook succeeds on the same
            // import.
            EXPECT_EQ(row != nullptr && row->ok, hook.hooked) << (row ? row->found : outcome.error);
            if (row != nullptr && row->ok && hook.hooked) {
                ++found;
                const auto lookup = corvelle_check::FindImport(*walk, import.dll, import.name);
                // When both agree, they must also agree on which entry it is.
                EXPECT_EQ(kImageBase + lookup.entryRva, hook.entry);
            }
        }
        // Each variant takes away what it names, and only that.
        if (std::string(variant.name) == "as built" || std::string(variant.name) == "FMOD Ex in capitals" ||
            std::string(variant.name) == "WINMM in lower case")
            EXPECT_EQ(found, static_cast<int>(imports.size()));
        else
            EXPECT_LT(found, static_cast<int>(imports.size()));
    }
}

// ---- Damaged import data ----------------------------------------------------------

// The image's last bytes, all non-zero: a text or list laid there never
// ends inside the image.
constexpr std::uint32_t kTailSize = 64;
// RVA of the last 64 bytes, so the tail ends exactly at SizeOfImage.
constexpr std::uint32_t kTailRva = kSizeOfImage - kTailSize;

// Writes into the in-memory image. The damage cases then map ImageFileBytes and expect to see the
// change there.
void FillTail(std::uint8_t byte)
{
    standin_game::WriteBytes(kImageBase + kTailRva, std::vector<std::uint8_t>(kTailSize, byte));
}

// Reads e_lfanew at offset 0x3C of the DOS header: the NT headers' RVA.
std::uint32_t NtHeaders()
{
    return standin_game::ReadDword(kImageBase + 0x3C);
}

// The descriptor (RVA) of the walk that names `dll` exactly.
std::uint32_t DescriptorOf(const char* dll)
{
    const auto image = MapStandinFile();
    if (!image)
        return 0;
    for (const auto& descriptor : corvelle_check::WalkImports(*image).descriptors)
        if (descriptor.dll == dll)
            return descriptor.rva;
    return 0;
}

// The lookup-list slot of `import` in the descriptor that has it.
std::uintptr_t LookupSlotOf(const hf::ImportName& import, const char* dll)
{
    const std::uint32_t descriptor = DescriptorOf(dll);
    // Dword 0 of an import descriptor is the lookup-list RVA, and dword 16 is the address-table
    // RVA.
    const std::uint32_t lookupList = standin_game::ReadDword(kImageBase + descriptor);
    const std::uint32_t addressTable = standin_game::ReadDword(kImageBase + descriptor + 16);
    const std::uintptr_t entry = standin_game::ImportEntryAddress(import.dll, import.name);
    // The two lists run in parallel, so the entry's offset in the address table is reused in the
    // lookup list. For example, an entry at addressTable+8 maps to lookupList+8.
    return kImageBase + lookupList + (entry - kImageBase - addressTable);
}

struct DamageCase {
    const char* name;
    void (*damage)();
    // Every hooked import not listed here must stay ok.
    std::vector<hf::ImportName> lost;   // rows that fail
    // Substring expected in each lost row's `found` text.
    const char* why;                    // what each of them says
};

const std::vector<DamageCase>& DamageCases()
{
    static const std::vector<DamageCase> cases = {
        {"a DLL name runs off the image",
         [] {
             FillTail('x');
             // Dword 12 of a descriptor is its name RVA. Pointed at a tail of 'x' with no zero
             // byte, the name never ends inside the image.
             standin_game::WriteDword(kImageBase + DescriptorOf("fmod_event.dll") + 12, kTailRva);
         },
         std::vector<hf::ImportName>(std::begin(hf::kFmodImports) + 17, std::end(hf::kFmodImports)),
         "no fmod_event.dll descriptor (a DLL name runs off the image)"},
        {"a function name runs off the image",
         [] {
             FillTail('S');
             // Only Sleep's lookup slot is redirected, to a tail of 'S' with no zero byte, so only
             // the Sleep row is expected to fail.
             standin_game::WriteDword(LookupSlotOf(hf::kSleepImport, "kernel32.dll"), kTailRva);
         },
         {hf::kSleepImport},
         "not imported (a function name runs off the image)"},
        {"descriptors run past the image's end",
         [] {
             // The first three descriptors moved to the image's last bytes,
             // with no room for the zero one after them.
             const std::uint32_t from = standin_game::ReadDword(kImageBase + NtHeaders() + 0x80);
             // Three 20-byte descriptors take the last 60 bytes exactly, leaving no space for a
             // zero descriptor. Offset 0x80 from the NT headers is the import directory's RVA
             // field in a PE32 optional header.
             const std::uint32_t to = kSizeOfImage - 3 * 20;
             standin_game::WriteBytes(kImageBase + to, standin_game::ReadBytes(kImageBase + from, 3 * 20));
             standin_game::WriteDword(kImageBase + NtHeaders() + 0x80, to);
         },
         [] {
             std::vector<hf::ImportName> lost(std::begin(hf::kFmodImports), std::end(hf::kFmodImports));
             lost.insert(lost.end(), std::begin(hf::kTimerPeriodImports), std::end(hf::kTimerPeriodImports));
             lost.push_back(hf::kDirectInput8CreateImport);
             return lost;
         }(),
         "(import descriptors run past the end of the image)"},
        {"a lookup list never ends inside the image",
         [] {
             // Non-zero values that are no import by ordinal, to the last byte.
             FillTail(0x10);
             // Every dword in the tail reads 0x10101010: its high bit is clear, so no entry is an
             // ordinal, and no zero entry comes before the image ends.
             standin_game::WriteDword(kImageBase + DescriptorOf("USER32.dll"), kTailRva);
         },
         {hf::kStartupImports[5], hf::kStartupImports[6], hf::kClipCursorImport, hf::kSystemParametersInfoImports[0],
          hf::kSystemParametersInfoImports[1]},
         "lookup list runs off the image"},
    };
    return cases;
}

// Compares by site key, so the same DLL name spelled in a different case counts as a different
// import.
bool Listed(const std::vector<hf::ImportName>& imports, const hf::ImportName& import)
{
    return std::any_of(imports.begin(), imports.end(),
                       [&](const hf::ImportName& other) { return Site(other) == Site(import); });
}

TEST_F(ImportRowsTest, DamagedImportDataGivesARowThatSaysSo)
{
    const std::vector<hf::ImportName> imports = HookedImports();
    for (const DamageCase& damage : DamageCases()) {
        SCOPED_TRACE(damage.name);
        // A fresh build for each case, so damage never carries over from one case to the next.
        standin_game::Build();
        damage.damage();
        const auto image = MapStandinFile();
        ASSERT_TRUE(image.has_value());
        const PluginReport report = ImportRows(*image);
        ASSERT_EQ(report.rows.size(), imports.size());
        for (const hf::ImportName& import : imports) {
            SCOPED_TRACE(Site(import));
            const CheckRow* row = RowFor(report, import);
            ASSERT_NE(row, nullptr);
            const bool lost = Listed(damage.lost, import);
            if (!lost) {
                EXPECT_TRUE(row->ok) << row->found;
                continue;
            }
            EXPECT_FALSE(row->ok);
            EXPECT_NE(row->found.find(damage.why), std::string::npos) << row->found;
            // The hook, on the same damage in memory, finds nothing either.
            const std::vector<std::uint8_t> tables = AddressTables();
            EXPECT_FALSE(HookInMemory(import, tables).hooked);
        }
    }
}

// A file whose table without a lookup list was bound before it was saved
// (its entries hold the addresses the game ran with) has no names left there.
TEST_F(ImportRowsTest, ABoundAddressTableIsReportedAsSuch)
{
    standin_game::Build();
    std::vector<std::uint8_t> file = standin_game::ImageFileBytes();
    const auto intact = corvelle_check::MapPeBytes(file);
    ASSERT_TRUE(intact.image.has_value());
    // The address-table RVA (dword 16) of the descriptor without a lookup list.
    const std::uint32_t tableRva = standin_game::ReadDword(kImageBase + DescriptorOf("WINMM.dll") + 16);
    // Finds the section whose raw data holds the table. The >= test guards the unsigned
    // subtraction from wrapping.
    const auto* section = [&]() -> const corvelle_check::MappedSection* {
        for (const auto& candidate : intact.image->sections)
            if (tableRva >= candidate.virtualAddress && tableRva - candidate.virtualAddress < candidate.rawSize)
                return &candidate;
        return nullptr;
    }();
    ASSERT_NE(section, nullptr);
    // The entries as the loader left them in memory, up to the table's end.
    const std::uint32_t fileOffset = section->rawOffset + (tableRva - section->virtualAddress);
    // Copies the loader-filled dwords from memory into the file, stopping at the table's zero
    // terminator. The assertion keeps each copy inside the file.
    for (std::uint32_t offset = 0;; offset += 4) {
        const std::uint32_t bound = standin_game::ReadDword(kImageBase + tableRva + offset);
        if (bound == 0)
            break;
        ASSERT_LE(fileOffset + offset + 4, file.size());
        std::memcpy(file.data() + fileOffset + offset, &bound, 4);
    }

    const auto outcome = corvelle_check::MapPeBytes(file);
    ASSERT_TRUE(outcome.image.has_value());
    const PluginReport report = ImportRows(*outcome.image);
    for (const hf::ImportName& import : HookedImports()) {
        SCOPED_TRACE(Site(import));
        const CheckRow* row = RowFor(report, import);
        ASSERT_NE(row, nullptr);
        const bool winmm = SameDll(import.dll, "WINMM.dll");
        // Only the WINMM rows fail, because only that table has lost its names.
        EXPECT_EQ(row->ok, !winmm) << row->found;
        if (winmm) {
            EXPECT_EQ(row->found, "address table already bound");
        }
    }
    const std::uintptr_t entry = standin_game::ImportEntryAddress("WINMM.dll", "timeEndPeriod");
    const auto owner = corvelle_check::ImportAtEntry(*outcome.image, static_cast<std::uint32_t>(entry - kImageBase));
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(owner->dll, "WINMM.dll");
    // A bound entry has no name left, so the function comes back empty while the DLL is still
    // known.
    EXPECT_EQ(owner->function, "");
    EXPECT_EQ(owner->shape, ImportTableShape::AddressTableBound);
}

} // namespace
