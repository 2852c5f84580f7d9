// Random and mutated bindings files and key texts, with a fixed seed: the
// reader must never crash, never mark an unmanaged action and never touch a
// host byte it does not own; what the writer writes must read back whole.

#include "bindery/bindings.h"
#include "bindery/bindings_file.h"
#include "bindery/key_names.h"
#include "bindery/module_handle.h"
#include "tests/bindery/binding_table_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using bindery_test::HostByte;
using bindery_test::SnapshotTableArea;
using bindery_test::TableOffset;

// Pieces that steer random text toward the interesting paths of the
// reader: indices near the limits, separators, comments, numbers in every
// base, names, aliases, white space, NUL and high bytes.
const std::vector<std::string> kPieces = {
    "17", "0", "53", "59", "60", "-1", "4294967313", "2147483648", "9999999999999", "+", "-",
    "=", "==", ";", "#", " ", "\t", "\r", "\n", "\r\n", "\v", "\f", std::string(1, '\0'),
    "0x", "0X1D", "035", "08", "-56", "200", "W", "w", "KEY_1", "KEY1", "MOUSE_LEFT", "mouse x2",
    "\"", "'", "PRESS A KEY", "*No Keybind Set*", "LALT", "Left-Alt", "capslock", "Enter",
    "BACKSPACE", "NUMPADENTER", "_", "__", "\xFF", "\x80", "\xC3\xA9", "[Bindings]", "abc",
};

std::string RandomText(std::mt19937& random, std::size_t pieces)
{
    std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> coin(0, 9);
    std::string text;
    for (std::size_t i = 0; i < pieces; ++i) {
        if (coin(random) == 0)
            text.push_back(static_cast<char>(byte(random)));
        else
            text += kPieces[pick(random)];
    }
    return text;
}

std::string Mutate(std::string text, std::mt19937& random)
{
    std::uniform_int_distribution<int> byte(0, 255);
    const int edits = std::uniform_int_distribution<int>(1, 8)(random);
    for (int e = 0; e < edits && !text.empty(); ++e) {
        std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
        switch (std::uniform_int_distribution<int>(0, 4)(random)) {
        case 0: text[at(random)] = static_cast<char>(byte(random)); break;
        case 1: text.insert(at(random), RandomText(random, 3)); break;
        case 2: text.erase(at(random), std::uniform_int_distribution<std::size_t>(1, 40)(random)); break;
        case 3: {  // repeat a stretch
            const std::size_t from = at(random);
            text.insert(at(random), text.substr(from, 60));
            break;
        }
        default: text.resize(at(random)); break;
        }
    }
    return text;
}

using BindingsFuzzTest = bindery_test::BindingsFileFixture;

TEST_F(BindingsFuzzTest, RandomAndMutatedFilesKeepTheModelAndTableSound)
{
    std::mt19937 random(20240611u);
    bindery_test::SetHostDefaults();
    ASSERT_TRUE(SaveBindings());
    const std::string written = FileBytes(dir_.File("Bindery.ini"));
    const std::string bindingLines = written.substr(written.find("0=SPACE"));

    constexpr KeyCode kSentinel = 0x7E57;
    int loadedSomething = 0;
    for (int round = 0; round < 2500; ++round) {
        std::string file;
        switch (round % 4) {
        case 0: file = RandomText(random, 1 + random() % 60); break;
        case 1: file = Mutate(bindingLines, random); break;
        case 2: file = Mutate(written, random); break;
        default: {
            // Lines shaped like bindings, with random parts.
            for (int line = 0; line < 8; ++line)
                file += RandomText(random, 1) + "=" + RandomText(random, 2) + "\r\n";
            break;
        }
        }
        dir_.Write("Bindery.ini", file);

        ResetBindingsModel();
        customCode.fill(kSentinel);
        bindery_test::SetHostDefaults();
        const auto tableBefore = SnapshotTableArea();
        LoadBindings();

        // Checked in plain code and reported once per round: a failed
        // round names the file that broke it.
        bool any = false;
        bool modelSound = true;
        for (std::int32_t i = 0; i < static_cast<std::int32_t>(kActionSlots); ++i) {
            const auto slot = static_cast<std::size_t>(i);
            if (!IsManagedAction(i))
                modelSound = modelSound && !hasCustom[slot] && customCode[slot] == kSentinel;
            else if (!hasCustom[slot])
                modelSound = modelSound && customCode[slot] == kSentinel;
            else
                any = true;
        }
        loadedSomething += any ? 1 : 0;
        ASSERT_TRUE(modelSound) << "round " << round << ": only managed actions may be loaded";
        ASSERT_TRUE(SnapshotTableArea() == tableBefore) << "round " << round << ": loading never touches the game";

        // Applying writes byte 0 of managed entries only.
        ApplyCustomBindings();
        const auto tableAfter = SnapshotTableArea();
        auto expectedAfter = tableBefore;
        for (const std::int32_t action : managedActions) {
            if (hasCustom[static_cast<std::size_t>(action)])
                expectedAfter[TableOffset(action)] = tableAfter[TableOffset(action)];
        }
        ASSERT_TRUE(tableAfter == expectedAfter) << "round " << round << ": a byte outside the managed codes changed";

        // Whatever was loaded, saving and loading again gives the same bytes.
        if (round % 10 == 0) {
            ASSERT_TRUE(SaveBindings());
            ResetBindingsModel();
            LoadBindings();
            bool same = true;
            for (const std::int32_t action : managedActions) {
                const auto slot = static_cast<std::size_t>(action);
                same = same && hasCustom[slot] &&
                       static_cast<std::uint8_t>(customCode[slot]) == tableAfter[TableOffset(action)];
            }
            ASSERT_TRUE(same) << "round " << round << ": the saved file did not read back";
        }
    }
    // The generator must reach the loading paths, not only the refusals.
    EXPECT_GT(loadedSomething, 500);
}

TEST(KeyNameFuzz, RandomTextsParseConsistently)
{
    std::mt19937 random(77u);
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        const std::string text = RandomText(random, 1 + random() % 6);
        KeyCode code = 0x51515151;
        const bool ok = ParseKeyName(text, code);
        if (!ok) {
            ASSERT_EQ(code, 0x51515151) << "a refusal leaves the code alone";
        } else {
            ++parsed;
        }
        // Case never matters; a trailing comment never matters.
        std::string lower = text;
        std::string upper = text;
        for (char& c : lower)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        for (char& c : upper)
            c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        KeyCode lowerCode = 0x51515151;
        KeyCode upperCode = 0x51515151;
        ASSERT_EQ(ParseKeyName(lower, lowerCode), ok) << text;
        ASSERT_EQ(ParseKeyName(upper, upperCode), ok) << text;
        ASSERT_EQ(lowerCode, code) << text;
        ASSERT_EQ(upperCode, code) << text;
        KeyCode commented = 0x51515151;
        ASSERT_EQ(ParseKeyName(text + " ; note", commented), ok) << text;
        ASSERT_EQ(commented, code) << text;
    }
    EXPECT_GT(parsed, 1000);

    // Every code's token reads back: the same code, or the same byte for the
    // two mouse buttons that have a byte-sized spelling.
    for (int round = 0; round < 20000; ++round) {
        KeyCode code = static_cast<KeyCode>(random());
        if (round % 2 == 0)
            code = static_cast<KeyCode>(static_cast<int>(random() % 600) - 300);
        KeyCode back = 0;
        ASSERT_TRUE(ParseKeyName(IniKeyName(code), back)) << code;
        if (code == 222 || code == 224)
            ASSERT_EQ(back, code - 256);
        else
            ASSERT_EQ(back, code);
    }
}

} // namespace
