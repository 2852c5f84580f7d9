// The Freshcoat.ini handed to players (package/Freshcoat.ini): read the way
// Freshcoat reads it, it gives exactly the built-in defaults, and it names
// every key of the loader's table once, each on a line the loader reads.
#include "freshcoat/core/settings.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

HMODULE const kFakeModule = reinterpret_cast<HMODULE>(0x10000000);

std::string ReadSourceFile(const std::string& relative)
{
    std::ifstream in(std::string(CORVELLE_SOURCE_DIR) + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Trimmed(const std::string& text)
{
    const char* blanks = " \t\r\v\f";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The names of the loader's key table, in its order, as the source spells
// them: a key added to the table shows up here without a change to this
// test.
std::vector<std::string> LoaderKeys()
{
    const std::string source = ReadSourceFile("freshcoat/core/settings.cpp");
    const std::size_t begin = source.find("kKeys[] = {");
    const std::size_t end = source.find("};", begin);
    std::vector<std::string> keys;
    if (begin == std::string::npos || end == std::string::npos)
        return keys;
    const std::string marker = "WTEXT(\"";
    for (std::size_t at = source.find(marker, begin); at < end; at = source.find(marker, at)) {
        at += marker.size();
        const std::size_t close = source.find('"', at);
        keys.push_back(source.substr(at, close - at));
    }
    return keys;
}

// One line of the template as the profile reader sees it.
struct TemplateLine {
    enum Kind { Blank, Comment, Section, Entry } kind = Blank;
    std::string section;   // the section the line is in (or opens)
    std::string key;
    std::string value;
    std::string text;      // the line, trimmed
};

std::vector<TemplateLine> ParseTemplate(const std::string& text)
{
    std::vector<TemplateLine> lines;
    std::istringstream in(text);
    std::string raw;
    std::string section;
    while (std::getline(in, raw)) {
        TemplateLine line;
        line.text = Trimmed(raw);
        if (line.text.empty()) {
            line.kind = TemplateLine::Blank;
        } else if (line.text[0] == ';') {
            line.kind = TemplateLine::Comment;
        } else if (line.text[0] == '[') {
            line.kind = TemplateLine::Section;
            section = Trimmed(line.text.substr(1, line.text.find(']') - 1));
        } else {
            line.kind = TemplateLine::Entry;
            const std::size_t equals = line.text.find('=');
            line.key = Trimmed(line.text.substr(0, equals));
            line.value = equals == std::string::npos ? "" : Trimmed(line.text.substr(equals + 1));
        }
        line.section = section;
        lines.push_back(line);
    }
    return lines;
}

std::vector<TemplateLine> Entries(const std::vector<TemplateLine>& lines)
{
    std::vector<TemplateLine> entries;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(entries),
                 [](const TemplateLine& line) { return line.kind == TemplateLine::Entry; });
    return entries;
}

// A value of the same kind that the loader reads differently from `value`.
std::string OtherValue(const std::string& value)
{
    if (value == "0")
        return "1";
    if (!value.empty() && std::all_of(value.begin(), value.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; }))
        return "0";
    return "double";
}

class IniTemplateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin::RegisterModule(kFakeModule, dir.File("Freshcoat.asi"), 0x10000000, 0x10001000,
                                nullptr);
        templateText = ReadSourceFile("package/Freshcoat.ini");
        ASSERT_FALSE(templateText.empty()) << "package/Freshcoat.ini is missing or empty";
    }
    void TearDown() override { standin::UnregisterModule(kFakeModule); }

    FreshcoatSettings LoadWith(const std::string& iniText)
    {
        dir.Write("Freshcoat.ini", iniText);
        return LoadFreshcoatSettings(kFakeModule);
    }

    FreshcoatSettings LoadWithoutFile()
    {
        std::filesystem::remove(dir.File("Freshcoat.ini"));
        return LoadFreshcoatSettings(kFakeModule);
    }

    TempDir dir;
    std::string templateText;
};

TEST_F(IniTemplateTest, ReadsBackAsTheBuiltInDefaults)
{
    const FreshcoatSettings defaults = LoadWithoutFile();
    EXPECT_EQ(LoadWith(templateText), defaults);

    // Name the keys whose value differs from the default: each entry alone
    // under the section header must leave the record at its defaults.
    std::vector<std::string> differing;
    for (const TemplateLine& entry : Entries(ParseTemplate(templateText))) {
        if (LoadWith("[Freshcoat]\r\n" + entry.text + "\r\n") != defaults)
            differing.push_back(entry.text);
    }
    EXPECT_EQ(differing, std::vector<std::string>{}) << "template values that are not the default";
}

TEST_F(IniTemplateTest, EveryEntryIsReadByTheLoader)
{
    // Another value on any one line changes what the loader reads: the line
    // is in the loader's section and spelled as the loader asks for it.
    const FreshcoatSettings defaults = LoadWithoutFile();
    const std::vector<TemplateLine> lines = ParseTemplate(templateText);
    std::vector<std::string> unread;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != TemplateLine::Entry)
            continue;
        std::string changed;
        for (std::size_t j = 0; j < lines.size(); ++j) {
            changed += j == i ? lines[i].key + "=" + OtherValue(lines[i].value) : lines[j].text;
            changed += "\r\n";
        }
        if (LoadWith(changed) == defaults)
            unread.push_back(lines[i].text);
    }
    EXPECT_EQ(unread, std::vector<std::string>{}) << "lines whose value the loader never reads";
}

TEST_F(IniTemplateTest, NamesEveryKeyOfTheLoaderOnceEachWithItsComment)
{
    const std::vector<std::string> loaderKeys = LoaderKeys();
    ASSERT_EQ(loaderKeys.size(), 49u) << "the key table of freshcoat/core/settings.cpp was not found";

    const std::vector<TemplateLine> lines = ParseTemplate(templateText);
    std::map<std::string, int> count;
    for (const std::string& key : loaderKeys)
        count[key] = 0;
    std::vector<std::string> unknown;
    std::vector<std::string> outsideSection;
    std::vector<std::string> withoutComment;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const TemplateLine& line = lines[i];
        if (line.kind == TemplateLine::Section) {
            EXPECT_EQ(line.section, "Freshcoat") << "the template holds one section only";
        }
        if (line.kind != TemplateLine::Entry)
            continue;
        if (line.section != "Freshcoat")
            outsideSection.push_back(line.text);
        if (count.count(line.key) == 0)
            unknown.push_back(line.key);
        else
            ++count[line.key];
        // A rule of dashes heads a group; it says nothing about the key.
        const bool commented = i > 0 && lines[i - 1].kind == TemplateLine::Comment &&
                               lines[i - 1].text.find_first_not_of(";- ") != std::string::npos;
        if (!commented)
            withoutComment.push_back(line.key);
    }
    for (const auto& [key, times] : count) {
        EXPECT_EQ(times, 1) << key << " as an active line";
    }
    EXPECT_EQ(unknown, std::vector<std::string>{}) << "keys the loader does not know";
    EXPECT_EQ(outsideSection, std::vector<std::string>{}) << "entries outside [Freshcoat]";
    EXPECT_EQ(withoutComment, std::vector<std::string>{}) << "keys without a comment line above";
}

} // namespace
