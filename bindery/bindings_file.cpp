#include "bindery/bindings_file.h"

#include "bindery/bindings.h"
#include "bindery/key_names.h"
#include "bindery/module_handle.h"
#include "winapi/winapi.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>

HMODULE binderyModule = nullptr;

namespace {

std::string bindingsPath;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The file is CR LF text on every system; it is written and read in binary
// mode so the bytes do not depend on the C runtime's text-mode rules.
void AddLine(std::string& text, std::string_view line)
{
    text.append(line);
    text.append("\r\n");
}

const char* const kLine30 = "# ------------------------------";
const char* const kLine35 = "# -----------------------------------";

constexpr std::int32_t kMovementOrder[] = {17, 18, 19, 20, 21, 22, 2, 12, 29, 45, 46, 28, 1, 11};
constexpr std::int32_t kActionOrder[] = {7, 3, 9, 53, 0, 39, 40, 41, 42, 24, 4, 5, 14, 25, 26, 31, 32, 38, 48};

std::string ActionReferenceLine(std::int32_t index)
{
    std::string number = std::to_string(index);
    if (number.size() < 2)
        number.append(2 - number.size(), ' ');
    const ActionInfo* action = FindAction(index);
    return "# " + number + " = " + (action != nullptr ? action->headerLabel : "");
}

const char* KeyAnnotation(KeyCode code)
{
    switch (code) {
    case 0x0E: return "(Backspace)";
    case 0x1C: return "(Enter)";
    case 0x37: return "(numpad *)";
    case 0x38: return "(Left Alt)";
    case 0x3A: return "(Caps Lock)";
    case 0x4A: return "(numpad -)";
    case 0x4E: return "(numpad +)";
    case 0x53: return "(numpad .)";
    default: return nullptr;
    }
}

std::string KeyReferenceLine(KeyCode code)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string line = "# 0x";
    line += kHex[(code >> 4) & 0xF];
    line += kHex[code & 0xF];
    line += "->";
    std::string number = std::to_string(code);
    if (number.size() < 3)
        number.append(3 - number.size(), ' ');
    line += number;
    line += ' ';
    line += IniKeyName(code);
    if (const char* note = KeyAnnotation(code)) {
        line += ' ';
        line += note;
    }
    return line;
}

// strtol with base 10 over the whole key: leading white space and a sign
// are taken, the first non-digit ends the number.
bool ParseActionIndex(const std::string& key, long& index)
{
    const char* begin = key.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return false;
    index = value;
    return true;
}

void LoadLine(std::string_view raw)
{
    const std::string line = TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos)
        return;
    const std::string key = TrimSpace(std::string_view(line).substr(0, equals));
    const std::string value = StripInlineComment(TrimSpace(std::string_view(line).substr(equals + 1)));

    long index = 0;
    if (!ParseActionIndex(key, index))
        return;
    if (static_cast<unsigned long>(index) >= kActionSlots || !IsManagedAction(static_cast<std::int32_t>(index)))
        return;
    KeyCode code = 0;
    if (!ParseKeyName(value, code))
        return;
    customCode[static_cast<std::size_t>(index)] = code;
    hasCustom[static_cast<std::size_t>(index)] = true;
}

} // namespace

const std::string& BindingsPath()
{
    if (!bindingsPath.empty())
        return bindingsPath;

    HMODULE module = binderyModule != nullptr ? binderyModule : GetModuleHandleA(nullptr);
    char fileName[260] = {};
    const DWORD length = GetModuleFileNameA(module, fileName, sizeof fileName);
    // No name, or one cut short by the buffer: the file beside it cannot be
    // named, so there is no path (loading and saving then do nothing).
    if (length == 0 || length >= sizeof fileName)
        return bindingsPath;

    const std::string_view full(fileName, length);
    const std::size_t separator = full.find_last_of("\\/");
    const std::string_view directory =
        separator == std::string_view::npos ? std::string_view() : full.substr(0, separator + 1);
    std::string_view name = separator == std::string_view::npos ? full : full.substr(separator + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos)
        name = name.substr(0, dot);

    bindingsPath.assign(directory);
    bindingsPath.append(name);
    bindingsPath.append(".ini");
    return bindingsPath;
}

void ResetBindingsPath()
{
    bindingsPath.clear();
}

void LoadBindings()
{
    const std::string& path = BindingsPath();
    if (path.empty())
        return;
    File in(std::fopen(path.c_str(), "rb"));
    if (!in)
        return;
    try {
        std::string line;
        char chunk[16384];
        for (;;) {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, in.get());
            std::size_t start = 0;
            for (std::size_t i = 0; i < got; ++i) {
                if (chunk[i] == '\n') {
                    line.append(chunk + start, i - start);
                    LoadLine(line);
                    line.clear();
                    start = i + 1;
                }
            }
            line.append(chunk + start, got - start);
            if (got < sizeof chunk) {
                // End of file (the last line may lack its line feed) or a
                // read error, which ends the read like the end would.
                if (!std::ferror(in.get()) && !line.empty())
                    LoadLine(line);
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        // A line too long to hold ends the read; earlier lines count.
    }
}

static std::string IniReferenceText()
{
    std::string text;
    AddLine(text, kLine30);
    AddLine(text, "# Action indices (INI left side)");
    AddLine(text, kLine30);
    AddLine(text, "# Movement page");
    for (const std::int32_t index : kMovementOrder)
        AddLine(text, ActionReferenceLine(index));
    AddLine(text, "#");
    AddLine(text, "# Action page");
    for (const std::int32_t index : kActionOrder)
        AddLine(text, ActionReferenceLine(index));
    AddLine(text, "#");
    AddLine(text, kLine35);
    AddLine(text, "# Mappable key/button IDs (right side)");
    AddLine(text, kLine35);
    AddLine(text, "# Special");
    AddLine(text, "# NONE = 0");
    AddLine(text, "# PRESS_A_KEY = -1");
    AddLine(text, "#");
    AddLine(text, "# Mouse (negative codes)");
    AddLine(text, "# MOUSE_LEFT  = -34");
    AddLine(text, "# MOUSE_RIGHT = -32");
    AddLine(text, "# MOUSE_X1    = -28  (Mouse Button 4)");
    AddLine(text, "# MOUSE_X2    = -29  (Mouse Button 5)");
    AddLine(text, "#");
    AddLine(text, "# Keyboard (DirectInput-style scan codes; shown as hex -> decimal)");
    for (KeyCode code = 1; code < 256; ++code) {
        if (HasKeyboardName(code))
            AddLine(text, KeyReferenceLine(code));
    }
    AddLine(text, "#");
    return text;
}

bool WriteIniReference(std::FILE* out)
{
    const std::string text = IniReferenceText();
    return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

bool SaveBindings()
{
    const std::string& path = BindingsPath();
    if (path.empty())
        return false;
    File out(std::fopen(path.c_str(), "wb"));
    if (!out)
        return false;

    std::string head;
    AddLine(head, "# CORVELLE extra keybinds (custom pages)");
    AddLine(head, "# format: index=KEY_NAME   (numbers still accepted too)");
    AddLine(head, "# example: 29=MOUSE_X1");
    AddLine(head, "# example: 29=-28");
    AddLine(head, "");
    bool ok = std::fwrite(head.data(), 1, head.size(), out.get()) == head.size() && WriteIniReference(out.get());

    // The bindings are what the game's table holds now; the model takes
    // them only once the whole file is written, so a failed save leaves it
    // as it was.
    std::array<KeyCode, kManagedActionCount> written{};
    std::string bindings;
    AddLine(bindings, kLine30);
    AddLine(bindings, "# Current saved bindings");
    AddLine(bindings, kLine30);
    for (std::size_t k = 0; k < managedActions.size(); ++k) {
        const std::int32_t action = managedActions[k];
        written[k] = ReadHostBinding(action);
        AddLine(bindings, std::to_string(action) + "=" + IniKeyName(written[k]) + " ; " + ActionName(action));
    }
    ok = ok && std::fwrite(bindings.data(), 1, bindings.size(), out.get()) == bindings.size();
    ok = std::fclose(out.release()) == 0 && ok;
    if (!ok)
        return false;
    for (std::size_t k = 0; k < managedActions.size(); ++k) {
        const auto slot = static_cast<std::size_t>(managedActions[k]);
        customCode[slot] = written[k];
        hasCustom[slot] = true;
    }
    return true;
}
