// Any content of the bindings file, read by LoadBindings as at the worker's
// start. The input is the file's whole content. What must hold:
// - only managed actions get a saved code, and each managed action ends up
//   with the code of its last line that reads (index and value), as a plain
//   reading of the whole text line by line finds it: the reader's own
//   chunked reading must neither lose, split nor join lines; an action
//   saved before keeps its flag, and nothing else of the model changes;
// - every code it keeps can be saved: its token reads back as the same byte;
// - the file keeps its bytes and nothing is written beside it;
// - no byte of the game's image changes: the image's address range is
//   mapped read-only here, so a write anywhere in it faults at the writer;
// - every heap block the reader takes is given back.
// The model is reset before each input; the path is computed once, as the
// module keeps it.
#include "bindery/bindings.h"
#include "bindery/bindings_file.h"
#include "bindery/key_names.h"
#include "bindery/module_handle.h"
#include "host/bindery.h"
#include "testbed/game/image_layout_table.h"
#include "testbed/win/standin_control.h"
#include "tests/fuzz/support/fuzz_support.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace layout = standin_game::layout;

constexpr KeyCode kUntouched = 0x5A5A5A5A;

// The actions the file may bind, written out here rather than taken from
// the module, so a wrong list there shows.
constexpr std::array<long, 33> kManaged = {0,  1,  2,  3,  4,  5,  7,  9,  11, 12, 14, 17, 18, 19, 20, 21, 22,
                                           24, 25, 26, 28, 29, 31, 32, 38, 39, 40, 41, 42, 45, 46, 48, 53};

bool Managed(long index)
{
    for (const long managed : kManaged) {
        if (managed == index)
            return true;
    }
    return false;
}

struct Binding {
    bool marked = false;
    KeyCode code = kUntouched;
};
using Bindings = std::array<Binding, kActionSlots>;

// The C locale's white space: space, tab, line feed, vertical tab, form
// feed, carriage return.
bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

// One line of the file as the format reads it: "index = value", the index
// a decimal number (the rest of the key ignored), the value a key name with
// an optional trailing comment.
void ReadLine(std::string_view raw, Bindings& expected)
{
    const std::string_view line = Trimmed(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';')
        return;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return;
    // strtol needs a terminated text; the key's own NUL bytes end it early,
    // as they would any C reading of it.
    const std::string key(Trimmed(line.substr(0, equals)));
    char* end = nullptr;
    errno = 0;
    const long index = std::strtol(key.c_str(), &end, 10);
    if (end == key.c_str() || errno == ERANGE || index < 0 || index >= static_cast<long>(kActionSlots) ||
        !Managed(index))
        return;
    KeyCode code = kUntouched;
    if (!ParseKeyName(line.substr(equals + 1), code))
        return;
    expected[static_cast<std::size_t>(index)] = {true, code};
}

// What the whole text binds, split at line feeds; a last line without one
// counts too.
Bindings ReadWholeText(std::string_view text)
{
    Bindings expected;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        ReadLine(text.substr(start, end - start), expected);
        start = end + 1;
    }
    return expected;
}

// The game's image range, as the game would have it mapped, but read-only:
// loading the file has no business writing any of it. Mapped once.
void MapHostImageReadOnly()
{
    void* want = reinterpret_cast<void*>(layout::kImageBase);
    void* got = mmap(want, layout::kSizeOfImage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_REQUIRE_MSG(got == want, "the game's image range is taken");
    // The table with a code in every byte 0, as the game keeps it.
    auto* table = reinterpret_cast<std::uint8_t*>(host::bindery::kBindingTable);
    for (std::uint32_t i = 0; i <= host::bindery::kHighestActionIndex; ++i)
        table[i * host::bindery::kBindingEntrySize] = static_cast<std::uint8_t>(i + 1);
    FUZZ_REQUIRE(mprotect(want, layout::kSizeOfImage, PROT_READ) == 0);
}

std::string FilePath()
{
    return fuzz::ScratchFolder() + "/Bindery.ini";
}

// The file's bytes through one plain read (the shared reader goes through
// a stream one character at a time, which costs more than the load itself).
std::vector<std::uint8_t> ReadBack(const std::string& path)
{
    std::vector<std::uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    FUZZ_REQUIRE_MSG(file != nullptr, "the file is gone after loading");
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    FUZZ_REQUIRE(!std::ferror(file));
    std::fclose(file);
    return bytes;
}

std::string Where(std::size_t index)
{
    return "action " + std::to_string(index);
}

void CheckModel(const Bindings& expected)
{
    for (std::size_t i = 0; i < kActionSlots; ++i) {
        if (!Managed(static_cast<long>(i))) {
            FUZZ_REQUIRE_MSG(!hasCustom[i] && customCode[i] == kUntouched, Where(i) + " is not managed but was loaded");
            continue;
        }
        FUZZ_REQUIRE_MSG(hasCustom[i] == expected[i].marked,
                         Where(i) + (expected[i].marked ? " has a line that reads but was not loaded"
                                                        : " was loaded without a line that reads"));
        FUZZ_REQUIRE_MSG(customCode[i] == expected[i].code, Where(i) + " holds " + std::to_string(customCode[i]) +
                                                                ", its last line that reads says " +
                                                                std::to_string(expected[i].code));
        if (!hasCustom[i])
            continue;
        // A save writes this code's token: it must read back as the byte
        // the game's table holds.
        const std::string token = IniKeyName(customCode[i]);
        KeyCode back = kUntouched;
        FUZZ_REQUIRE_MSG(ParseKeyName(token, back) && (back & 0xFF) == (customCode[i] & 0xFF),
                         Where(i) + ": code " + std::to_string(customCode[i]) + " saves as \"" + token +
                             "\", which does not read back");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MapHostImageReadOnly();
    // Bindery's module file in the scratch folder, so its bindings file lies
    // there too; the path is computed once, as the module does.
    static const HMODULE module = reinterpret_cast<HMODULE>(0x1F000000);
    standin::SetModuleFileName(module, fuzz::ScratchFolder() + "/Bindery.asi");
    binderyModule = module;
    ResetBindingsPath();
    FUZZ_REQUIRE_MSG(BindingsPath() == FilePath(), "bindings path " + BindingsPath());
    // The key-name table lives as long as the module: built here, not
    // counted against the first input.
    KeyCode code = 0;
    ParseKeyName("W", code);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> bytes(data, data + size);
    FUZZ_REQUIRE(fuzz::WriteFileBytes(FilePath(), bytes));
    // Some managed actions already saved, as after an earlier load: a line
    // may replace their code, nothing may take their flag away.
    ResetBindingsModel();
    customCode.fill(kUntouched);
    for (std::size_t i = 0; i < kActionSlots; i += 3)
        hasCustom[i] = Managed(static_cast<long>(i));

    const long long blocksBefore = fuzz::LiveHeapBlocks();
    LoadBindings();
    FUZZ_REQUIRE_MSG(fuzz::LiveHeapBlocks() == blocksBefore, "the reader kept heap blocks");

    FUZZ_REQUIRE_MSG(ReadBack(FilePath()) == bytes, "loading changed the file");
    struct stat info {};
    FUZZ_REQUIRE_MSG(stat(BindingsTempPath(FilePath()).c_str(), &info) != 0, "loading wrote a file beside it");

    Bindings expected = ReadWholeText(std::string_view(reinterpret_cast<const char*>(data), size));
    for (std::size_t i = 0; i < kActionSlots; i += 3)
        expected[i].marked = expected[i].marked || Managed(static_cast<long>(i));
    CheckModel(expected);
    FUZZ_REQUIRE_MSG(defaultBindings.empty(), "loading filled the defaults");
    return 0;
}
