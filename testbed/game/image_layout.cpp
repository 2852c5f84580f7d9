// Builds the stand-in game: the image's headers, and the order in which the
// pieces of a pristine image are laid.

#include "testbed/game/game_input_internal.h"
#include "testbed/game/image_internal.h"
#include "testbed/win/standin_control.h"

namespace standin_game {
namespace detail {
namespace {

// The NT headers begin 0x80 bytes into the image. LayHeaders always lays them at this offset, even
// when a fault makes the field at 0x3C point somewhere else.
constexpr std::uint32_t kLfanew = 0x80;
// 0x60 bytes of fixed PE32 fields plus 16 data directories of 8 bytes each (0x80) gives 0xE0. The
// section headers start right after it.
constexpr std::uint16_t kSizeOfOptionalHeader = 0xE0;

using layout::kSections;

} // namespace

// Needs LayImports to have run already. `imports` supplies the directory values and the first
// descriptor, whose Name field one fault clears. Each HeaderFault changes a single header field or
// directory entry and leaves the rest as a pristine image has it.
void LayHeaders(const ImageOptions& options, const ImportDirectory& imports)
{
    const std::uintptr_t base = kImageBase;
    // With BadDosSignature, a different value replaces the standard DOS signature 0x5A4D. Nothing
    // else in the headers changes.
    Put<std::uint16_t>(base, options.fault == HeaderFault::BadDosSignature ? 0x5A4E : 0x5A4D);
    // The fault points the offset at kSizeOfImage, one byte past the image's end, while the NT
    // headers themselves are still laid at kLfanew.
    Put<std::uint32_t>(base + 0x3C, options.fault == HeaderFault::LfanewOutsideImage ? kSizeOfImage : kLfanew);

    const std::uintptr_t nt = base + kLfanew;
    Put<std::uint32_t>(nt, options.fault == HeaderFault::BadPeSignature ? 0x00005850 : 0x00004550);
    // File header: i386, sections, optional-header size, an executable for 32-bit machines.
    Put<std::uint16_t>(nt + 0x04, 0x014C);
    // NumberOfSections comes from kSections, so adding a section there also adds a header to the
    // table laid below.
    Put<std::uint16_t>(nt + 0x06, static_cast<std::uint16_t>(std::size(kSections)));
    Put<std::uint16_t>(nt + 0x14, kSizeOfOptionalHeader);
    Put<std::uint16_t>(nt + 0x16, 0x0102);

    const std::uintptr_t optional = nt + 0x18;
    Put<std::uint16_t>(optional + 0x00, 0x010B);                          // PE32
    // With the layout's constants this is 0x638000 - 0x401000 = 0x237000.
    Put<std::uint32_t>(optional + 0x04, kCodeEnd - kCodeBegin);           // SizeOfCode
    // The entry point and the code base are both RVA 0x1000, the start of .text.
    Put<std::uint32_t>(optional + 0x10, kCodeBegin - base);               // AddressOfEntryPoint
    Put<std::uint32_t>(optional + 0x14, kCodeBegin - base);               // BaseOfCode
    Put<std::uint32_t>(optional + 0x18, kImportsBegin - base);            // BaseOfData
    Put<std::uint32_t>(optional + 0x1C, static_cast<std::uint32_t>(base)); // ImageBase
    Put<std::uint32_t>(optional + 0x20, 0x1000);                          // SectionAlignment
    Put<std::uint32_t>(optional + 0x24, 0x200);                           // FileAlignment
    Put<std::uint16_t>(optional + 0x28, 5);                               // OS version 5.0
    Put<std::uint16_t>(optional + 0x30, 5);                               // subsystem version 5.0
    Put<std::uint32_t>(optional + 0x38, kSizeOfImage);                    // SizeOfImage (NT + 0x50)
    Put<std::uint32_t>(optional + 0x3C, 0x400);                           // SizeOfHeaders
    Put<std::uint16_t>(optional + 0x44, 2);                               // Windows GUI
    Put<std::uint32_t>(optional + 0x48, 0x100000);                        // stack reserve
    Put<std::uint32_t>(optional + 0x4C, 0x1000);                          // stack commit
    Put<std::uint32_t>(optional + 0x50, 0x100000);                        // heap reserve
    Put<std::uint32_t>(optional + 0x54, 0x1000);                          // heap commit
    Put<std::uint32_t>(optional + 0x5C, 16);                              // NumberOfRvaAndSizes

    // Directory 1 holds the import descriptor table and directory 12 the import address tables.
    // Every other directory stays zero from Build's memset.
    const std::uintptr_t directories = optional + 0x60;
    std::uint32_t importRva = imports.rva;
    std::uint32_t importSize = imports.size;
    // NoImportDirectory clears both RVA and size. ImportDirectoryOutsideImage keeps the size but
    // moves the RVA to kSizeOfImage, just past the image.
    if (options.fault == HeaderFault::NoImportDirectory) importRva = importSize = 0;
    if (options.fault == HeaderFault::ImportDirectoryOutsideImage) importRva = kSizeOfImage;
    Put<std::uint32_t>(directories + 1 * 8, importRva);   // NT + 0x80
    Put<std::uint32_t>(directories + 1 * 8 + 4, importSize);
    // No fault touches the address-table directory.
    Put<std::uint32_t>(directories + 12 * 8, imports.addressTablesRva);
    Put<std::uint32_t>(directories + 12 * 8 + 4, imports.addressTablesSize);

    // For the first header this is base + 0x80 + 0x18 + 0xE0 = 0x400178. Each following header is
    // 40 bytes further on.
    std::uintptr_t sectionHeader = optional + kSizeOfOptionalHeader;
    for (const layout::Section& section : kSections) {
        // Only the name's characters are copied, with no terminator. The rest of the 8-byte field
        // reads zero because Build clears the image first.
        std::memcpy(reinterpret_cast<void*>(sectionHeader), section.name, std::strlen(section.name));
        // For .data this is 0x7A0000 - 0x63B000 = 0x165000. The raw-data size and file pointer are
        // left zero.
        Put<std::uint32_t>(sectionHeader + 8, section.end - section.begin);     // VirtualSize
        Put<std::uint32_t>(sectionHeader + 12, section.begin - base);           // VirtualAddress
        Put<std::uint32_t>(sectionHeader + 36, section.characteristics);
        sectionHeader += 40;
    }

    // This runs after LayImports has filled in the first descriptor, so the zero replaces its Name
    // RVA.
    if (options.fault == HeaderFault::FirstDescriptorNameZero)
        Put<std::uint32_t>(imports.firstDescriptorNameField, 0);
}

} // namespace detail

namespace {
const char kImagePath[] = "/tmp/standin-corvelle/Corvelle.exe";
}

void Build()
{
    Build(ImageOptions{});
}

// Can be called again and again. The mapping is made only once, and every call lays the whole
// image and system-code region again from zero.
void Build(const ImageOptions& options)
{
    detail::MapOnce();
    // An earlier Build may have left read-only or execute-only pages, so everything is made
    // writable before laying.
    detail::UnprotectForLaying();
    // Zeroing first means every field that no Lay step writes reads as zero. This includes the
    // import table's end descriptor and unused directories.
    std::memset(reinterpret_cast<void*>(kImageBase), 0, kSizeOfImage);
    // LayImports emits recording routines into this region. The rest is filled with 0xCC, the x86
    // int3 instruction, so execution that reaches a byte with no routine traps.
    std::memset(reinterpret_cast<void*>(detail::kSystemCodeBegin), 0xCC,
                detail::kSystemCodeEnd - detail::kSystemCodeBegin);

    // Imports are laid before the headers because LayHeaders takes the directory values and the
    // first descriptor's Name field from this result.
    const detail::ImportDirectory imports = detail::LayImports(options);
    detail::LayHeaders(options, imports);
    detail::LayGameCode();
    detail::LayGameInput();
    detail::LayVersionQueries();
    detail::LayGameStartup();
    detail::LayDirect3D();
    // Game state and input are reset only after all code has been laid.
    detail::ResetGameState();
    detail::ResetGameInput();
    // Protections come last because every Lay step before it writes into pages that become
    // read-only or execute-read here.
    detail::ApplyLoadedProtections();

    HMODULE image = Image();
    standin::SetHostImage(image);
    // Each Build after the first reuses the same base address, so the handle is unregistered
    // before it is registered again.
    standin::UnregisterModule(image);
    standin::RegisterModule(image, kImagePath, kImageBase, detail::kImageEnd, nullptr);
}

// The module handle is simply the image's base address.
HMODULE Image()
{
    return reinterpret_cast<HMODULE>(kImageBase);
}

std::string ImagePath()
{
    return kImagePath;
}

} // namespace standin_game
