/*
 * Checks Bindery's key-name module against published DirectInput scan codes and Windows
 * virtual-key codes. It covers the display text for each key code, the tokens written to and read
 * back from the INI file, and the helpers that trim, strip comments and normalise text. It also
 * covers both conversions between virtual keys and key codes, and the text callback that the game
 * calls with a mixed register-and-stack convention. The published codes are written out once at
 * the top, and the table tests build their expectations from them. The callback tests run through
 * generated 32-bit code that calls it the way the game's menu code does.
 */
#include "bindery/key_names.h"

#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// ---- Published constants ------------------------------------------------------
// DirectInput keyboard scan codes (DIK_ constants) and Windows virtual-key
// codes (VK_ constants), as the platform documentation lists them. Written
// out here once so the module's own tables are checked against them rather
// than against themselves.
struct Dik {
    // The bare DirectInput name, compared with strcmp-style equality against DisplayKeyName's text
    // and fed back into ParseKeyName.
    const char* name;  // without the DIK_ prefix
    KeyCode code;
};
// Exactly 90 distinct codes, asserted in the first test; codes missing here, such as 0x54 to 0x56,
// count as unnamed.
constexpr Dik kPublishedDik[] = {
    {"ESCAPE", 0x01}, {"1", 0x02}, {"2", 0x03}, {"3", 0x04}, {"4", 0x05}, {"5", 0x06},
    {"6", 0x07}, {"7", 0x08}, {"8", 0x09}, {"9", 0x0A}, {"0", 0x0B},
    {"MINUS", 0x0C}, {"EQUALS", 0x0D}, {"BACK", 0x0E}, {"TAB", 0x0F},
    {"Q", 0x10}, {"W", 0x11}, {"E", 0x12}, {"R", 0x13}, {"T", 0x14}, {"Y", 0x15},
    {"U", 0x16}, {"I", 0x17}, {"O", 0x18}, {"P", 0x19},
    {"LBRACKET", 0x1A}, {"RBRACKET", 0x1B}, {"RETURN", 0x1C}, {"LCONTROL", 0x1D},
    {"A", 0x1E}, {"S", 0x1F}, {"D", 0x20}, {"F", 0x21}, {"G", 0x22}, {"H", 0x23},
    {"J", 0x24}, {"K", 0x25}, {"L", 0x26},
    {"SEMICOLON", 0x27}, {"APOSTROPHE", 0x28}, {"GRAVE", 0x29}, {"LSHIFT", 0x2A},
    {"BACKSLASH", 0x2B},
    {"Z", 0x2C}, {"X", 0x2D}, {"C", 0x2E}, {"V", 0x2F}, {"B", 0x30}, {"N", 0x31}, {"M", 0x32},
    {"COMMA", 0x33}, {"PERIOD", 0x34}, {"SLASH", 0x35}, {"RSHIFT", 0x36},
    {"MULTIPLY", 0x37}, {"LMENU", 0x38}, {"SPACE", 0x39}, {"CAPITAL", 0x3A},
    {"F1", 0x3B}, {"F2", 0x3C}, {"F3", 0x3D}, {"F4", 0x3E}, {"F5", 0x3F},
    {"F6", 0x40}, {"F7", 0x41}, {"F8", 0x42}, {"F9", 0x43}, {"F10", 0x44},
    {"NUMLOCK", 0x45}, {"SCROLL", 0x46}, {"NUMPAD7", 0x47}, {"NUMPAD8", 0x48},
    {"NUMPAD9", 0x49}, {"SUBTRACT", 0x4A}, {"NUMPAD4", 0x4B}, {"NUMPAD5", 0x4C},
    {"NUMPAD6", 0x4D}, {"ADD", 0x4E}, {"NUMPAD1", 0x4F}, {"NUMPAD2", 0x50},
    {"NUMPAD3", 0x51}, {"NUMPAD0", 0x52}, {"DECIMAL", 0x53},
    {"F11", 0x57}, {"F12", 0x58}, {"F13", 0x64}, {"F14", 0x65}, {"F15", 0x66},
    {"NUMPADENTER", 0x9C}, {"RCONTROL", 0x9D},
};
// Published scan codes of keys that have no name of their own here.
namespace dik_unnamed {
// Real keys whose scan codes DisplayKeyName must still call unsupported; the virtual-key test also
// maps arrows, Home and the like onto them.
constexpr KeyCode OEM_102 = 0x56, DIVIDE = 0xB5, RMENU = 0xB8, PAUSE = 0xC5, HOME = 0xC7,
                  UP = 0xC8, LEFT = 0xCB, RIGHT = 0xCD, END = 0xCF, DOWN = 0xD0, INSERT = 0xD2,
                  DELETE_ = 0xD3, LWIN = 0xDB, RWIN = 0xDC;
}

// Linear search by name, so a misspelt row name is reported where the row table is built.
KeyCode DikByName(const std::string& name)
{
    for (const Dik& key : kPublishedDik) {
        if (name == key.name)
            return key.code;
    }
    // Non-fatal, so the remaining rows are still built and checked.
    ADD_FAILURE() << "no published scan code " << name;
    // -1000 matches no code the module produces, so a row built from a missing name also fails its
    // own comparison.
    return -1000;
}

namespace vk {
// Only the virtual-key codes these tests use; F2 to F10 and NUMPAD1 to NUMPAD9 are reached by
// adding offsets to F1 and NUMPAD0, which are contiguous.
constexpr std::uint32_t LBUTTON = 0x01, RBUTTON = 0x02, MBUTTON = 0x04, XBUTTON1 = 0x05,
                        XBUTTON2 = 0x06, BACK = 0x08, TAB = 0x09, RETURN = 0x0D, SHIFT = 0x10,
                        CONTROL = 0x11, MENU = 0x12, PAUSE = 0x13, CAPITAL = 0x14, ESCAPE = 0x1B,
                        SPACE = 0x20, END = 0x23, HOME = 0x24, LEFT = 0x25, UP = 0x26, RIGHT = 0x27,
                        DOWN = 0x28, INSERT = 0x2D, DELETE_ = 0x2E, NUMPAD0 = 0x60, MULTIPLY = 0x6A,
                        ADD = 0x6B, SEPARATOR = 0x6C, SUBTRACT = 0x6D, DECIMAL = 0x6E, DIVIDE = 0x6F,
                        F1 = 0x70, F11 = 0x7A, F12 = 0x7B, F13 = 0x7C, NUMLOCK = 0x90, SCROLL = 0x91,
                        LSHIFT = 0xA0, RSHIFT = 0xA1, LCONTROL = 0xA2, RCONTROL = 0xA3, LMENU = 0xA4,
                        RMENU = 0xA5, OEM_1 = 0xBA, OEM_PLUS = 0xBB, OEM_COMMA = 0xBC,
                        OEM_MINUS = 0xBD, OEM_PERIOD = 0xBE, OEM_2 = 0xBF, OEM_3 = 0xC0,
                        OEM_4 = 0xDB, OEM_5 = 0xDC, OEM_6 = 0xDD, OEM_7 = 0xDE;
}

// ---- Name table ---------------------------------------------------------------

TEST(KeyNames, NamedKeyboardCodesAreExactlyThePublishedScanCodes)
{
    // Collects the named codes so the sweep below can treat every other byte value as unnamed.
    std::set<KeyCode> named;
    for (const Dik& key : kPublishedDik) {
        SCOPED_TRACE(key.name);
        EXPECT_STREQ(DisplayKeyName(key.code), key.name);
        EXPECT_TRUE(HasKeyboardName(key.code));
        named.insert(key.code);
    }
    // A duplicate code in the table would shrink the set, so this also proves the 90 codes are
    // distinct.
    ASSERT_EQ(named.size(), 90u);
    // Code 0 is left out because it displays as "*No Keybind Set*" (see SpecialCodesDisplay).
    for (KeyCode code = 1; code < 256; ++code) {
        // 222 and 224 have mouse display text, so they are excluded from the "unsupported" check.
        if (named.count(code) != 0 || code == 222 || code == 224)
            continue;
        SCOPED_TRACE(code);
        EXPECT_STREQ(DisplayKeyName(code), "unsupported");
        EXPECT_FALSE(HasKeyboardName(code));
    }
    // Even though 222 and 224 display mouse names, they are not keyboard names.
    EXPECT_FALSE(HasKeyboardName(222));
    EXPECT_FALSE(HasKeyboardName(224));
}

TEST(KeyNames, KeysWithoutANameAreUnsupported)
{
    using namespace dik_unnamed;
    // Covers gaps in the published range, the unnamed extended keys, values just past a byte and
    // negatives next to the mouse codes (-30, -33). It also covers the 32-bit extremes, so no
    // range or sign slip turns an unknown code into a name.
    for (KeyCode code : {0x54, 0x59, 0x63, 0x67, 0x9B, 0x9E, OEM_102, DIVIDE, RMENU, PAUSE, HOME, UP, LEFT,
                         RIGHT, END, DOWN, INSERT, DELETE_, LWIN, RWIN, 256, 257, 478, -2, -30, -33,
                         -100, -128, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(DisplayKeyName(code), "unsupported");
    }
}

// 0 means no binding and -1 a capture in progress. Mouse buttons have negative codes, and left and
// right also have the aliases 222 and 224 with the same text.
TEST(KeyNames, SpecialCodesDisplay)
{
    const struct {
        KeyCode code;
        const char* text;
    } cases[] = {
        {0, "*No Keybind Set*"}, {-1, "PRESS A KEY"},  {-34, "MOUSE LEFT"}, {222, "MOUSE LEFT"},
        {-32, "MOUSE RIGHT"},    {224, "MOUSE RIGHT"}, {-28, "MOUSE X1"},   {-29, "MOUSE X2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(DisplayKeyName(c.code), c.text);
    }
}

// ---- Tokens -------------------------------------------------------------------

TEST(KeyNames, IniKeyNameTokens)
{
    const struct {
        KeyCode code;
        const char* token;
    } cases[] = {
        {0, "NONE"},         {-1, "PRESS_A_KEY"},   {2, "KEY_1"},       {10, "KEY_9"},
        {11, "KEY_0"},       {1, "ESCAPE"},         {28, "RETURN"},     {42, "LSHIFT"},
        {156, "NUMPADENTER"}, {-34, "MOUSE_LEFT"},  {222, "MOUSE_LEFT"}, {-32, "MOUSE_RIGHT"},
        {224, "MOUSE_RIGHT"}, {-28, "MOUSE_X1"},    {-29, "MOUSE_X2"},  {197, "197"},
        {-100, "-100"},      {200, "200"},          {-56, "-56"},       {56, "LMENU"},
        {INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"}, {256, "256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(IniKeyName(c.code), c.token);
    }
}

// Taken together, the rows show the parse order. Text after ';' or '#' is cut and spaces are
// trimmed. A whole string that strtol accepts with base 0 and that fits in 32 bits is a code, so
// "0x1D" is hex and "035" octal, giving 29. Anything else is normalised and looked up among names
// and aliases.
TEST(KeyNames, ParseKeyNameTable)
{
    const struct {
        const char* text;
        std::optional<KeyCode> code;
    } cases[] = {
        {" w ; forward", 17},
        {"LALT", 56},
        {"left alt", std::nullopt},
        {"Left-Alt", std::nullopt},
        {"LeftAlt", 56},
        {"Caps Lock", std::nullopt},
        {"capslock", 58},
        {"Enter", 28},
        {"Backspace", 14},
        {"BACK", 14},
        {"\"mouse left\"", -34},
        {"'mouse_right'", -32},
        {" mouse  x1 ", -28},
        {"Mouse-X2", -29},
        {"PRESS A KEY", -1},
        {"pressakey", -1},
        {"*No Keybind Set*", 0},
        {"none", 0},
        {"0x1D", 29},
        {"0X1d", 29},
        {"035", 29},
        {"-28", -28},
        {"+5", 5},
        {"200", 200},
        {"1", 1},
        {"0", 0},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"KEY_1", 2},
        {"key 0", 11},
        {"KEY1", std::nullopt},
        {"12abc", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"# only a comment", std::nullopt},
        {"; W", std::nullopt},
        {"W # trailing", 17},
        {"numpadenter", 156},
        {"F15", 0x66},
        {"1 # ESCAPE", 1},
        // Numbers that strtol does not take whole fall through to the names
        // and match none of them.
        {"0x", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"9999999999999", std::nullopt},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"08", std::nullopt},
        {"1 2", std::nullopt},
        // Bare digits are numbers, never the digit keys: a digit name is not
        // a token.
        {"'1'", std::nullopt},
        {"UNSUPPORTED", std::nullopt},
        {"w\x80", 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("text: '") + c.text + "'");
        // 12345 is a sentinel, so the check below can prove a failed parse leaves the output
        // untouched.
        KeyCode code = 12345;
        const bool ok = ParseKeyName(c.text, code);
        EXPECT_EQ(ok, c.code.has_value());
        // On success the parsed code must be stored; on failure the sentinel must remain.
        EXPECT_EQ(code, c.code.value_or(12345));  // untouched on failure
    }
}

TEST(KeyNames, ParseKeyNameTakesTextWithNulBytes)
{
    KeyCode code = 7;
    // The NUL stops strtol short of the whole text, so "12" is not a number; once the NUL is
    // dropped, "12" is no name either.
    EXPECT_FALSE(ParseKeyName(std::string_view("12\0", 3), code));
    EXPECT_EQ(code, 7);
    // The NUL is dropped like any other punctuation, leaving a name.
    EXPECT_TRUE(ParseKeyName(std::string_view("W\0", 2), code));
    EXPECT_EQ(code, 17);
}

// Round trip: each published name must parse, and it must give its own code, except for the
// single-digit names.
TEST(KeyNames, EveryDisplayNameExceptDigitsParsesBack)
{
    for (const Dik& key : kPublishedDik) {
        SCOPED_TRACE(key.name);
        KeyCode code = 0;
        ASSERT_TRUE(ParseKeyName(key.name, code));
        // A bare digit is a number: "1" is ESCAPE, "0" is no key.
        const bool digit = key.name[0] >= '0' && key.name[0] <= '9' && key.name[1] == '\0';
        // For example, "9" parses as the number 9, which is the scan code of "8", not 0x0A.
        EXPECT_EQ(code, digit ? key.name[0] - '0' : key.code);
    }
}

TEST(KeyNames, TrimAndStripComment)
{
    // Both ends are trimmed and inner spaces are kept, so "A B" survives intact.
    EXPECT_EQ(TrimSpace(" \t\n\v\f\rA B\r\n"), "A B");
    EXPECT_EQ(TrimSpace(""), "");
    EXPECT_EQ(TrimSpace(" \t "), "");
    // 0xA0 is no space in the C locale, so this byte survives trimming.
    EXPECT_EQ(TrimSpace("\xA0x\xA0"), "\xA0x\xA0");  // only the C locale's spaces
    EXPECT_EQ(StripInlineComment("W ; MOVE"), "W");
    // Cut at the first comment sign, whichever of ';' or '#' it is, and the rest trimmed.
    EXPECT_EQ(StripInlineComment("W # a ; b"), "W");
    EXPECT_EQ(StripInlineComment(";W"), "");
    EXPECT_EQ(StripInlineComment("#"), "");
    EXPECT_EQ(StripInlineComment("  MOUSE_LEFT  "), "MOUSE_LEFT");
}

// Per the rows: letters are uppercased and quotes dropped. Runs of spaces, tabs, '-' and '_'
// become one underscore, removed at both ends. Other punctuation and bytes at 0x80 and above are
// dropped, so "a - _ b" gives "A_B" and "\xC4\xE9z9" gives "Z9".
TEST(KeyNames, NormalizeKeyTokenTable)
{
    const struct {
        const char* text;
        const char* token;
    } cases[] = {
        {"*No Keybind Set*", "NO_KEYBIND_SET"},
        {" mouse  x1 ", "MOUSE_X1"},
        {"'Left-Alt'", "LEFT_ALT"},
        {"__a__", "A"},
        {"\"\"", ""},
        {"'a\"", "A"},
        {"\"a'", "A"},
        {"\"", ""},
        {"'\"W\"'", "W"},
        {"a - _ b", "A_B"},
        {"a\tb", "A_B"},
        {"\xC4\xE9z9", "Z9"},
        {"F1!", "F1"},
        {"_-_", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NormalizeKeyToken(c.text), c.token);
    }
}

// ---- Virtual keys ---------------------------------------------------------------

TEST(KeyNames, VirtualKeyToKeyCodeMatchesPublishedCodes)
{
    using namespace dik_unnamed;
    struct Row {
        std::uint32_t vk;
        KeyCode code;
    };
    std::vector<Row> rows = {
        {vk::LBUTTON, 222},
        {vk::RBUTTON, 224},
        {vk::XBUTTON1, -28},
        {vk::XBUTTON2, -29},
        {vk::BACK, DikByName("BACK")},
        {vk::TAB, DikByName("TAB")},
        {vk::RETURN, DikByName("RETURN")},
        {vk::SHIFT, DikByName("LSHIFT")},
        {vk::CONTROL, DikByName("LCONTROL")},
        {vk::PAUSE, PAUSE},
        {vk::ESCAPE, DikByName("ESCAPE")},
        {vk::SPACE, DikByName("SPACE")},
        {vk::END, END},
        {vk::HOME, HOME},
        {vk::LEFT, LEFT},
        {vk::UP, UP},
        {vk::RIGHT, RIGHT},
        {vk::DOWN, DOWN},
        {vk::INSERT, INSERT},
        {vk::DELETE_, DELETE_},
        {vk::MULTIPLY, DikByName("MULTIPLY")},
        {vk::ADD, DikByName("ADD")},
        {vk::SUBTRACT, DikByName("SUBTRACT")},
        {vk::DECIMAL, DikByName("DECIMAL")},
        {vk::DIVIDE, DIVIDE},
        {vk::F11, DikByName("F11")},
        {vk::F12, DikByName("F12")},
        {vk::OEM_1, DikByName("SEMICOLON")},
        {vk::OEM_PLUS, DikByName("EQUALS")},
        {vk::OEM_COMMA, DikByName("COMMA")},
        {vk::OEM_PERIOD, DikByName("PERIOD")},
        {vk::OEM_2, DikByName("SLASH")},
        {vk::OEM_3, DikByName("GRAVE")},
        {vk::OEM_4, DikByName("LBRACKET")},
        {vk::OEM_5, DikByName("BACKSLASH")},
        {vk::OEM_6, DikByName("RBRACKET")},
    };
    // Virtual keys for '0' to '9' and 'A' to 'Z' equal the ASCII codes, so the character itself is
    // the virtual-key value.
    for (char digit = '0'; digit <= '9'; ++digit)
        rows.push_back({static_cast<std::uint32_t>(digit), DikByName(std::string(1, digit))});
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        rows.push_back({static_cast<std::uint32_t>(letter), DikByName(std::string(1, letter))});
    for (int n = 0; n <= 9; ++n)
        rows.push_back({vk::NUMPAD0 + n, DikByName("NUMPAD" + std::to_string(n))});
    // For example, n = 10 gives 0x70 + 9 = 0x79, expected to map to the scan code of "F10".
    for (int n = 1; n <= 10; ++n)
        rows.push_back({vk::F1 + n - 1, DikByName("F" + std::to_string(n))});
    // F13 to F15 are contiguous virtual keys from 0x7C, but their scan codes (0x64 to 0x66) follow
    // a gap after F12.
    for (int n = 13; n <= 15; ++n)
        rows.push_back({vk::F13 + n - 13, DikByName("F" + std::to_string(n))});

    std::set<std::uint32_t> listed;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.vk);
        EXPECT_EQ(VirtualKeyToKeyCode(row.vk), row.code);
        listed.insert(row.vk);
    }
    // A duplicate virtual key among the rows would make the set smaller than the rows.
    EXPECT_EQ(listed.size(), rows.size());
    // Every value below 0x200 that has no row must give 0, which is the "no binding" code.
    for (std::uint32_t code = 0; code < 0x200; ++code) {
        if (listed.count(code) == 0) {
            SCOPED_TRACE(code);
            EXPECT_EQ(VirtualKeyToKeyCode(code), 0);
        }
    }
    // Side-specific modifiers, Alt, minus, quote, separator, the locks,
    // the middle button and values beyond a byte have no row.
    for (std::uint32_t code : {vk::LSHIFT, vk::RSHIFT, vk::LCONTROL, vk::RCONTROL, vk::LMENU, vk::RMENU,
                               vk::MENU, vk::OEM_MINUS, vk::OEM_7, vk::SEPARATOR, vk::CAPITAL,
                               vk::NUMLOCK, vk::SCROLL, vk::MBUTTON, 0xFFFFFFFFu, 0x10000u + 'A'}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(VirtualKeyToKeyCode(code), 0);
    }
}

// The reverse mapping covers only the mouse codes (in negative form), letters, digits, function
// keys and a few named keys. Everything else, including the aliases 222 and 224, is refused.
TEST(KeyNames, KeyCodeToVirtualKeyMatchesPublishedCodes)
{
    struct Row {
        KeyCode code;
        std::uint32_t vk;
    };
    std::vector<Row> rows = {
        {-34, vk::LBUTTON}, {-32, vk::RBUTTON}, {-28, vk::XBUTTON1}, {-29, vk::XBUTTON2},
        {DikByName("ESCAPE"), vk::ESCAPE}, {DikByName("BACK"), vk::BACK}, {DikByName("TAB"), vk::TAB},
        {DikByName("RETURN"), vk::RETURN}, {DikByName("SPACE"), vk::SPACE},
        {DikByName("F11"), vk::F11}, {DikByName("F12"), vk::F12},
    };
    for (char digit = '0'; digit <= '9'; ++digit)
        rows.push_back({DikByName(std::string(1, digit)), static_cast<std::uint32_t>(digit)});
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        rows.push_back({DikByName(std::string(1, letter)), static_cast<std::uint32_t>(letter)});
    for (int n = 1; n <= 10; ++n)
        rows.push_back({DikByName("F" + std::to_string(n)), vk::F1 + n - 1});
    for (int n = 13; n <= 15; ++n)
        rows.push_back({DikByName("F" + std::to_string(n)), vk::F13 + n - 13});

    std::set<KeyCode> listed;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        std::uint32_t vk = 0;
        EXPECT_TRUE(KeyCodeToVirtualKey(row.code, vk));
        EXPECT_EQ(vk, row.vk);
        listed.insert(row.code);
    }
    EXPECT_EQ(listed.size(), rows.size());
    // 256 - 34 is 222, the byte value of -34.
    std::vector<KeyCode> others = {INT32_MIN, INT32_MAX, 222, 224, 256 - 34};
    // Sweeps every code from -300 to 300, so any code that should be refused but maps anyway shows
    // up.
    for (KeyCode code = -300; code <= 300; ++code)
        others.push_back(code);
    for (KeyCode code : others) {
        if (listed.count(code) != 0)
            continue;
        SCOPED_TRACE(code);
        // Sentinel, so the check below can prove the output is not written when the conversion
        // fails.
        std::uint32_t vk = 0xABCD;
        EXPECT_FALSE(KeyCodeToVirtualKey(code, vk));
        EXPECT_EQ(vk, 0xABCDu);
    }
}

// ---- The game's call ------------------------------------------------------------

// A caller built the way the game's menu code calls: ECX some value, EDX the
// key code, two 32-bit stack arguments, and a stack only 4-byte aligned.
// Returns the text pointer; `*stackDrift` gets the bytes by which ESP after
// the call differs from ESP before the two pushes (0 when the callee
// removed exactly its two arguments).
class GameStyleCaller : public Xbyak::CodeGenerator {
public:
    // The frame saves EBP, EBX and ESI. ESP is aligned down to 16 and then lowered by 4, so the
    // callee sees a stack that is 4-byte aligned but not 16-byte aligned. EBX records ESP before
    // the pushes so the drift can be measured.
    GameStyleCaller()
    {
        using namespace Xbyak::util;
        // cdecl: (KeyCode code, int32_t* stackDrift) -> const WCHAR*
        push(ebp);
        mov(ebp, esp);
        push(ebx);
        push(esi);
        and_(esp, ~0xF);
        sub(esp, 4);             // misalign on purpose: the game promises 4 bytes only
        mov(ebx, esp);
        // The two 32-bit stack arguments, with recognisable dummy values.
        push(0x22222222);
        push(0x11111111);
        // ECX holds a junk value, so the callee must not depend on it.
        mov(ecx, 0x5A5A5A5A);
        // The key code is the generated function's first cdecl argument, at EBP+8 above the return
        // address and the saved EBP.
        mov(edx, ptr[ebp + 8]);
        mov(esi, reinterpret_cast<std::uintptr_t>(&KeyNameCallback));
        call(esi);
        // Drift is ESP after the call minus ESP before the pushes. A callee that pops its 8 bytes
        // leaves 0; one that pops nothing leaves -8.
        mov(ecx, esp);
        sub(ecx, ebx);
        // The second cdecl argument is the pointer that receives the drift.
        mov(edx, ptr[ebp + 12]);
        mov(ptr[edx], ecx);
        // Recomputes ESP from EBP, pointing at the two saved registers, so the epilogue is correct
        // whatever the callee did to the stack.
        lea(esp, ptr[ebp - 8]);
        pop(esi);
        pop(ebx);
        pop(ebp);
        ret();
    }
    // Runs the generated code as an ordinary cdecl function taking the key code and the drift
    // pointer.
    const WCHAR* Call(KeyCode code, std::int32_t* drift)
    {
        using Fn = const WCHAR*(__attribute__((cdecl)) *)(KeyCode, std::int32_t*);
        return getCode<Fn>()(code, drift);
    }
};

// Copies UTF-16 units up to the terminator, but at most 1000, so a missing terminator ends in a
// mismatch rather than an endless read.
std::u16string Wide(const WCHAR* text)
{
    std::u16string out;
    for (std::size_t i = 0; text[i] != 0 && i < 1000; ++i)
        out.push_back(static_cast<char16_t>(text[i]));
    return out;
}

// One caller object is reused, so each case runs the same generated code, with an unsupported code
// and INT32_MIN among the inputs.
TEST(KeyNames, KeyNameCallbackThroughTheGameConvention)
{
    GameStyleCaller caller;
    const struct {
        KeyCode code;
        std::u16string text;
    } cases[] = {
        {17, u"W"},           {0, u"*No Keybind Set*"}, {-1, u"PRESS A KEY"}, {222, u"MOUSE LEFT"},
        {-29, u"MOUSE X2"},   {200, u"unsupported"},    {0x9C, u"NUMPADENTER"}, {INT32_MIN, u"unsupported"},
    };
    const WCHAR* first = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::int32_t drift = -1;
        const WCHAR* text = caller.Call(c.code, &drift);
        // Zero drift means the callee removes its two stack arguments itself, as the generated
        // caller expects.
        EXPECT_EQ(drift, 0) << "the callee must remove exactly its two stack arguments";
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(Wide(text), c.text);
        if (first == nullptr)
            first = text;
        // Every call returns the same pointer, so each text overwrites the one before it.
        EXPECT_EQ(text, first) << "one static buffer";
    }
}

TEST(KeyNames, KeyNameCallbackViaFastcallPointerAndBufferLimits)
{
    using Fn = const WCHAR*(__attribute__((fastcall)) *)(std::uint32_t, KeyCode, std::uint32_t, std::uint32_t);
    Fn callback = &KeyNameCallback;
    // "*No Keybind Set*" is the longest text in these cases (16 units), written first so that
    // leftovers would show.
    const WCHAR* longest = callback(0xFFFFFFFF, 0, 1, 2);
    EXPECT_EQ(Wide(longest), u"*No Keybind Set*");
    // A shorter text after a longer one is terminated, not mixed with the
    // earlier text.
    const WCHAR* shorter = callback(0, 17, 0, 0);
    EXPECT_EQ(shorter, longest);
    // The second call writes "W" over the same buffer, and its terminator must follow at once, not
    // the 'N' of the earlier text.
    EXPECT_EQ(shorter[0], u'W');
    EXPECT_EQ(shorter[1], 0);
    // The buffer holds 64 units, so every display text here fits with its terminator.
    EXPECT_EQ(kKeyNameBufferLength, 64u);
}

} // namespace
