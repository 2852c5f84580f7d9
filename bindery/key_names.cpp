/*
 * Converts key codes to and from screen names, bindings-file tokens and Windows virtual keys. One
 * ascending table of named keyboard codes feeds two lookups built on first use: a 256-slot array
 * from code to name, and a sorted name list that ParseKeyName searches. IniKeyName writes a code
 * in a form ParseKeyName accepts: a fixed token, a normalized name, or a decimal number. Text is
 * trimmed, cut at an inline comment and normalized before any lookup.
 */
#include "bindery/key_names.h"
#include "bindery/c_locale_number.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

// Key texts are compared and converted byte by byte in the "C" locale's
// terms, whatever locale the game has set.
static_assert(sizeof(long) == 4, "key and index numbers follow a 32-bit C long");

namespace {

// IniKeyName compares against this exact pointer, so DisplayKeyName must return this object rather
// than an equal literal.
const char* const kUnsupported = "unsupported";

struct NamedKey {
    KeyCode code;
    const char* name;
};

// Every keyboard code that has a name, ascending.
constexpr std::array<NamedKey, 90> kNamedKeys = {{
    {0x01, "ESCAPE"},
    {0x02, "1"}, {0x03, "2"}, {0x04, "3"}, {0x05, "4"}, {0x06, "5"},
    {0x07, "6"}, {0x08, "7"}, {0x09, "8"}, {0x0A, "9"}, {0x0B, "0"},
    {0x0C, "MINUS"}, {0x0D, "EQUALS"}, {0x0E, "BACK"}, {0x0F, "TAB"},
    {0x10, "Q"}, {0x11, "W"}, {0x12, "E"}, {0x13, "R"}, {0x14, "T"},
    {0x15, "Y"}, {0x16, "U"}, {0x17, "I"}, {0x18, "O"}, {0x19, "P"},
    {0x1A, "LBRACKET"}, {0x1B, "RBRACKET"}, {0x1C, "RETURN"}, {0x1D, "LCONTROL"},
    {0x1E, "A"}, {0x1F, "S"}, {0x20, "D"}, {0x21, "F"}, {0x22, "G"},
    {0x23, "H"}, {0x24, "J"}, {0x25, "K"}, {0x26, "L"},
    {0x27, "SEMICOLON"}, {0x28, "APOSTROPHE"}, {0x29, "GRAVE"}, {0x2A, "LSHIFT"},
    {0x2B, "BACKSLASH"},
    {0x2C, "Z"}, {0x2D, "X"}, {0x2E, "C"}, {0x2F, "V"}, {0x30, "B"}, {0x31, "N"}, {0x32, "M"},
    {0x33, "COMMA"}, {0x34, "PERIOD"}, {0x35, "SLASH"}, {0x36, "RSHIFT"},
    {0x37, "MULTIPLY"}, {0x38, "LMENU"}, {0x39, "SPACE"}, {0x3A, "CAPITAL"},
    {0x3B, "F1"}, {0x3C, "F2"}, {0x3D, "F3"}, {0x3E, "F4"}, {0x3F, "F5"},
    {0x40, "F6"}, {0x41, "F7"}, {0x42, "F8"}, {0x43, "F9"}, {0x44, "F10"},
    {0x45, "NUMLOCK"}, {0x46, "SCROLL"}, {0x47, "NUMPAD7"}, {0x48, "NUMPAD8"},
    {0x49, "NUMPAD9"}, {0x4A, "SUBTRACT"}, {0x4B, "NUMPAD4"}, {0x4C, "NUMPAD5"},
    {0x4D, "NUMPAD6"}, {0x4E, "ADD"}, {0x4F, "NUMPAD1"}, {0x50, "NUMPAD2"},
    {0x51, "NUMPAD3"}, {0x52, "NUMPAD0"}, {0x53, "DECIMAL"},
    {0x57, "F11"}, {0x58, "F12"},
    {0x64, "F13"}, {0x65, "F14"}, {0x66, "F15"},
    {0x9C, "NUMPADENTER"}, {0x9D, "RCONTROL"},
}};

// Names of every code, built once; null where a code has no name.
const std::array<const char*, 256>& KeyboardNames()
{
    static const std::array<const char*, 256> names = [] {
        std::array<const char*, 256> table{};
        for (const NamedKey& key : kNamedKeys)
            table[static_cast<std::size_t>(key.code)] = key.name;
        return table;
    }();
    return names;
}

// These are the top-row digits 1..9 then 0, whose names are bare digit characters.
bool IsDigitKey(KeyCode code)
{
    return code >= 0x02 && code <= 0x0B;
}

// The names ParseKeyName looks up: every keyboard name except the bare
// digits, plus BACKSPACE. Sorted for binary search; built on first use
// (function-local statics are initialised once even with several threads).
const std::vector<std::pair<std::string, KeyCode>>& ParseTable()
{
    static const std::vector<std::pair<std::string, KeyCode>> table = [] {
        std::vector<std::pair<std::string, KeyCode>> pairs;
        // 90 named keys, minus the ten bare digits, plus BACKSPACE gives 81 entries.
        pairs.reserve(81);
        for (const NamedKey& key : kNamedKeys) {
            // WholeNumber takes a bare "5" as raw code 5 before any name lookup, so digit names
            // could never match; the file spells them KEY_n instead.
            if (!IsDigitKey(key.code))
                pairs.emplace_back(key.name, key.code);
        }
        // This is a second spelling of code 0x0E, whose display name stays BACK.
        pairs.emplace_back("BACKSPACE", 0x0E);
        // The lower_bound in ParseKeyName needs ascending names; all names are distinct, so the
        // code half never decides the order.
        std::sort(pairs.begin(), pairs.end());
        return pairs;
    }();
    return table;
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

char AsciiUpper(char c)
{
    // Bytes outside a..z, including those above 0x7F, pass unchanged; NormalizeKeyToken then drops
    // those that are not ASCII letters or digits.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whole-text conversion with strtol's rules for `base`; false when no digit
// was read, the value overflows or characters are left over.
bool WholeNumber(const std::string& text, long& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 takes decimal, 0x hex and leading-0 octal: "57", "0x39" and "071" all give 57.
    const long converted = CLocaleStrtol(begin, &end, 0);
    // errno is cleared just before, so ERANGE comes from this conversion; text with no digits,
    // such as "SPACE", leaves end at begin.
    if (end == begin || errno == ERANGE)
        return false;
    // Trailing characters, as in "57x", send the text on to the name lookup.
    if (static_cast<std::size_t>(end - begin) != text.size())
        return false;
    value = converted;
    return true;
}

struct Alias {
    const char* from;
    const char* to;
};
// These are applied in one pass after normalizing; no target is itself a source, so the order of
// entries does not matter.
constexpr Alias kAliases[] = {
    {"NO_KEYBIND_SET", "NONE"},
    {"PRESSAKEY", "PRESS_A_KEY"},
    {"LALT", "LMENU"},
    {"LEFTALT", "LMENU"},
    {"CAPSLOCK", "CAPITAL"},
    {"ENTER", "RETURN"},
};

struct FixedToken {
    const char* token;
    KeyCode code;
};
// These are checked before the parse table; KEY_1..KEY_9 give codes 2..10 and KEY_0 gives 11, the
// spellings IniKeyName writes.
constexpr FixedToken kFixedTokens[] = {
    {"NONE", kNoKey},         {"PRESS_A_KEY", kPressAKey}, {"MOUSE_LEFT", kMouseLeft},
    {"MOUSE_RIGHT", kMouseRight}, {"MOUSE_X1", kMouseX1},  {"MOUSE_X2", kMouseX2},
    {"KEY_1", 2}, {"KEY_2", 3}, {"KEY_3", 4}, {"KEY_4", 5}, {"KEY_5", 6},
    {"KEY_6", 7}, {"KEY_7", 8}, {"KEY_8", 9}, {"KEY_9", 10}, {"KEY_0", 11},
};

} // namespace

const char* DisplayKeyName(KeyCode code)
{
    switch (code) {
    case kNoKey: return "*No Keybind Set*";
    case kPressAKey: return "PRESS A KEY";
    case kMouseLeft:
    case kMouseLeftByte: return "MOUSE LEFT";
    case kMouseRight:
    case kMouseRightByte: return "MOUSE RIGHT";
    case kMouseX1: return "MOUSE X1";
    case kMouseX2: return "MOUSE X2";
    default: break;
    }
    // The bound keeps the index inside the table; zero, negative and larger codes end as
    // "unsupported".
    if (code > 0 && code < 256) {
        const char* name = KeyboardNames()[static_cast<std::size_t>(code)];
        if (name != nullptr)
            return name;
    }
    return kUnsupported;
}

bool HasKeyboardName(KeyCode code)
{
    return code > 0 && code < 256 && KeyboardNames()[static_cast<std::size_t>(code)] != nullptr;
}

std::string IniKeyName(KeyCode code)
{
    if (code == kNoKey)
        return "NONE";
    if (code == kPressAKey)
        return "PRESS_A_KEY";
    // Code 2 gives '0' + 1, so "KEY_1"; code 10 gives "KEY_9".
    if (code >= 2 && code <= 10)
        return std::string("KEY_") + static_cast<char>('0' + (code - 1));
    if (code == 11)
        return "KEY_0";
    const char* display = DisplayKeyName(code);
    // A named code becomes a token through NormalizeKeyToken, so "MOUSE RIGHT" is written as
    // MOUSE_RIGHT, a fixed token.
    if (display != kUnsupported) {
        std::string token = NormalizeKeyToken(display);
        return token == "NO_KEYBIND_SET" ? std::string("NONE") : token;
    }
    // A code without a name, such as 199, is written in decimal, and WholeNumber reads it back
    // unchanged.
    return std::to_string(code);
}

std::string TrimSpace(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin]))
        ++begin;
    while (end > begin && IsSpace(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

std::string StripInlineComment(std::string_view text)
{
    // Everything from the first ';' or '#' on is cut, so "SPACE ; jump" yields "SPACE".
    const std::size_t mark = text.find_first_of(";#");
    if (mark != std::string_view::npos)
        text = text.substr(0, mark);
    return TrimSpace(text);
}

std::string NormalizeKeyToken(std::string_view text)
{
    std::string trimmed = TrimSpace(text);
    std::string_view inner = trimmed;
    // Only one matching pair of outer quotes is removed; a lone quote is kept and then dropped as
    // punctuation.
    if (inner.size() >= 2 && inner.front() == inner.back() &&
        (inner.front() == '"' || inner.front() == '\'')) {
        inner = inner.substr(1, inner.size() - 2);
    }
    std::string result;
    result.reserve(inner.size());
    for (char raw : inner) {
        const char c = AsciiUpper(raw);
        if (IsAsciiLetter(c) || IsAsciiDigit(c)) {
            result.push_back(c);
        } else if (c == ' ' || c == '\t' || c == '-' || c == '_') {
            // Runs of separators collapse into one '_', and none is kept at the start; other
            // characters vanish, so "*No Keybind Set*" becomes NO_KEYBIND_SET.
            if (!result.empty() && result.back() != '_')
                result.push_back('_');
        }
    }
    // "F1 -" leaves "F1_" here, which becomes F1.
    while (!result.empty() && result.back() == '_')
        result.pop_back();
    return result;
}

bool ParseKeyName(std::string_view text, KeyCode& code)
{
    const std::string value = StripInlineComment(text);
    if (value.empty())
        return false;

    long number = 0;
    // Numbers come first and are not range-checked: "-1" or "300" is taken as that code.
    if (WholeNumber(value, number)) {
        code = static_cast<KeyCode>(number);
        return true;
    }

    std::string token = NormalizeKeyToken(value);
    for (const Alias& alias : kAliases) {
        if (token == alias.from)
            token = alias.to;
    }
    for (const FixedToken& fixed : kFixedTokens) {
        if (token == fixed.token) {
            code = fixed.code;
            return true;
        }
    }
    const auto& table = ParseTable();
    // The search compares names alone; the comparator ignores the code half of each pair.
    const auto found = std::lower_bound(table.begin(), table.end(), token,
                                        [](const std::pair<std::string, KeyCode>& entry,
                                           const std::string& key) { return entry.first < key; });
    if (found != table.end() && found->first == token) {
        code = found->second;
        return true;
    }
    // When nothing matched, `code` keeps its earlier value.
    return false;
}

KeyCode VirtualKeyToKeyCode(std::uint32_t virtualKey)
{
    // Letters: the scan code of the letter's name.
    if (virtualKey >= 'A' && virtualKey <= 'Z') {
        // The letter's one-character name gives its code: 'Q' (0x51) finds "Q" at 0x10.
        for (const NamedKey& key : kNamedKeys) {
            if (key.name[0] == static_cast<char>(virtualKey) && key.name[1] == '\0')
                return key.code;
        }
        return 0;
    }
    if (virtualKey >= '1' && virtualKey <= '9')
        return static_cast<KeyCode>(virtualKey - '1' + 2);
    // 0x70 gives 59, F1's code, and 0x79 gives 68, F10's.
    if (virtualKey >= 0x70 && virtualKey <= 0x79)   // F1..F10
        return static_cast<KeyCode>(virtualKey - 0x70 + 59);
    if (virtualKey >= 0x7C && virtualKey <= 0x7E)   // F13..F15
        return static_cast<KeyCode>(virtualKey - 0x7C + 100);

    switch (virtualKey) {
    case 0x01: return kMouseLeftByte;
    case 0x02: return kMouseRightByte;
    case 0x05: return kMouseX1;
    case 0x06: return kMouseX2;
    case 0x08: return 14;    // Backspace
    case 0x09: return 15;    // Tab
    case 0x0D: return 28;    // Enter
    case 0x10: return 42;    // Shift
    case 0x11: return 29;    // Control
    // Codes such as 197 here and the arrow keys' have no table name, so they show as "unsupported"
    // and are saved as numbers; Home, for example, is saved as "199".
    case 0x13: return 197;   // Pause
    case 0x1B: return 1;     // Escape
    case 0x20: return 57;    // Space
    case 0x23: return 207;   // End
    case 0x24: return 199;   // Home
    case 0x25: return 203;   // Left
    case 0x26: return 200;   // Up
    case 0x27: return 205;   // Right
    case 0x28: return 208;   // Down
    case 0x2D: return 210;   // Insert
    case 0x2E: return 211;   // Delete
    case 0x30: return 11;    // '0'
    case 0x60: return 82;    // numpad 0
    case 0x61: return 79;
    case 0x62: return 80;
    case 0x63: return 81;
    case 0x64: return 75;
    case 0x65: return 76;
    case 0x66: return 77;
    case 0x67: return 71;
    case 0x68: return 72;
    case 0x69: return 73;    // numpad 9
    case 0x6A: return 55;    // multiply
    case 0x6B: return 78;    // add
    case 0x6D: return 74;    // subtract
    case 0x6E: return 83;    // decimal
    case 0x6F: return 181;   // divide
    case 0x7A: return 87;    // F11
    case 0x7B: return 88;    // F12
    case 0xBA: return 39;    // ';'
    case 0xBB: return 13;    // '='
    case 0xBC: return 51;    // ','
    case 0xBE: return 52;    // '.'
    case 0xBF: return 53;    // '/'
    case 0xC0: return 41;    // '`'
    case 0xDB: return 26;    // '['
    case 0xDC: return 43;    // '\'
    case 0xDD: return 27;    // ']'
    default: return 0;
    }
}

// Only the cases and ranges below map back; numpad keys, modifiers and every other code return
// false and leave virtualKey untouched.
bool KeyCodeToVirtualKey(KeyCode code, std::uint32_t& virtualKey)
{
    std::uint32_t vk = 0;
    switch (code) {
    case kMouseLeft: vk = 0x01; break;
    case kMouseRight: vk = 0x02; break;
    case kMouseX1: vk = 0x05; break;
    case kMouseX2: vk = 0x06; break;
    case 1: vk = 0x1B; break;
    case 11: vk = 0x30; break;
    case 14: vk = 0x08; break;
    case 15: vk = 0x09; break;
    case 28: vk = 0x0D; break;
    case 57: vk = 0x20; break;
    case 87: vk = 0x7A; break;
    case 88: vk = 0x7B; break;
    default:
        // Codes 2..10 give '1'..'9' (0x31..0x39).
        if (code >= 2 && code <= 10) {
            vk = static_cast<std::uint32_t>('1' + (code - 2));
        } else if (code >= 59 && code <= 68) {
            vk = static_cast<std::uint32_t>(0x70 + (code - 59));
        } else if (code >= 100 && code <= 102) {
            vk = static_cast<std::uint32_t>(0x7C + (code - 100));
        } else if ((code >= 16 && code <= 25) || (code >= 30 && code <= 38) ||
                   (code >= 44 && code <= 50)) {
            // The letter rows: the virtual key is the letter itself.
            vk = static_cast<std::uint32_t>(static_cast<unsigned char>(KeyboardNames()[code][0]));
        }
        break;
    }
    if (vk == 0)
        return false;
    virtualKey = vk;
    return true;
}
