#include "bindery/bindings_file.h"
#include "bindery/c_locale_number.h"

#include "bindery/bindings.h"
#include "bindery/key_names.h"
#include "bindery/module_handle.h"
#include "winapi/winapi.h"

#ifdef _WIN32
#include <io.h>
#endif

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

// strtol with base 10 over the whole key: leading (C locale) white space and a sign
// are taken, the first non-digit ends the number.
bool ParseActionIndex(const std::string& key, long& index)
{
    const char* begin = key.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = CLocaleStrtol(begin, &end, 10);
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

void WriteIniReference(std::string& out)
{
    AddLine(out, kLine30);
    AddLine(out, "# Action indices (INI left side)");
    AddLine(out, kLine30);
    AddLine(out, "# Movement page");
    for (const std::int32_t index : kMovementOrder)
        AddLine(out, ActionReferenceLine(index));
    AddLine(out, "#");
    AddLine(out, "# Action page");
    for (const std::int32_t index : kActionOrder)
        AddLine(out, ActionReferenceLine(index));
    AddLine(out, "#");
    AddLine(out, kLine35);
    AddLine(out, "# Mappable key/button IDs (right side)");
    AddLine(out, kLine35);
    AddLine(out, "# Special");
    AddLine(out, "# NONE = 0");
    AddLine(out, "# PRESS_A_KEY = -1");
    AddLine(out, "#");
    AddLine(out, "# Mouse (negative codes)");
    AddLine(out, "# MOUSE_LEFT  = -34");
    AddLine(out, "# MOUSE_RIGHT = -32");
    AddLine(out, "# MOUSE_X1    = -28  (Mouse Button 4)");
    AddLine(out, "# MOUSE_X2    = -29  (Mouse Button 5)");
    AddLine(out, "#");
    AddLine(out, "# Keyboard (DirectInput-style scan codes; shown as hex -> decimal)");
    for (KeyCode code = 1; code < 256; ++code) {
        if (HasKeyboardName(code))
            AddLine(out, KeyReferenceLine(code));
    }
    AddLine(out, "#");
}

namespace {

// The whole file for the bindings in `written` (read from the game's table
// by the caller).
std::string FileText(const std::array<KeyCode, kManagedActionCount>& written)
{
    std::string text;
    AddLine(text, "# CORVELLE extra keybinds (custom pages)");
    AddLine(text, "# format: index=KEY_NAME   (numbers still accepted too)");
    AddLine(text, "# example: 29=MOUSE_X1");
    AddLine(text, "# example: 29=-28");
    AddLine(text, "");
    WriteIniReference(text);
    AddLine(text, kLine30);
    AddLine(text, "# Current saved bindings");
    AddLine(text, kLine30);
    for (std::size_t k = 0; k < managedActions.size(); ++k) {
        const std::int32_t action = managedActions[k];
        AddLine(text, std::to_string(action) + "=" + IniKeyName(written[k]) + " ; " + ActionName(action));
    }
    return text;
}

// Writes `text` as the whole content of a new file at `path` and makes sure
// it is on the disk before the file is closed. False on any failure; the
// file may then hold part of the text.
bool WriteFileThrough(const std::string& path, const std::string& text)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = ok && std::fflush(out) == 0;
    ok = ok && _commit(fileno(out)) == 0;
    return std::fclose(out) == 0 && ok;
}

} // namespace

std::string BindingsTempPath(const std::string& bindingsPath)
{
    return bindingsPath + ".tmp";
}

bool SaveBindings()
{
    const std::string& path = BindingsPath();
    if (path.empty())
        return false;

    // The bindings are what the game's table holds now.
    std::array<KeyCode, kManagedActionCount> written{};
    for (std::size_t k = 0; k < managedActions.size(); ++k)
        written[k] = ReadHostBinding(managedActions[k]);
    const std::string text = FileText(written);
    const std::string temp = BindingsTempPath(path);

    // The old file stays whole until the new one is complete on the disk and
    // takes its place in one step: a save cut short by a full disk or a crash
    // must not leave the player with a file that lost the bindings (it would
    // still exist, so nothing would recreate it). A temporary file left over
    // from such a crash is simply written over.
    if (!WriteFileThrough(temp, text) ||
        !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temp.c_str());
        return false;
    }

    // The model takes the bindings only once the file holds them, so a
    // failed save leaves it as it was.
    for (std::size_t k = 0; k < managedActions.size(); ++k) {
        const auto slot = static_cast<std::size_t>(managedActions[k]);
        customCode[slot] = written[k];
        hasCustom[slot] = true;
    }
    return true;
}
