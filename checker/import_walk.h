// The import table of a game file, walked the way Freshcoat's import hook
// walks it in the running game: descriptors in table order, DLL names
// compared ignoring ASCII case, functions by exact name, the first match
// across descriptors winning. The file holds the table before the loader
// binds it, so a descriptor without a lookup list still has the names'
// RVAs in its address table; one whose address table already holds
// addresses cannot be searched by name.
#pragma once

#include "checker/mapped_image.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvelle_check {

// How a descriptor lists its functions.
enum class ImportTableShape {
    LookupList,         // a lookup list beside the address table
    AddressTableNames,  // no lookup list: the address table holds the names' RVAs
    AddressTableBound,  // no lookup list, and the address table holds addresses
};

// "lookup list", "address table (no lookup list)", "address table already bound".
const char* ShapeText(ImportTableShape shape);

struct ImportEntry {
    std::string function;       // empty for an import by ordinal or a bound entry
    std::uint16_t ordinal = 0;  // for an import by ordinal
    bool byOrdinal = false;
    std::uint32_t entryRva = 0; // its address-table entry
};

struct ImportDescriptor {
    std::uint32_t rva = 0;
    std::string dll;            // as spelled in the file; empty when unreadable
    bool dllReadable = false;   // an unreadable name matches no DLL
    ImportTableShape shape = ImportTableShape::LookupList;
    std::vector<ImportEntry> entries;
    // What was damaged in its lists ("; " between kinds), or empty: such a
    // descriptor may hold more than `entries` shows.
    std::string damage;
};

struct ImportWalk {
    // Set when there is no table to walk at all ("no import directory").
    std::string problem;
    std::vector<ImportDescriptor> descriptors;
    // Set when the descriptor table ended other than at a zero DLL name:
    // descriptors may follow that the walk could not read.
    std::string tableDamage;
};

// Walks the table once; everything is bounded by the image, so any file
// gives an answer.
ImportWalk WalkImports(const MappedImage& image);

enum class ImportMiss {
    None,
    NoImportDirectory,   // the file imports nothing the hook can find
    NoDescriptor,        // no descriptor names the DLL
    NotImported,         // the DLL's descriptors do not list the function
    AddressTableBound,   // the DLL's only table that could hold it is bound
};

struct ImportLookup {
    bool found = false;
    std::uint32_t entryRva = 0;
    ImportTableShape shape = ImportTableShape::LookupList;
    ImportMiss miss = ImportMiss::None;
    // For a miss: one phrase, for instance "no KERNEL32.dll descriptor",
    // "not imported", "address table already bound", with what was damaged
    // on the way when that may be the reason.
    std::string why;
};

// DLL names compare as the loader and the import hook compare them:
// ignoring the case of ASCII letters only.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b);

// The address-table entry of dll!function, as the import hook finds it.
ImportLookup FindImport(const ImportWalk& walk, std::string_view dll, std::string_view function);
ImportLookup FindImport(const MappedImage& image, std::string_view dll, std::string_view function);

struct ImportOwner {
    std::string dll;            // as spelled in the file
    std::string function;       // "#<ordinal>" for an import by ordinal; empty when bound
    ImportTableShape shape = ImportTableShape::LookupList;
};

// Which import an address-table entry (by RVA) belongs to, the first
// descriptor in table order that holds it; nothing when none does.
std::optional<ImportOwner> ImportAtEntry(const ImportWalk& walk, std::uint32_t entryRva);
std::optional<ImportOwner> ImportAtEntry(const MappedImage& image, std::uint32_t entryRva);

} // namespace corvelle_check
