// The game's image as its executable file holds it: the headers with each
// section's raw offset and raw size filled in, each section's bytes at its
// raw offset, and the import data as the linker leaves it (address tables
// holding the lookup values, not the addresses a loader binds there).
//
// The core (PeFileBytes) is plain C++ over bytes laid out as the image lies
// in memory, with no Windows and no stand-in calls, so that both the test
// bed (from the stand-in game) and the Windows lane (from the host image it
// laid in its own process) write the same file from the same code.
#pragma once

#include "testbed/game/image_layout_table.h"

#include <cstdint>
#include <string>
#include <vector>

namespace standin_game::image_file {

constexpr std::uint32_t kFileAlignment = 0x200;
// The headers the file carries (the rest of the first page is the loader's zero).
constexpr std::uint32_t kSizeOfHeaders = 0x400;
constexpr std::uint32_t kImportSectionSize =
    static_cast<std::uint32_t>(layout::kImportsEnd - layout::kImportsBegin);

// `image`: layout::kSizeOfImage bytes, the image as it lies in memory from
// its base. `unboundImportSection`: kImportSectionSize bytes, the section
// that holds the import data as the file holds it; it replaces what `image`
// has there (where a loader has bound the address tables).
//
// Sections are the layout's (layout::kSections). Each one's raw size is its
// bytes up to the last non-zero one, rounded up to kFileAlignment; the
// loader gives zeros past it, so a section of zeros takes no file space.
// The section table is found through e_lfanew, NumberOfSections and
// SizeOfOptionalHeader as `image` holds them; each entry whose
// VirtualAddress is a layout section's gets that section's raw offset and
// raw size. Headers that do not locate a table inside kSizeOfHeaders (a
// damaged image) are written as they are, with no raw fields filled.
std::vector<std::uint8_t> PeFileBytes(const std::uint8_t* image, const std::uint8_t* unboundImportSection);

} // namespace standin_game::image_file

namespace standin_game {

// ---- Test bed only (image_file_standin.cpp) --------------------------------
// The stand-in game as Build() laid it, with whatever was written to it
// since, as its executable file would hold it. The import section is the
// one in memory with the address-table entries put back to the lookup
// values the last Build laid before binding them, so a variant image
// (ImageOptions) keeps its own import data.
std::vector<std::uint8_t> ImageFileBytes();
// Writes ImageFileBytes() to `path`, replacing any file there; false when
// the file cannot be written.
bool WriteImageFile(const std::string& path);

} // namespace standin_game
