// GetPrivateProfileStringW and GetPrivateProfileIntW: reading INI files the
// way Windows does.
//
// The rules, as applied here:
//
// Finding the file
// - A file name without any '\' or '/' is looked up in the Windows directory
//   (SetWindowsDirectory; none by default, and then it is not found). Any
//   other name is used as it is, with '\' read as '/'.
// - A file that cannot be opened, or is not a regular file (a directory in
//   its place), counts as missing. Only its first 64 MiB are read.
//
// Decoding
// - Starting with FF FE: UTF-16 little-endian after those two bytes (an odd
//   last byte is dropped). Starting with FE FF: UTF-16 big-endian.
// - Starting with EF BB BF: UTF-8 after those three bytes (malformed bytes
//   become U+FFFD).
// - Otherwise every byte is one 8-bit character (U+0000 to U+00FF); NUL
//   bytes are characters like any other.
//
// Lines
// - Lines end at "\r\n", "\n" or "\r". Blanks (space, tab, vertical tab,
//   form feed) are trimmed from both ends of every line.
// - An empty line is skipped; a line starting with ';' is a comment.
// - A line starting with '[' opens a section; its name is the text up to
//   the first ']' (the rest of the line when there is none), trimmed of
//   blanks. Text after the ']' is ignored.
// - Any other line inside a section is an entry: the key is the text before
//   the first '=', the value the text after it, both trimmed of blanks. A
//   line without '=' is a key with an empty value. Lines before the first
//   section belong to no section and are never found.
//
// Looking up
// - Section names and keys are compared without regard to case (ASCII and
//   Latin-1 letters).
// - Only the first section of a given name is searched, and in it the
//   first entry with the key wins.
// - A value enclosed in one pair of matching quotes (both ' or both ") is
//   returned without them.
//
// GetPrivateProfileStringW
// - The value, or when the file, section or key is missing the default
//   text (NULL counts as "") with its trailing blanks removed, is copied
//   truncated to size-1 characters and always terminated; the result is the
//   number of characters copied, not counting the terminator. A null buffer
//   or a size of 0 gives 0.
// - A NULL section name lists every section name, a NULL key every key of
//   the section: each terminated, the list ending with one more
//   terminator. A list that does not fit is cut, ended with two
//   terminators, and the result is size-2.
// - The last error is ERROR_FILE_NOT_FOUND when the default was used and
//   ERROR_SUCCESS when the value was found.
//
// GetPrivateProfileIntW
// - A missing key (or NULL section or key) or an empty value gives the
//   default. Otherwise the value is converted like RtlUnicodeStringToInteger
//   with base 0: leading characters up to the blank skipped, an optional
//   '+' or '-', a "0x"/"0X" (hexadecimal), "0o" (octal) or "0b" (binary)
//   prefix or else decimal, stopping at the first character that is no
//   digit of the base, wrapping at 32 bits. So "yes" gives 0, " 42" gives
//   42, "0x10" gives 16, "010" gives 10 and "-1" gives 0xFFFFFFFF.
//
// Deviation: Windows reads an INI file through the registry mapping of
// win.ini-style files when one is configured; the test bed has none.
// Steering: a test may answer every query that names a section and a key
// through a callback (AnswerProfileQueries) instead of a file; the answer
// then goes through the same trimming, unquoting, conversion and copying as
// a value found in a file.

#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>

namespace {

using standin::internal::FoldCase;
using Text = std::u16string_view;

constexpr std::size_t kReadLimit = std::size_t(64) << 20;

struct ProfileState {
    std::mutex lock;
    std::string windowsDirectory;
    // Shared so a query can run it outside the lock while Reset replaces it.
    std::shared_ptr<const standin::ProfileAnswerer> answerer;
};

ProfileState& State()
{
    // Never destroyed (see standin_internal.h).
    static ProfileState& state = *new ProfileState;
    return state;
}

bool IsBlank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\v' || c == u'\f';
}

Text Trim(Text text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool SameName(Text a, Text b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    return true;
}

// ---- Reading the file ----------------------------------------------------

bool ResolvePath(LPCWSTR fileName, std::string* path)
{
    if (fileName == nullptr || fileName[0] == 0)
        return false;
    std::u16string name(fileName);
    const bool hasSeparator = name.find_first_of(u"\\/") != std::u16string::npos;
    std::replace(name.begin(), name.end(), u'\\', u'/');
    if (hasSeparator) {
        *path = standin::Narrow(name);
        return true;
    }
    const std::string directory = standin::WindowsDirectory();
    if (directory.empty())
        return false;
    *path = directory + "/" + standin::Narrow(name);
    return true;
}

bool ReadBytes(const std::string& path, std::string* bytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return false;
    }
    char chunk[65536];
    bool ok = true;
    while (bytes->size() < kReadLimit) {
        const std::size_t want = std::min(sizeof chunk, kReadLimit - bytes->size());
        const ssize_t got = read(fd, chunk, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        bytes->append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return ok;
}

std::u16string Decode(const std::string& bytes)
{
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const std::size_t n = bytes.size();
    std::u16string text;
    if (n >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF))) {
        const bool little = byte(0) == 0xFF;
        text.reserve(n / 2);
        for (std::size_t i = 2; i + 1 < n; i += 2)
            text.push_back(little ? char16_t(byte(i) | byte(i + 1) << 8)
                                  : char16_t(byte(i) << 8 | byte(i + 1)));
        return text;
    }
    if (n >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF)
        return standin::Widen(bytes.substr(3));
    text.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        text[i] = byte(i);
    return text;
}

bool LoadProfile(LPCWSTR fileName, std::u16string* text)
{
    std::string path;
    std::string bytes;
    if (!ResolvePath(fileName, &path) || !ReadBytes(path, &bytes))
        return false;
    *text = Decode(bytes);
    return true;
}

// ---- Parsing -------------------------------------------------------------

struct Entry {
    Text key;
    Text value;
};

struct Section {
    Text name;
    std::vector<Entry> entries;
};

std::vector<Section> Parse(Text text)
{
    std::vector<Section> sections;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t lineEnd = at;
        while (lineEnd < text.size() && text[lineEnd] != u'\r' && text[lineEnd] != u'\n')
            ++lineEnd;
        const Text line = Trim(text.substr(at, lineEnd - at));
        at = lineEnd;
        if (at < text.size())
            at += text[at] == u'\r' && at + 1 < text.size() && text[at + 1] == u'\n' ? 2 : 1;

        if (line.empty() || line.front() == u';')
            continue;
        if (line.front() == u'[') {
            const Text inside = line.substr(1);
            sections.push_back({Trim(inside.substr(0, inside.find(u']'))), {}});
            continue;
        }
        if (sections.empty())
            continue;
        const std::size_t equals = line.find(u'=');
        if (equals == Text::npos)
            sections.back().entries.push_back({line, Text()});
        else
            sections.back().entries.push_back(
                {Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))});
    }
    return sections;
}

const Section* FindSection(const std::vector<Section>& sections, Text name)
{
    for (const Section& section : sections)
        if (SameName(section.name, name))
            return &section;
    return nullptr;
}

const Entry* FindEntry(const Section& section, Text key)
{
    for (const Entry& entry : section.entries)
        if (SameName(entry.key, key))
            return &entry;
    return nullptr;
}

Text Unquoted(Text value)
{
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

// ---- Copying out ---------------------------------------------------------

DWORD CopyString(Text text, LPWSTR buffer, DWORD size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    const std::size_t count = std::min<std::size_t>(text.size(), size - 1);
    std::copy_n(text.begin(), count, buffer);
    buffer[count] = 0;
    return static_cast<DWORD>(count);
}

DWORD CopyList(const std::vector<Text>& items, LPWSTR buffer, DWORD size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    if (size == 1) {
        buffer[0] = 0;
        return 0;
    }
    std::u16string joined;
    for (Text item : items) {
        joined.append(item);
        joined.push_back(0);
    }
    if (joined.size() + 1 <= size) {
        std::copy(joined.begin(), joined.end(), buffer);
        buffer[joined.size()] = 0;
        if (joined.empty() && size > 1)
            buffer[1] = 0;
        return static_cast<DWORD>(joined.size());
    }
    std::copy_n(joined.begin(), size - 2, buffer);
    buffer[size - 2] = 0;
    buffer[size - 1] = 0;
    return size - 2;
}

DWORD CopyDefault(LPCWSTR defaultText, LPWSTR buffer, DWORD size)
{
    Text text = defaultText != nullptr ? Text(defaultText) : Text();
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    const DWORD copied = CopyString(text, buffer, size);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return copied;
}

std::shared_ptr<const standin::ProfileAnswerer> CurrentAnswerer()
{
    ProfileState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.answerer;
}

// The answerer's value for a section and key, trimmed and unquoted as a
// value read from a file is; false when it has no such key.
bool AnsweredValue(const standin::ProfileAnswerer& answerer, const standin::ProfileQuery& query,
                   std::u16string* value)
{
    const std::optional<std::u16string> answer = answerer(query);
    if (!answer)
        return false;
    *value = std::u16string(Unquoted(Trim(*answer)));
    return true;
}

} // namespace

DWORD WINAPI GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR defaultText,
                                      LPWSTR returnedString, DWORD size, LPCWSTR fileName)
{
    if (appName != nullptr && keyName != nullptr) {
        if (const auto answerer = CurrentAnswerer()) {
            standin::ProfileQuery query;
            query.section = appName;
            query.key = keyName;
            query.defaultText = defaultText != nullptr ? defaultText : u"";
            std::u16string value;
            if (!AnsweredValue(*answerer, query, &value))
                return CopyDefault(defaultText, returnedString, size);
            SetLastError(ERROR_SUCCESS);
            return CopyString(value, returnedString, size);
        }
    }
    std::u16string content;
    if (!LoadProfile(fileName, &content)) {
        if (appName != nullptr)
            return CopyDefault(defaultText, returnedString, size);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return CopyList({}, returnedString, size);
    }
    const std::vector<Section> sections = Parse(content);

    if (appName == nullptr) {
        std::vector<Text> names;
        for (const Section& section : sections)
            names.push_back(section.name);
        SetLastError(ERROR_SUCCESS);
        return CopyList(names, returnedString, size);
    }
    const Section* section = FindSection(sections, appName);
    if (section == nullptr)
        return CopyDefault(defaultText, returnedString, size);
    if (keyName == nullptr) {
        std::vector<Text> keys;
        for (const Entry& entry : section->entries)
            keys.push_back(entry.key);
        SetLastError(ERROR_SUCCESS);
        return CopyList(keys, returnedString, size);
    }
    const Entry* entry = FindEntry(*section, keyName);
    if (entry == nullptr)
        return CopyDefault(defaultText, returnedString, size);
    SetLastError(ERROR_SUCCESS);
    return CopyString(Unquoted(entry->value), returnedString, size);
}

UINT WINAPI GetPrivateProfileIntW(LPCWSTR appName, LPCWSTR keyName, INT defaultValue,
                                  LPCWSTR fileName)
{
    if (appName == nullptr || keyName == nullptr)
        return static_cast<UINT>(defaultValue);
    if (const auto answerer = CurrentAnswerer()) {
        standin::ProfileQuery query;
        query.section = appName;
        query.key = keyName;
        query.integer = true;
        query.defaultValue = defaultValue;
        std::u16string value;
        if (!AnsweredValue(*answerer, query, &value) || value.empty())
            return static_cast<UINT>(defaultValue);
        return standin::internal::ProfileTextToInteger(value);
    }
    std::u16string content;
    if (!LoadProfile(fileName, &content))
        return static_cast<UINT>(defaultValue);
    const std::vector<Section> sections = Parse(content);
    const Section* section = FindSection(sections, appName);
    const Entry* entry = section != nullptr ? FindEntry(*section, keyName) : nullptr;
    if (entry == nullptr)
        return static_cast<UINT>(defaultValue);
    const Text value = Unquoted(entry->value);
    if (value.empty())
        return static_cast<UINT>(defaultValue);
    return standin::internal::ProfileTextToInteger(std::u16string(value));
}

namespace standin {

void SetWindowsDirectory(const std::string& path)
{
    ProfileState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.windowsDirectory = path;
}

std::string WindowsDirectory()
{
    ProfileState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.windowsDirectory;
}

void AnswerProfileQueries(ProfileAnswerer answerer)
{
    ProfileState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (answerer)
        state.answerer = std::make_shared<const ProfileAnswerer>(std::move(answerer));
    else
        state.answerer.reset();
}

void internal::ResetProfiles()
{
    SetWindowsDirectory(std::string());
    AnswerProfileQueries(nullptr);
}

} // namespace standin
