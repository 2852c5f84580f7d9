/*
 * Reads a PE32 image's import directory into descriptors and entries, then answers lookups by DLL
 * and function name or by address-table slot. WalkImports reads 20-byte descriptors until one has
 * a zero DLL-name RVA, and passes each readable one to WalkDescriptorLists. That function walks
 * either the lookup list in step with the address table or, when there is no lookup list, the
 * address table alone. Damage found along the way is kept as short phrases on the descriptor or
 * walk, and the scan goes on. FindImport and ImportAtEntry only read a finished ImportWalk; their
 * image overloads walk the table again on each call.
 */
#include "checker/import_walk.h"

#include "checker/hex_text.h"

namespace corvelle_check {
namespace {

// Import descriptor fields and thunk layout of PE32.
constexpr std::uint32_t kDescriptorSize = 20;
constexpr std::uint32_t kDescriptorLookupList = 0;
constexpr std::uint32_t kDescriptorDllName = 12;
constexpr std::uint32_t kDescriptorAddressTable = 16;
constexpr std::uint32_t kThunkSize = 4;
constexpr std::uint32_t kImportByOrdinal = 0x80000000u;
constexpr std::uint32_t kOrdinalMask = 0xFFFFu;
constexpr std::uint32_t kHintSize = 2;
// RVAs are computed in 64 bits and checked against this bound before they are narrowed to 32 bits,
// so a table near the top of the address space stops instead of wrapping around to low RVAs.
constexpr std::uint64_t kAddressSpaceEnd = 0x100000000ull;
// Longer than any DLL or function name the plug-ins look for, so a longer
// text matches none of them, exactly as a byte-by-byte comparison would
// find; it also keeps one damaged record from costing a scan of the image.
constexpr std::uint32_t kLongestName = 1024;

char FoldAscii(char c)
{
    // Only A to Z fold; every other byte, including non-ASCII ones, must match exactly.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The function name of the hint/name record at `rva`, or nothing when the
// record does not lie whole inside what the loader maps.
std::optional<std::string> ReadHintName(const MappedImage& image, std::uint64_t rva)
{
    // The name starts after the 2-byte hint; for example, rva 0xFFFFFFFF gives 0x100000001 and is
    // rejected instead of wrapping to 1.
    if (rva + kHintSize >= kAddressSpaceEnd)
        return std::nullopt;
    return ReadText(image, static_cast<std::uint32_t>(rva + kHintSize), kLongestName);
}

// In an address table without a lookup list: whether `value` still reads
// as a name's RVA (a hint, then a name of visible characters), rather than
// an address the loader (or a binding tool) wrote there.
std::optional<std::string> UnboundName(const MappedImage& image, std::uint32_t value)
{
    // The hint must be mapped as well as the name.
    if (!IsMapped(image, value, kHintSize))
        return std::nullopt;
    auto name = ReadHintName(image, value);
    if (!name || name->empty())
        return std::nullopt;
    // Any byte at or below 0x20 or at or above 0x7F makes the value count as an address, not a
    // name.
    for (const char c : *name)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return std::nullopt;
    return name;
}

// Each kind of damage once, in the order met.
void AddPhrase(std::string& list, const std::string& phrase)
{
    // The test matches substrings, so a phrase already in the list, even inside a longer one, is
    // not added again; adding "x" to an empty list gives "x", and then adding "y" gives "x; y".
    if (phrase.empty() || list.find(phrase) != std::string::npos)
        return;
    if (!list.empty())
        list += "; ";
    list += phrase;
}

void NoteDamage(ImportDescriptor& descriptor, const std::string& what)
{
    AddPhrase(descriptor.damage, what);
}

ImportEntry OrdinalEntry(std::uint32_t value, std::uint32_t entryRva)
{
    ImportEntry entry;
    entry.byOrdinal = true;
    // Only the low 16 bits count: 0x80000010 gives ordinal 16.
    entry.ordinal = static_cast<std::uint16_t>(value & kOrdinalMask);
    entry.entryRva = entryRva;
    return entry;
}

// Lookup list and address table side by side, until a lookup value is 0;
// a list that leaves the image ends there, as it does for the hook.
void WalkLookupList(const MappedImage& image, std::uint32_t lookupList, std::uint32_t addressTable,
                    ImportDescriptor& descriptor)
{
    // Each step moves both lists by one 4-byte thunk, and the loop stops at the first zero lookup
    // value or at damage.
    for (std::uint64_t index = 0;; ++index) {
        const std::uint64_t lookupRva = lookupList + index * kThunkSize;
        const std::uint64_t entryRva = addressTable + index * kThunkSize;
        if (lookupRva >= kAddressSpaceEnd || entryRva >= kAddressSpaceEnd) {
            NoteDamage(descriptor, "lookup list runs off the image");
            return;
        }
        const auto value = ReadDword(image, static_cast<std::uint32_t>(lookupRva));
        if (!value) {
            NoteDamage(descriptor, "lookup list runs off the image");
            return;
        }
        if (*value == 0)
            return;
        // The address-table slot is only checked to be mapped and is never read; the entry records
        // its RVA.
        if (!IsMapped(image, static_cast<std::uint32_t>(entryRva), kThunkSize)) {
            NoteDamage(descriptor, "address table runs off the image");
            return;
        }
        if (*value & kImportByOrdinal) {
            descriptor.entries.push_back(OrdinalEntry(*value, static_cast<std::uint32_t>(entryRva)));
            continue;
        }
        ImportEntry entry;
        entry.entryRva = static_cast<std::uint32_t>(entryRva);
        // An unreadable name still adds an entry with an empty function, so entries stay in step
        // with the table's slots.
        if (auto name = ReadHintName(image, *value))
            entry.function = std::move(*name);
        else
            NoteDamage(descriptor, "a function name runs off the image");
        descriptor.entries.push_back(std::move(entry));
    }
}

// Without a lookup list the file's address table is the name list until the
// loader binds it. Once a value reads as no name, the table holds
// addresses and none of its entries can be told by name.
void WalkAddressTable(const MappedImage& image, std::uint32_t addressTable, ImportDescriptor& descriptor)
{
    // The walk first assumes unbound names; the first value that does not read as a name switches
    // the shape for the rest of the table.
    descriptor.shape = ImportTableShape::AddressTableNames;
    for (std::uint64_t entryRva = addressTable;; entryRva += kThunkSize) {
        if (entryRva >= kAddressSpaceEnd) {
            NoteDamage(descriptor, "address table runs off the image");
            break;
        }
        const auto value = ReadDword(image, static_cast<std::uint32_t>(entryRva));
        if (!value) {
            NoteDamage(descriptor, "address table runs off the image");
            break;
        }
        if (*value == 0)
            break;
        // The ordinal flag is trusted only while the table still reads as names, because after
        // binding a value is an address whose top bit may be set.
        if (descriptor.shape == ImportTableShape::AddressTableNames && (*value & kImportByOrdinal)) {
            descriptor.entries.push_back(OrdinalEntry(*value, static_cast<std::uint32_t>(entryRva)));
            continue;
        }
        ImportEntry entry;
        entry.entryRva = static_cast<std::uint32_t>(entryRva);
        if (descriptor.shape == ImportTableShape::AddressTableNames) {
            if (auto name = UnboundName(image, *value))
                entry.function = std::move(*name);
            else
                descriptor.shape = ImportTableShape::AddressTableBound;
        }
        descriptor.entries.push_back(std::move(entry));
    }
    // For example, names at slots 0 and 1 and then an address at slot 2 make the whole table
    // bound, so the names already read are dropped as well and no entry of the table matches by
    // name.
    if (descriptor.shape == ImportTableShape::AddressTableBound)
        for (ImportEntry& entry : descriptor.entries) {
            entry.function.clear();
            entry.byOrdinal = false;
            entry.ordinal = 0;
        }
}

void WalkDescriptorLists(const MappedImage& image, std::uint32_t rva, ImportDescriptor& descriptor)
{
    // Both fields must be readable, and an address-table RVA of zero leaves nothing to walk.
    const auto lookupList = ReadDword(image, rva + kDescriptorLookupList);
    const auto addressTable = ReadDword(image, rva + kDescriptorAddressTable);
    if (!lookupList || !addressTable) {
        NoteDamage(descriptor, "descriptor not mapped whole");
        return;
    }
    if (*addressTable == 0) {
        NoteDamage(descriptor, "descriptor without an address table");
        return;
    }
    // A zero lookup list means the address table itself holds the names.
    if (*lookupList == 0)
        WalkAddressTable(image, *addressTable, descriptor);
    else
        WalkLookupList(image, *lookupList, *addressTable, descriptor);
}

void AddDamage(std::string& why, const std::string& damage)
{
    // Damage is appended in parentheses, for example "not imported (a function name runs off the
    // image)".
    if (!damage.empty())
        why += " (" + damage + ")";
}

} // namespace

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    // Different lengths never match, so folding is only applied to pairs of bytes at the same
    // position.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    return true;
}


const char* ShapeText(ImportTableShape shape)
{
    switch (shape) {
    case ImportTableShape::LookupList:
        return "lookup list";
    case ImportTableShape::AddressTableNames:
        return "address table (no lookup list)";
    case ImportTableShape::AddressTableBound:
        return "address table already bound";
    }
    // This is reached only for a value outside the three named shapes.
    return "lookup list";
}

ImportWalk WalkImports(const MappedImage& image)
{
    ImportWalk walk;
    const std::uint32_t directory = image.importDirectoryRva;
    // An RVA of zero means the file names no import directory.
    if (directory == 0) {
        walk.problem = "no import directory";
        return walk;
    }
    // The first descriptor must fit whole within SizeOfImage; otherwise the walk has a problem and
    // no descriptors.
    if (static_cast<std::uint64_t>(directory) + kDescriptorSize > image.sizeOfImage) {
        walk.problem = "import directory at " + HexAddress(directory) + " lies outside the image";
        return walk;
    }
    for (std::uint64_t rva = directory;; rva += kDescriptorSize) {
        // A later descriptor past SizeOfImage ends the walk but keeps the ones already read, and
        // tableDamage records why.
        if (rva + kDescriptorSize > image.sizeOfImage) {
            walk.tableDamage = "import descriptors run past the end of the image";
            break;
        }
        const auto descriptorRva = static_cast<std::uint32_t>(rva);
        const auto nameRva = ReadDword(image, descriptorRva + kDescriptorDllName);
        if (!nameRva) {
            walk.tableDamage = "import descriptor at " + HexAddress(rva) + " is not mapped";
            break;
        }
        // A zero DLL-name RVA ends the descriptor list.
        if (*nameRva == 0)
            break;
        ImportDescriptor descriptor;
        descriptor.rva = descriptorRva;
        // A descriptor whose DLL name cannot be read is still kept, marked unreadable, so that
        // FindImport can report its damage; its lists are not walked.
        if (auto name = ReadText(image, *nameRva, kLongestName)) {
            descriptor.dll = std::move(*name);
            descriptor.dllReadable = true;
            WalkDescriptorLists(image, descriptorRva, descriptor);
        } else {
            descriptor.damage = "a DLL name runs off the image";
        }
        walk.descriptors.push_back(std::move(descriptor));
    }
    return walk;
}

ImportLookup FindImport(const ImportWalk& walk, std::string_view dll, std::string_view function)
{
    ImportLookup lookup;
    // A walk with a problem has no descriptors, so the problem is the whole answer.
    if (!walk.problem.empty()) {
        lookup.miss = ImportMiss::NoImportDirectory;
        lookup.why = walk.problem;
        return lookup;
    }
    bool named = false;
    bool bound = false;
    std::string damage;
    // A DLL may appear in several descriptors; each one is searched, and the first matching entry
    // wins.
    for (const ImportDescriptor& descriptor : walk.descriptors) {
        if (!descriptor.dllReadable) {
            AddPhrase(damage, descriptor.damage);
            continue;
        }
        if (!EqualIgnoringAsciiCase(descriptor.dll, dll))
            continue;
        named = true;
        // A bound descriptor has no names left to match, so it can only mark the lookup as bound.
        if (descriptor.shape == ImportTableShape::AddressTableBound) {
            bound = true;
            continue;
        }
        for (const ImportEntry& entry : descriptor.entries) {
            // Ordinal entries never match a name, and function names compare case-sensitively,
            // unlike DLL names.
            if (entry.byOrdinal || entry.function != function)
                continue;
            lookup.found = true;
            lookup.entryRva = entry.entryRva;
            lookup.shape = descriptor.shape;
            return lookup;
        }
        // Damage is collected only from the asked DLL's descriptors that lack the function and
        // from unreadable ones, since either could have hidden the entry.
        AddPhrase(damage, descriptor.damage);
    }
    AddPhrase(damage, walk.tableDamage);
    // The order of precedence is: no descriptor for the DLL, then any bound one, then not
    // imported. For example, a DLL with one bound descriptor and one named descriptor that lacks
    // the function reports bound.
    if (!named) {
        lookup.miss = ImportMiss::NoDescriptor;
        lookup.why = "no " + std::string(dll) + " descriptor";
    } else if (bound) {
        lookup.miss = ImportMiss::AddressTableBound;
        lookup.why = ShapeText(ImportTableShape::AddressTableBound);
        lookup.shape = ImportTableShape::AddressTableBound;
    } else {
        lookup.miss = ImportMiss::NotImported;
        lookup.why = "not imported";
    }
    AddDamage(lookup.why, damage);
    return lookup;
}

ImportLookup FindImport(const MappedImage& image, std::string_view dll, std::string_view function)
{
    // This overload walks the whole table on each call; AddFreshcoatImportRows walks once and
    // passes the resulting ImportWalk to each lookup.
    return FindImport(WalkImports(image), dll, function);
}

std::optional<ImportOwner> ImportAtEntry(const ImportWalk& walk, std::uint32_t entryRva)
{
    // The first entry with that slot RVA wins, searching descriptors in table order.
    for (const ImportDescriptor& descriptor : walk.descriptors)
        for (const ImportEntry& entry : descriptor.entries) {
            if (entry.entryRva != entryRva)
                continue;
            ImportOwner owner;
            owner.dll = descriptor.dll;
            // An ordinal import shows as "#" and its number, for example "#16"; an entry of a
            // bound table has an empty function, which AffinityEntryRow shows as "(bound)".
            owner.function = entry.byOrdinal ? "#" + std::to_string(entry.ordinal) : entry.function;
            owner.shape = descriptor.shape;
            return owner;
        }
    return std::nullopt;
}

std::optional<ImportOwner> ImportAtEntry(const MappedImage& image, std::uint32_t entryRva)
{
    return ImportAtEntry(WalkImports(image), entryRva);
}

} // namespace corvelle_check
