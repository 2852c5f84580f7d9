// Each plug-in's site checks on the stand-in game's file: the file as laid
// matches all five; a copy altered at one checked site fails exactly the
// plug-ins that rely on that site, naming it; headers that differ fail the
// plug-ins that need them.

#include "checker/game_check.h"
#include "checker/plugin_checks.h"
#include "host/bindery.h"
#include "host/farsight.h"
#include "host/freshcoat.h"
#include "host/game_image.h"
#include "host/stainward.h"
#include "testbed/game/image_file.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using corvelle_check::CheckGameBytes;
using corvelle_check::CheckResult;
using corvelle_check::CheckRow;
using corvelle_check::PluginReport;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBase = host::kImageBase;
const char* const kPlugins[] = {"Freshcoat", "Bindery", "Farsight", "Stainward", "Faultbox"};

std::uint32_t Get32(const Bytes& file, std::size_t at)
{
    std::uint32_t value = 0;
    std::memcpy(&value, file.data() + at, 4);
    return value;
}

void Put32(Bytes& file, std::size_t at, std::uint32_t value)
{
    std::memcpy(file.data() + at, &value, 4);
}

std::uint16_t Get16(const Bytes& file, std::size_t at)
{
    std::uint16_t value = 0;
    std::memcpy(&value, file.data() + at, 2);
    return value;
}

// The headers' places in a PE file, found as a loader finds them.
struct Layout {
    std::size_t nt = 0;
    std::size_t optional = 0;
    std::size_t table = 0;
    std::uint16_t sections = 0;
};

Layout LayoutOf(const Bytes& file)
{
    Layout layout;
    layout.nt = Get32(file, 0x3C);
    layout.optional = layout.nt + 0x18;
    layout.table = layout.optional + Get16(file, layout.nt + 0x14);
    layout.sections = Get16(file, layout.nt + 6);
    return layout;
}

// The file offset that holds `rva`; throws when no section's raw data does.
std::size_t FileOffset(const Bytes& file, std::uint32_t rva)
{
    const Layout layout = LayoutOf(file);
    for (std::uint16_t i = 0; i < layout.sections; ++i) {
        const std::size_t header = layout.table + i * 40;
        const std::uint32_t va = Get32(file, header + 12);
        const std::uint32_t raw = Get32(file, header + 16);
        if (rva >= va && rva - va < raw) return Get32(file, header + 20) + (rva - va);
    }
    throw std::out_of_range("rva without file bytes");
}

constexpr std::uint32_t kPage = 0x1000;

// Splits the section around `rva` so that its page is mapped by none: the
// loader then gives nothing at that page, as if the build had no such cell
// or routine. The part after the hole gets a new entry at the table's end.
void CarveHole(Bytes& file, std::uint32_t rva)
{
    const Layout layout = LayoutOf(file);
    const std::uint32_t page = rva & ~(kPage - 1);
    for (std::uint16_t i = 0; i < layout.sections; ++i) {
        const std::size_t header = layout.table + i * 40;
        const std::uint32_t va = Get32(file, header + 12);
        const std::uint32_t size = Get32(file, header + 8);
        if (page < va || page - va >= size) continue;
        const std::uint32_t raw = Get32(file, header + 16);
        const std::uint32_t rawOffset = Get32(file, header + 20);
        const std::uint32_t skip = page + kPage - va;   // from the section's start to past the hole

        const std::size_t tail = layout.table + layout.sections * 40;
        ASSERT_LE(tail + 40, standin_game::image_file::kSizeOfHeaders);
        std::copy(file.begin() + header, file.begin() + header + 40, file.begin() + tail);
        Put32(file, tail + 8, size > skip ? size - skip : 0);
        Put32(file, tail + 12, page + kPage);
        Put32(file, tail + 16, raw > skip ? raw - skip : 0);
        Put32(file, tail + 20, raw > skip ? rawOffset + skip : 0);
        // The first part ends where the hole starts (it may be empty).
        Put32(file, header + 8, page - va);
        Put32(file, header + 16, std::min(raw, page - va));
        file[layout.nt + 6] = static_cast<std::uint8_t>(layout.sections + 1);
        return;
    }
    FAIL() << "no section holds rva 0x" << std::hex << rva;
}

bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// One checked site altered as its row's kind asks: another opcode where a
// call is expected, another target where one is named, a changed byte where
// bytes are, an import entry of another name, a hole where a mapped address
// is expected.
void Alter(Bytes& file, const CheckRow& row)
{
    const std::uint32_t rva = row.address - kBase;
    if (StartsWith(row.expected, "E8 call to ")) {
        file[FileOffset(file, rva + 1)] ^= 0x01;
    } else if (row.expected == "E8 call") {
        // A row about an operand names the operand; the opcode is before it.
        const bool operand = row.site.find("operand") != std::string::npos;
        file[FileOffset(file, operand ? rva - 1 : rva)] = 0xE9;
    } else if (row.expected == "mapped") {
        CarveHole(file, rva);
    } else if (row.expected.size() >= 6 && row.expected.find(" entry") == row.expected.size() - 6) {
        // The entry's import gets another name: the function part of "DLL!function entry".
        const std::string function =
            row.expected.substr(row.expected.find('!') + 1, row.expected.size() - 6 - row.expected.find('!') - 1);
        const auto at = std::search(file.begin(), file.end(), function.begin(), function.end());
        ASSERT_NE(at, file.end()) << function;
        *at ^= 0x20;   // another letter case: names are matched exactly
    } else if (!row.expected.empty() && row.expected.size() % 3 == 2) {
        // Hex bytes "FF 15 ...": the last one changed.
        const std::size_t count = (row.expected.size() + 1) / 3;
        file[FileOffset(file, rva + static_cast<std::uint32_t>(count) - 1)] ^= 0x01;
    } else {
        FAIL() << "no alteration for the row " << row.site << " expecting " << row.expected;
    }
}

const PluginReport* Find(const CheckResult& result, const std::string& plugin)
{
    for (const PluginReport& report : result.plugins)
        if (report.plugin == plugin) return &report;
    return nullptr;
}

bool HasRowAt(const PluginReport& report, std::uint32_t address, bool failedOnly)
{
    return std::any_of(report.rows.begin(), report.rows.end(), [&](const CheckRow& row) {
        return row.address == address && (!failedOnly || !row.ok);
    });
}

class SiteChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        file = standin_game::ImageFileBytes();
        pristine = CheckGameBytes(file, "Corvelle.exe");
        ASSERT_EQ(pristine.error, "");
        ASSERT_EQ(pristine.plugins.size(), std::size(kPlugins));
    }

    Bytes file;
    CheckResult pristine;
};

TEST_F(SiteChecks, TheStandInGameFileMatchesAllFive)
{
    for (std::size_t i = 0; i < std::size(kPlugins); ++i) {
        const PluginReport& report = pristine.plugins[i];
        EXPECT_EQ(report.plugin, kPlugins[i]);
        EXPECT_TRUE(report.matches) << report.plugin;
        EXPECT_TRUE(report.featuresOff.empty()) << report.plugin;
        for (const CheckRow& row : report.rows)
            EXPECT_TRUE(row.ok) << report.plugin << ": " << row.site << " expected " << row.expected << ", found "
                                << row.found;
    }
    EXPECT_EQ(corvelle_check::ExitStatus(pristine), corvelle_check::kAllMatch);
}

TEST_F(SiteChecks, EverySiteEachPlugInUsesHasItsRow)
{
    namespace hf = host::freshcoat;
    std::vector<std::uint32_t> freshcoat = {kBase + hf::kFrameTimeCall, kBase + hf::kFrameDurationImmediate,
                                            kBase + hf::kAffinityCall, kBase + hf::kEventSetVolumeReturn,
                                            kBase + hf::kEventSetPitchReturn, kBase + hf::kChannelSetPausedReturn,
                                            kBase + hf::kChannelSetVolumeReturn};
    std::uint32_t entry = 0;
    std::memcpy(&entry, hf::kAffinityCallBytes + 2, 4);
    freshcoat.push_back(entry);
    for (const hf::AudioStartupCall& call : hf::kAudioStartupCalls) freshcoat.push_back(kBase + call.site);

    std::vector<std::uint32_t> bindery, farsight, stainward;
    for (const auto& range : host::bindery::kFixedRanges) bindery.push_back(static_cast<std::uint32_t>(range.address));
    for (const auto& range : host::farsight::kCallOperands) farsight.push_back(static_cast<std::uint32_t>(range.address));
    for (const auto& range : host::farsight::kRoutines) farsight.push_back(static_cast<std::uint32_t>(range.address));
    for (const auto& range : host::farsight::kDataCells) farsight.push_back(static_cast<std::uint32_t>(range.address));
    stainward.push_back(static_cast<std::uint32_t>(host::stainward::kCallOperand.address));
    for (const auto& range : host::stainward::kRoutines) stainward.push_back(static_cast<std::uint32_t>(range.address));
    for (const auto& range : host::stainward::kDataCells) stainward.push_back(static_cast<std::uint32_t>(range.address));

    const std::pair<const char*, const std::vector<std::uint32_t>*> owners[] = {
        {"Freshcoat", &freshcoat}, {"Bindery", &bindery}, {"Farsight", &farsight}, {"Stainward", &stainward}};
    for (const auto& [plugin, addresses] : owners) {
        const PluginReport* report = Find(pristine, plugin);
        ASSERT_NE(report, nullptr) << plugin;
        for (std::uint32_t address : *addresses)
            EXPECT_TRUE(HasRowAt(*report, address, false)) << plugin << " has no row at 0x" << std::hex << address;
    }
    // Faultbox relies on nothing of the build: only the file's format.
    const PluginReport* faultbox = Find(pristine, "Faultbox");
    ASSERT_NE(faultbox, nullptr);
    for (const CheckRow& row : faultbox->rows) EXPECT_EQ(row.address, 0u) << row.site;
    EXPECT_FALSE(faultbox->rows.empty());
}

// Every row with an address, in turn: the copy altered there fails each
// plug-in that has a row at that address, naming it, and no other. A hole
// takes a whole page; a plug-in with another row in that page may fail too,
// but only on rows inside it.
TEST_F(SiteChecks, ACopyAlteredAtOneSiteFailsExactlyItsOwners)
{
    std::set<std::uint32_t> addresses;
    for (const PluginReport& report : pristine.plugins)
        for (const CheckRow& row : report.rows)
            if (row.address != 0) addresses.insert(row.address);
    ASSERT_GT(addresses.size(), 60u);

    for (std::uint32_t address : addresses) {
        const CheckRow* model = nullptr;
        for (const PluginReport& report : pristine.plugins)
            for (const CheckRow& row : report.rows)
                if (row.address == address && model == nullptr) model = &row;
        SCOPED_TRACE(model->site);
        Bytes altered = file;
        Alter(altered, *model);
        if (HasFailure()) return;
        const bool hole = model->expected == "mapped";
        const std::uint32_t page = address & ~(kPage - 1);
        const auto nearby = [&](std::uint32_t at) { return at + 16 > page && at < page + kPage + 16; };

        const CheckResult result = CheckGameBytes(altered, "altered.exe");
        ASSERT_EQ(result.error, "");
        for (std::size_t i = 0; i < result.plugins.size(); ++i) {
            const PluginReport& before = pristine.plugins[i];
            const PluginReport& after = result.plugins[i];
            if (HasRowAt(before, address, false)) {
                EXPECT_FALSE(after.matches) << after.plugin;
                EXPECT_TRUE(HasRowAt(after, address, true)) << after.plugin << " does not name the site";
                // Only the feature that relies on this site stays off.
                std::vector<std::string> features;
                for (const CheckRow& row : before.rows)
                    if (row.address == address && !row.feature.empty()) features.push_back(row.feature);
                if (!hole) {
                    EXPECT_EQ(after.featuresOff, features) << after.plugin;
                }
                continue;
            }
            const bool neighbour = hole && std::any_of(before.rows.begin(), before.rows.end(), [&](const CheckRow& row) {
                                       return row.address != 0 && nearby(row.address);
                                   });
            if (!neighbour) {
                EXPECT_TRUE(after.matches) << after.plugin;
                continue;
            }
            for (const CheckRow& row : after.rows) {
                if (!row.ok) {
                    EXPECT_TRUE(row.address != 0 && nearby(row.address)) << after.plugin << ": " << row.site;
                }
            }
        }
        EXPECT_EQ(corvelle_check::ExitStatus(result), corvelle_check::kSomeMismatch);
    }
}

// A file whose headers say another build: the plug-ins that need that field fail.
TEST_F(SiteChecks, HeadersThatDifferFailThePlugInsThatNeedThem)
{
    const std::size_t nt = LayoutOf(file).nt;
    struct Case {
        std::string what;
        std::function<void(Bytes&)> change;
        std::set<std::string> failing;
    };
    const std::set<std::string> all(std::begin(kPlugins), std::end(kPlugins));
    std::vector<Case> cases = {
        {"machine x86-64", [&](Bytes& f) { f[nt + 4] = 0x64; f[nt + 5] = 0x86; }, all},
        // Freshcoat works from offsets, but the game's affinity call names
        // its import entry by absolute address, which another base moves.
        {"image base 0x300000", [&](Bytes& f) { Put32(f, nt + 0x18 + 0x1C, 0x300000); },
         {"Freshcoat", "Bindery", "Farsight", "Stainward"}},
    };
    // SizeOfImage ending at each plug-in's highest address: that plug-in and
    // any that reaches as high fail, the ones well below it match.
    std::vector<std::pair<std::string, std::uint32_t>> highest;
    for (const PluginReport& report : pristine.plugins) {
        std::uint32_t top = 0;
        for (const CheckRow& row : report.rows) top = std::max(top, row.address);
        if (top != 0) highest.emplace_back(report.plugin, top);
    }
    ASSERT_EQ(highest.size(), 4u);
    for (const auto& [plugin, top] : highest) {
        std::set<std::string> failing;
        for (const auto& [other, otherTop] : highest) {
            if (otherTop >= top)
                failing.insert(other);
            else
                EXPECT_LT(otherTop + 16, top) << other << " too close to " << plugin << " to tell";
        }
        const std::uint32_t size = top - kBase;
        cases.push_back({"SizeOfImage ending at " + plugin + "'s highest address",
                         [nt, size](Bytes& f) { Put32(f, nt + 0x18 + 0x38, size); }, failing});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes altered = file;
        c.change(altered);
        const CheckResult result = CheckGameBytes(altered, "altered.exe");
        ASSERT_EQ(result.error, "");
        std::set<std::string> failing;
        for (const PluginReport& report : result.plugins)
            if (!report.matches) failing.insert(report.plugin);
        EXPECT_EQ(failing, c.failing);
        EXPECT_EQ(corvelle_check::ExitStatus(result), corvelle_check::kSomeMismatch);
    }
}

// Freshcoat measures its sites from the base the game loads at: a file
// with another base keeps every call and its target where Freshcoat looks,
// and loses only the affinity call's absolute import entry.
TEST_F(SiteChecks, AnotherImageBaseFailsFreshcoatOnlyOnTheAffinityEntry)
{
    const std::size_t nt = LayoutOf(file).nt;
    Bytes rebased = file;
    Put32(rebased, nt + 0x18 + 0x1C, 0x300000);
    const CheckResult result = CheckGameBytes(rebased, "rebased.exe");
    ASSERT_EQ(result.error, "");
    const PluginReport& freshcoat = result.plugins.at(0);
    ASSERT_EQ(freshcoat.plugin, "Freshcoat");
    std::vector<std::uint32_t> failed;
    for (const CheckRow& row : freshcoat.rows)
        if (!row.ok) failed.push_back(row.address);
    std::uint32_t entry = 0;
    std::memcpy(&entry, host::freshcoat::kAffinityCallBytes + 2, sizeof entry);
    EXPECT_EQ(failed, std::vector<std::uint32_t>{entry});
    EXPECT_EQ(freshcoat.featuresOff, std::vector<std::string>{"affinity patch (EnableAffinityModernization)"});
}

// A plain 32-bit program: MZ and PE32 headers for i386 at base 0x400000 and
// one small code section, nothing of the game. Faultbox relies on nothing
// more; every other plug-in needs the game's sites.
Bytes PlainProgram()
{
    Bytes file(0x400, 0);
    file[0] = 'M';
    file[1] = 'Z';
    const std::size_t nt = 0x40;
    Put32(file, 0x3C, nt);
    Put32(file, nt, 0x00004550);
    file[nt + 4] = 0x4C;   // i386
    file[nt + 5] = 0x01;
    file[nt + 6] = 1;      // one section
    file[nt + 0x14] = 0xE0;
    file[nt + 0x16] = 0x02;
    const std::size_t optional = nt + 0x18;
    file[optional] = 0x0B;
    file[optional + 1] = 0x01;
    Put32(file, optional + 0x10, 0x1000);   // entry point
    Put32(file, optional + 0x1C, kBase);
    Put32(file, optional + 0x20, 0x1000);   // section alignment
    Put32(file, optional + 0x24, 0x200);    // file alignment
    Put32(file, optional + 0x38, 0x2000);   // SizeOfImage
    Put32(file, optional + 0x3C, 0x200);    // SizeOfHeaders
    Put32(file, optional + 0x5C, 16);
    const std::size_t section = optional + 0xE0;
    std::memcpy(file.data() + section, ".text", 5);
    Put32(file, section + 8, 0x10);
    Put32(file, section + 12, 0x1000);
    Put32(file, section + 16, 0x200);
    Put32(file, section + 20, 0x200);
    Put32(file, section + 36, 0x60000020);
    file[0x200] = 0xC3;   // ret
    return file;
}

TEST(PlainProgram, MatchesOnlyFaultbox)
{
    const CheckResult result = CheckGameBytes(PlainProgram(), "plain.exe");
    ASSERT_EQ(result.error, "");
    std::set<std::string> matching;
    for (const PluginReport& report : result.plugins)
        if (report.matches) matching.insert(report.plugin);
    EXPECT_EQ(matching, std::set<std::string>{"Faultbox"});
    EXPECT_EQ(corvelle_check::ExitStatus(result), corvelle_check::kSomeMismatch);
    // Freshcoat names what stays off: at least the features of its sites.
    const PluginReport* freshcoat = Find(result, "Freshcoat");
    ASSERT_NE(freshcoat, nullptr);
    for (const char* feature : {"frame limiter (EnableFrameLimiterPatch)",
                                "direct audio init patch (EnableDirectAudioInitPatch)",
                                "affinity patch (EnableAffinityModernization)",
                                "audio setter elision (EnableAudioSetterElision)"})
        EXPECT_NE(std::find(freshcoat->featuresOff.begin(), freshcoat->featuresOff.end(), feature),
                  freshcoat->featuresOff.end())
            << feature;
}

} // namespace
