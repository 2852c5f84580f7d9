// The layout of the game's image as data: where its sections lie and what
// its import table holds. Both fixtures are laid from it: the test bed's
// stand-in game in memory, and the Windows lane's host executable as a PE
// file whose import table the real loader fills. It includes nothing of
// Windows, so the lane's image writer builds on the build machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace standin_game::layout {

constexpr std::uintptr_t kImageBase = 0x400000;
constexpr std::uint32_t kSizeOfImage = 0x3A0000;
constexpr std::uintptr_t kImageEnd = kImageBase + kSizeOfImage;

// Sections, as the game's linker laid them out: headers, code, the read-only
// import data (address tables, descriptors, names), then writable data.
constexpr std::uintptr_t kHeadersEnd = 0x401000;
constexpr std::uintptr_t kCodeBegin = 0x401000;
constexpr std::uintptr_t kCodeEnd = 0x638000;
constexpr std::uintptr_t kImportsBegin = 0x638000;
constexpr std::uintptr_t kImportsEnd = 0x63B000;
constexpr std::uintptr_t kDataBegin = 0x63B000;
constexpr std::uintptr_t kDataEnd = kImageEnd;

struct Section {
    const char* name;
    std::uintptr_t begin;
    std::uintptr_t end;
    std::uint32_t characteristics;
};
inline constexpr Section kSections[] = {
    {".text", kCodeBegin, kCodeEnd, 0x60000020},        // code, execute, read
    {".rdata", kImportsBegin, kImportsEnd, 0x40000040},  // initialised data, read
    {".data", kDataBegin, kDataEnd, 0xC0000040},         // initialised data, read, write
};

// The import data: address tables first, then the descriptor table, then
// lookup lists, names and hint/name records.
constexpr std::uintptr_t kAddressTablesBegin = 0x638000;
constexpr std::uintptr_t kAddressTablesEnd = 0x638200;
constexpr std::uintptr_t kDescriptorTable = 0x638400;
// The entry the game's code calls Sleep through ("kernel32.dll"); fixed
// whether or not a variant image lays that descriptor.
constexpr std::uintptr_t kSleepImportEntry = 0x638140;

struct ImportSpec {
    const char* name;             // null for an import by ordinal
    std::uint16_t ordinal;
    std::uint8_t stackArguments;  // 32-bit words the callee removes
};

struct DescriptorSpec {
    const char* dll;
    bool lookupList;              // false: OriginalFirstThunk is 0
    std::uintptr_t addressTable;
    std::vector<ImportSpec> imports;
};

// Descriptors in table order. The address tables sit where the game's
// linker put them: SetProcessAffinityMask is the 14th KERNEL32.dll entry,
// which places it at 0x6381B4.
const std::vector<DescriptorSpec>& Descriptors();

// The address the layout gives the entry of `function` in the table of
// descriptor `dll` (exact spelling); 0 when there is none.
std::uintptr_t EntryAddress(const char* dll, const char* function);

// Lays the import data as a linker leaves it, before the loader binds it:
// the descriptors of `descriptors` at kDescriptorTable, then for each its
// DLL name (spelled as in `names`: a variant image may respell one), its
// lookup list and the hint/name records of its named imports, and its
// address table holding the lookup values (names' RVAs, or ordinals with
// bit 31 set). `image` is where the image's first byte lies in memory.
// Hints are 16-bit, most with a high byte that a one-byte reader would take
// for the name. False when the data outgrows the import section.
bool LayUnboundImports(std::uint8_t* image, const std::vector<const DescriptorSpec*>& descriptors,
                       const std::vector<std::string>& names);

} // namespace standin_game::layout
