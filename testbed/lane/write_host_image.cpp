// Writes the Windows lane's game-shaped host, CorvelleHost.exe, from the
// game's image layout: PE32 headers at image base 0x400000 with the layout's
// sections and SizeOfImage, and the import table as the game's linker would
// leave it in the file (descriptors, lookup lists, hint/name records and
// address tables holding the names, at the layout's addresses), for the
// loader to fill. The code section holds only a start stub; the lane's
// runtime DLL lays the game's code when it starts.
//
// For each DLL named with --stub, it also writes a module-definition file
// and the routines behind its exports, so DLLs the machine lacks can be
// built: each routine hands its decorated name and its stack words to
// lane_fmod_answer (lane_fmod_stub.c, linked into the DLL), which records
// and answers the call, then removes its stack arguments as the import's
// convention asks. The records are exported as lane_fmod_records.
//
// Usage: write_host_image OUT_DIR [--stub DLL]...

#include "testbed/game/image_layout_table.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace layout = standin_game::layout;

constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSizeOfHeaders = 0x400;
constexpr std::uint32_t kLfanew = 0x80;
constexpr std::uint16_t kSizeOfOptionalHeader = 0xE0;
// The runtime the start stub loads, and what it calls there.
constexpr char kRuntimeDll[] = "CorvelleLane.dll";
constexpr char kRuntimeEntry[] = "LaneMain";

[[noreturn]] void Fail(const std::string& why)
{
    std::fprintf(stderr, "write_host_image: %s\n", why.c_str());
    std::exit(1);
}

std::uint32_t Rva(std::uintptr_t address)
{
    return static_cast<std::uint32_t>(address - layout::kImageBase);
}

// The image as it lies in memory; the file is cut from it section by section.
class Image {
public:
    Image() : bytes_(layout::kSizeOfImage, 0) {}
    template <typename T>
    void Put(std::uintptr_t address, T value)
    {
        Check(address, sizeof value);
        std::memcpy(&bytes_[Rva(address)], &value, sizeof value);
    }
    void PutBytes(std::uintptr_t address, const std::vector<std::uint8_t>& bytes)
    {
        Check(address, bytes.size());
        std::memcpy(&bytes_[Rva(address)], bytes.data(), bytes.size());
    }
    void PutText(std::uintptr_t address, const std::string& text)
    {
        PutBytes(address, std::vector<std::uint8_t>(text.c_str(), text.c_str() + text.size() + 1));
    }
    const std::uint8_t* At(std::uintptr_t address) const { return &bytes_[Rva(address)]; }
    std::uint8_t* Bytes() { return bytes_.data(); }

private:
    void Check(std::uintptr_t address, std::size_t size) const
    {
        if (address < layout::kImageBase || address + size > layout::kImageEnd) Fail("write outside the image");
    }
    std::vector<std::uint8_t> bytes_;
};

// The import directory, laid as the stand-in game lays it but unbound.
void LayImports(Image& image)
{
    std::vector<const layout::DescriptorSpec*> descriptors;
    std::vector<std::string> names;
    for (const layout::DescriptorSpec& spec : layout::Descriptors()) {
        descriptors.push_back(&spec);
        names.push_back(spec.dll);
    }
    if (!layout::LayUnboundImports(image.Bytes(), descriptors, names)) Fail("import data outside its section");
}

std::uintptr_t Entry(const char* dll, const char* function)
{
    const std::uintptr_t entry = layout::EntryAddress(dll, function);
    if (entry == 0) Fail(std::string("the layout imports no ") + dll + "!" + function);
    return entry;
}

// At the entry point: ExitProcess(LoadLibraryA(runtime)->LaneMain()), or
// ExitProcess(3) when the runtime or its entry is missing. Only the
// layout's own imports are used, so the import table stays the game's.
void LayStartStub(Image& image)
{
    const std::uintptr_t dllText = layout::kCodeBegin + 0x80;
    const std::uintptr_t entryText = dllText + sizeof kRuntimeDll;
    image.PutText(dllText, kRuntimeDll);
    image.PutText(entryText, kRuntimeEntry);

    std::vector<std::uint8_t> code;
    auto dword = [&](std::uint32_t value) {
        for (int i = 0; i < 4; ++i) code.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    auto callThrough = [&](std::uintptr_t entry) { code.insert(code.end(), {0xFF, 0x15}); dword(static_cast<std::uint32_t>(entry)); };
    std::vector<std::size_t> jumpsToFail;
    auto jumpIfZero = [&] { code.insert(code.end(), {0x85, 0xC0, 0x74, 0x00}); jumpsToFail.push_back(code.size() - 1); };
    const std::uintptr_t exitProcess = Entry("KERNEL32.dll", "ExitProcess");

    code.push_back(0x68); dword(static_cast<std::uint32_t>(dllText));
    callThrough(Entry("KERNEL32.dll", "LoadLibraryA"));
    jumpIfZero();
    code.push_back(0x68); dword(static_cast<std::uint32_t>(entryText));
    code.push_back(0x50);
    callThrough(Entry("KERNEL32.dll", "GetProcAddress"));
    jumpIfZero();
    code.insert(code.end(), {0xFF, 0xD0, 0x50});  // call eax; push eax
    callThrough(exitProcess);
    const std::size_t fail = code.size();
    code.insert(code.end(), {0x6A, 0x03});
    callThrough(exitProcess);
    for (std::size_t at : jumpsToFail) code[at] = static_cast<std::uint8_t>(fail - (at + 1));
    if (code.size() > dllText - layout::kCodeBegin) Fail("start stub too long");
    image.PutBytes(layout::kCodeBegin, code);
}

struct FileSection {
    const layout::Section* section;
    std::uint32_t rawSize;    // bytes taken from the image into the file
    std::uint32_t rawOffset;
};

void LayHeaders(Image& image, const std::vector<FileSection>& sections)
{
    const std::uintptr_t base = layout::kImageBase;
    image.Put<std::uint16_t>(base, 0x5A4D);
    image.Put<std::uint32_t>(base + 0x3C, kLfanew);
    const std::uintptr_t nt = base + kLfanew;
    image.Put<std::uint32_t>(nt, 0x00004550);
    image.Put<std::uint16_t>(nt + 0x04, 0x014C);
    image.Put<std::uint16_t>(nt + 0x06, static_cast<std::uint16_t>(sections.size()));
    image.Put<std::uint16_t>(nt + 0x14, kSizeOfOptionalHeader);
    // Executable, 32-bit, no relocations: it loads at 0x400000 or not at all.
    image.Put<std::uint16_t>(nt + 0x16, 0x0103);
    const std::uintptr_t optional = nt + 0x18;
    image.Put<std::uint16_t>(optional + 0x00, 0x010B);
    image.Put<std::uint32_t>(optional + 0x04, static_cast<std::uint32_t>(layout::kCodeEnd - layout::kCodeBegin));
    image.Put<std::uint32_t>(optional + 0x10, Rva(layout::kCodeBegin));
    image.Put<std::uint32_t>(optional + 0x14, Rva(layout::kCodeBegin));
    image.Put<std::uint32_t>(optional + 0x18, Rva(layout::kImportsBegin));
    image.Put<std::uint32_t>(optional + 0x1C, static_cast<std::uint32_t>(base));
    image.Put<std::uint32_t>(optional + 0x20, 0x1000);
    image.Put<std::uint32_t>(optional + 0x24, kFileAlignment);
    image.Put<std::uint16_t>(optional + 0x28, 5);
    image.Put<std::uint16_t>(optional + 0x30, 5);
    image.Put<std::uint32_t>(optional + 0x38, layout::kSizeOfImage);
    image.Put<std::uint32_t>(optional + 0x3C, kSizeOfHeaders);
    image.Put<std::uint16_t>(optional + 0x44, 3);  // console: the lane reads its output
    image.Put<std::uint32_t>(optional + 0x48, 0x100000);
    image.Put<std::uint32_t>(optional + 0x4C, 0x1000);
    image.Put<std::uint32_t>(optional + 0x50, 0x100000);
    image.Put<std::uint32_t>(optional + 0x54, 0x1000);
    image.Put<std::uint32_t>(optional + 0x5C, 16);
    const std::uintptr_t directories = optional + 0x60;
    image.Put<std::uint32_t>(directories + 1 * 8, Rva(layout::kDescriptorTable));
    image.Put<std::uint32_t>(directories + 1 * 8 + 4,
                             static_cast<std::uint32_t>((layout::Descriptors().size() + 1) * 20));
    image.Put<std::uint32_t>(directories + 12 * 8, Rva(layout::kAddressTablesBegin));
    image.Put<std::uint32_t>(directories + 12 * 8 + 4,
                             static_cast<std::uint32_t>(layout::kAddressTablesEnd - layout::kAddressTablesBegin));
    std::uintptr_t header = optional + kSizeOfOptionalHeader;
    for (const FileSection& file : sections) {
        const layout::Section& section = *file.section;
        image.PutBytes(header, std::vector<std::uint8_t>(section.name, section.name + std::strlen(section.name)));
        image.Put<std::uint32_t>(header + 8, static_cast<std::uint32_t>(section.end - section.begin));
        image.Put<std::uint32_t>(header + 12, Rva(section.begin));
        image.Put<std::uint32_t>(header + 16, file.rawSize);
        image.Put<std::uint32_t>(header + 20, file.rawSize ? file.rawOffset : 0);
        image.Put<std::uint32_t>(header + 36, section.characteristics);
        header += 40;
    }
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) Fail("cannot write " + path);
}

void WriteExecutable(const std::string& dir)
{
    Image image;
    LayImports(image);
    LayStartStub(image);
    // File-backed: the stub's page and the import data; the rest is zero.
    std::vector<FileSection> sections;
    std::uint32_t offset = kSizeOfHeaders;
    for (const layout::Section& section : layout::kSections) {
        std::uint32_t raw = 0;
        if (section.begin == layout::kCodeBegin) raw = kFileAlignment;
        if (section.begin == layout::kImportsBegin)
            raw = static_cast<std::uint32_t>(section.end - section.begin);
        sections.push_back({&section, raw, offset});
        offset += raw;
    }
    LayHeaders(image, sections);

    std::string file(reinterpret_cast<const char*>(image.At(layout::kImageBase)), kSizeOfHeaders);
    for (const FileSection& section : sections)
        file.append(reinterpret_cast<const char*>(image.At(section.section->begin)), section.rawSize);
    WriteFile(dir + "/CorvelleHost.exe", file);
}

// fmodex.dll -> fmodex.def and fmodex_exports.S
void WriteStubDll(const std::string& dir, const std::string& dll)
{
    const std::string stem = dll.substr(0, dll.rfind('.'));
    std::string def = "LIBRARY " + dll + "\nEXPORTS\n";
    std::string names = "\t.section .rdata,\"dr\"\n";
    std::string code = "\t.text\n";
    int count = 0;
    for (const layout::DescriptorSpec& spec : layout::Descriptors()) {
        if (spec.dll != dll) continue;
        for (const layout::ImportSpec& import : spec.imports) {
            if (!import.name) Fail(dll + " imports by ordinal");
            const std::string index = std::to_string(count++);
            const std::string routine = stem + "_export_" + index;
            const std::string name = stem + "_name_" + index;
            const std::string words = std::to_string(import.stackArguments);
            def += "\t\"" + std::string(import.name) + "\" = " + routine + "\n";
            names += name + ":\n\t.asciz \"" + import.name + "\"\n";
            // lane_fmod_answer(name, the caller's stack words, their count)
            code += "\t.globl _" + routine + "\n_" + routine + ":\n\tleal 4(%esp), %eax\n\tpushl $" + words +
                    "\n\tpushl %eax\n\tpushl $" + name + "\n\tcall _lane_fmod_answer\n\taddl $12, %esp\n\tret $" +
                    std::to_string(import.stackArguments * 4) + "\n";
        }
    }
    if (count == 0) Fail("the layout imports nothing from " + dll);
    def += "\tlane_fmod_records\n";
    WriteFile(dir + "/" + stem + ".def", def);
    WriteFile(dir + "/" + stem + "_exports.S", "# Routines behind " + dll + "'s exports: each hands its call to "
                                                   "lane_fmod_answer and removes its stack arguments.\n" +
                                                   names + code);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) Fail("usage: write_host_image OUT_DIR [--stub DLL]...");
    const std::string dir = argv[1];
    WriteExecutable(dir);
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--stub") != 0) Fail(std::string("unknown option ") + argv[i]);
        WriteStubDll(dir, argv[i + 1]);
    }
    return 0;
}
