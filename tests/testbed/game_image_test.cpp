// The stand-in game's image as hooking code reads it: PE32 headers, an
// import table with every import the plug-ins hook, the unusual descriptor
// shapes, page protections, registration, and a pristine image per Build.

#include "host/freshcoat_imports.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/testbed/game_pe_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace {

using game_pe_walk::FindImport;
using game_pe_walk::ReadDescriptors;
using game_pe_walk::ReadHeaders;
using standin_game::kImageBase;

using Hooked = host::freshcoat::ImportName;

// Every import some plug-in hooks, with the DLL name it asks for (Freshcoat's
// own list), and the entry the game's affinity call goes through.
std::vector<Hooked> HookedImports()
{
    namespace hf = host::freshcoat;
    std::vector<Hooked> hooked(std::begin(hf::kStartupImports), std::end(hf::kStartupImports));
    hooked.insert(hooked.end(), std::begin(hf::kFmodImports), std::end(hf::kFmodImports));
    hooked.insert(hooked.end(), std::begin(hf::kSystemParametersInfoImports), std::end(hf::kSystemParametersInfoImports));
    hooked.insert(hooked.end(), std::begin(hf::kTimerPeriodImports), std::end(hf::kTimerPeriodImports));
    hooked.insert(hooked.end(), {hf::kGetVersionExAImport, hf::kGetVersionExWImport, hf::kGetProcAddressImport,
                                 hf::kDirectInput8CreateImport, hf::kClipCursorImport, hf::kGetTickCountImport,
                                 hf::kSleepImport, hf::kSetUnhandledExceptionFilterImport,
                                 {"KERNEL32.dll", "SetProcessAffinityMask"}});
    return hooked;
}

class GameImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
};

TEST_F(GameImage, HeadersDescribeAPe32ImageAtItsPreferredBase)
{
    const auto headers = ReadHeaders(kImageBase);
    ASSERT_TRUE(headers.has_value());
    const std::uintptr_t nt = kImageBase + headers->ntOffset;
    EXPECT_EQ(headers->sizeOfImage, 0x3A0000u);
    EXPECT_EQ(game_pe_walk::Dword(nt + 0x34), kImageBase);          // ImageBase
    EXPECT_EQ(game_pe_walk::Word(nt + 0x04), 0x014C);               // i386
    // ReadHeaders yields an empty optional when the headers cannot be walked; ntOffset is relative
    // to the image base, so nt is the absolute address of the NT headers that the raw Dword and
    // Word reads below index into.
    EXPECT_GT(headers->sizeOfImage, 0x79D0ECu - kImageBase);        // the highest address a plug-in uses

    std::vector<std::string> names;
    // ReadDescriptors returns descriptors in table order, so this comparison pins both the order
    // and the exact spelling, including the two KERNEL32 descriptors that differ only in case.
    for (const auto& descriptor : ReadDescriptors(kImageBase)) names.push_back(descriptor.name);
    EXPECT_EQ(names, (std::vector<std::string>{"KERNEL32.dll", "USER32.dll", "kernel32.dll", "WINMM.dll",
                                                "DINPUT8.dll", "fmodex.dll", "fmod_event.dll"}));
}

TEST_F(GameImage, EveryHookedImportIsFoundWhereTheGameCallsThroughIt)
{
    // Each hooked pair is checked twice, once by the independent header walk (FindImport) and once
    // by the builder's own record (ImportEntryAddress); agreement ties the parser to the layout
    // Build laid.
    for (const Hooked& hooked : HookedImports()) {
        // Tags every failure inside the loop with the dll!name pair under test.
        SCOPED_TRACE(std::string(hooked.dll) + "!" + hooked.name);
        const std::uintptr_t entry = FindImport(kImageBase, hooked.dll, hooked.name).entry;
        ASSERT_NE(entry, 0u);
        EXPECT_EQ(entry, standin_game::ImportEntryAddress(hooked.dll, hooked.name));
        EXPECT_NE(standin_game::OriginalImportTarget(hooked.dll, hooked.name), 0u);
        // Before any hooking, an entry must hold the builder's original target, and that target
        // must be non-zero, so a zeroed entry cannot pass.
        EXPECT_EQ(standin_game::ReadDword(entry), standin_game::OriginalImportTarget(hooked.dll, hooked.name));
    }
    // The affinity entry and the call site that goes through it are pinned at fixed addresses, so
    // a layout change that moves either one fails here.
    EXPECT_EQ(standin_game::ImportEntryAddress("KERNEL32.dll", "SetProcessAffinityMask"), 0x6381B4u);
    EXPECT_EQ(standin_game::ReadBytes(0x6154F9, 6), (std::vector<std::uint8_t>{0xFF, 0x15, 0xB4, 0x81, 0x63, 0x00}));
}

TEST_F(GameImage, ImportTableHasTheShapesHookingCodeMustHandle)
{
    const auto descriptors = ReadDescriptors(kImageBase);
    // Returns a copy of the descriptor whose name matches exactly, case included, which is how the
    // two KERNEL32 descriptors are told apart.
    auto named = [&](const char* name) {
        return *std::find_if(descriptors.begin(), descriptors.end(),
                             [&](const auto& d) { return d.name == name; });
    };
    // Sleep lives only in the second, lower-case KERNEL32 descriptor.
    EXPECT_EQ(FindImport(kImageBase, "KERNEL32.dll", "Sleep").entry,
              kImageBase + named("kernel32.dll").addressTableRva);
    // The DLL name matches across case, since "KERNEL32.dll" finds the lower-case descriptor, but
    // the function name does not: "sleep" finds nothing.
    EXPECT_EQ(FindImport(kImageBase, "KERNEL32.dll", "sleep").entry, 0u);

    // WINMM has no lookup list: as the loader leaves it, its address table
    // holds the addresses the loaded WINMM.dll exports.
    EXPECT_EQ(named("WINMM.dll").lookupRva, 0u);
    // The address table entry is compared with both the runtime lookup and the linked symbol, so
    // the entry must hold the loaded module's real export.
    const std::uintptr_t begin = standin_game::ImportEntryAddress("WINMM.dll", "timeBeginPeriod");
    EXPECT_EQ(standin_game::ReadDword(begin),
              reinterpret_cast<std::uintptr_t>(GetProcAddress(GetModuleHandleA("winmm.dll"), "timeBeginPeriod")));
    EXPECT_EQ(standin_game::ReadDword(begin), reinterpret_cast<std::uintptr_t>(&timeBeginPeriod));

    // USER32 imports by ordinal among its names, and its names still follow.
    const auto user32 = named("USER32.dll");
    // Walks the USER32 lookup list up to its zero terminator; in PE32 a set top bit marks an
    // import by ordinal rather than by name.
    int ordinals = 0;
    for (std::uint32_t i = 0;; ++i) {
        const std::uint32_t value = game_pe_walk::Dword(kImageBase + user32.lookupRva + i * 4);
        if (value == 0) break;
        if (value & 0x80000000u) ++ordinals;
    }
    EXPECT_GE(ordinals, 1);
    // Ordinal imports are looked up by "#" and the ordinal number, and they still get an entry.
    EXPECT_NE(standin_game::ImportEntryAddress("USER32.dll", "#10"), 0u);

    // Hints are 16-bit: some have a high byte a one-byte reader would misread.
    int wideHints = 0;
    // A hint above 0xFF has a non-zero high byte, so at least ten of the hooked imports exercise a
    // 16-bit hint read.
    for (const Hooked& hooked : HookedImports())
        if (FindImport(kImageBase, hooked.dll, hooked.name).hint > 0xFF) ++wideHints;
    EXPECT_GE(wideHints, 10);
}

TEST_F(GameImage, PagesAreProtectedLikeALoadedExecutableAndRegistered)
{
    struct Case {
        std::uintptr_t address;
        DWORD protect;
    };
    // One address per region: the headers at the base, two code addresses (the second is the
    // affinity call site), the import entry, and two data addresses; each must carry the
    // protection a loaded executable would give it.
    const Case cases[] = {
        {kImageBase, PAGE_READONLY},     {0x40D29A, PAGE_EXECUTE_READ}, {0x6154F9, PAGE_EXECUTE_READ},
        {0x6381B4, PAGE_READONLY},       {0x76E1C8, PAGE_READWRITE},    {0x79D0EC, PAGE_READWRITE},
    };
    for (const Case& c : cases) {
        MEMORY_BASIC_INFORMATION info{};
        // VirtualQuery returns the number of bytes it filled, which is the full structure on
        // success.
        ASSERT_EQ(VirtualQuery(reinterpret_cast<LPCVOID>(c.address), &info, sizeof info), sizeof info);
        EXPECT_EQ(info.Protect, c.protect) << std::hex << c.address;
    }

    // The image is registered as the process's main module, so a null module handle resolves to
    // it.
    EXPECT_EQ(GetModuleHandleW(nullptr), standin_game::Image());
    HMODULE owner = nullptr;
    // FROM_ADDRESS makes the lookup find the module that contains the call site;
    // UNCHANGED_REFCOUNT means no matching FreeLibrary is needed.
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(0x6154F9), &owner));
    EXPECT_EQ(owner, standin_game::Image());
    char path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(standin_game::Image(), path, MAX_PATH), 0u);
    EXPECT_EQ(std::string(path), standin_game::ImagePath());
    // The path uses forward slashes, so the file name is whatever follows the last '/'.
    EXPECT_EQ(standin_game::ImagePath().substr(standin_game::ImagePath().rfind('/') + 1), "Corvelle.exe");
}

TEST_F(GameImage, EachBuildLaysAPristineImage)
{
    // Snapshots an import entry, nine code bytes and a data word so that the rebuild can be
    // compared against them.
    const std::uintptr_t entry = standin_game::ImportEntryAddress("KERNEL32.dll", "SetProcessAffinityMask");
    const std::uint32_t target = standin_game::ReadDword(entry);
    const auto callBytes = standin_game::ReadBytes(0x40D29A, 9);
    const std::uint32_t bindings = standin_game::ReadDword(0x76E1C8);

    // Scribbles over all three regions, covering only five of the nine snapshotted code bytes.
    standin_game::WriteDword(entry, 0x12345678);
    standin_game::WriteBytes(0x40D29A, {0x90, 0x90, 0x90, 0x90, 0x90});
    standin_game::WriteDword(0x76E1C8, 0xFFFFFFFF);
    // A faulty build (bad PE signature, fmodex.dll left out) followed by a default one must undo
    // the fault and the omission as well as the writes.
    standin_game::Build({standin_game::HeaderFault::BadPeSignature, {"fmodex.dll"}, {}});
    standin_game::Build();

    EXPECT_EQ(standin_game::ReadDword(entry), target);
    EXPECT_EQ(standin_game::ReadBytes(0x40D29A, 9), callBytes);
    EXPECT_EQ(standin_game::ReadDword(0x76E1C8), bindings);
    EXPECT_TRUE(ReadHeaders(kImageBase).has_value());
    // The fmodex descriptor is back after the default build, although the previous build left it
    // out.
    EXPECT_NE(FindImport(kImageBase, "fmodex.dll", host::freshcoat::kFmodImports[0].name).entry, 0u);
    // Test writes leave the protection as it was.
    MEMORY_BASIC_INFORMATION info{};
    VirtualQuery(reinterpret_cast<LPCVOID>(entry), &info, sizeof info);
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
    // Two bytes before the end of the image, a four-byte read crosses the end and must throw
    // instead of being clipped.
    EXPECT_THROW(standin_game::ReadBytes(kImageBase + standin_game::kSizeOfImage - 2, 4), std::out_of_range);
    EXPECT_THROW(standin_game::WriteDword(kImageBase - 4, 0), std::out_of_range);
}

TEST(GameImageVariants, EachHeaderFaultBreaksOnlyItsField)
{
    using standin_game::HeaderFault;
    using standin_game::kSizeOfImage;
    using standin_game::ReadDword;
    // The NT headers are taken to start 0x80 past the base in every variant; only the e_lfanew
    // fault changes the pointer, and its check reads the pointer itself.
    const std::uintptr_t nt = kImageBase + 0x80;
    struct Case {
        HeaderFault fault;
        std::function<bool()> shows;
    };
    // Each check reads the raw field that its fault corrupts through ReadDword, bypassing the
    // header walk: the DOS signature word, the PE signature, e_lfanew at 0x3C, the import
    // directory RVA at nt + 0x80, and the Name field at offset 12 of the first descriptor.
    const Case cases[] = {
        {HeaderFault::BadDosSignature, [] { return (ReadDword(kImageBase) & 0xFFFF) != 0x5A4D; }},
        {HeaderFault::BadPeSignature, [&] { return ReadDword(nt) != 0x00004550; }},
        {HeaderFault::LfanewOutsideImage, [] { return ReadDword(kImageBase + 0x3C) >= kSizeOfImage; }},
        {HeaderFault::NoImportDirectory, [&] { return ReadDword(nt + 0x80) == 0; }},
        {HeaderFault::ImportDirectoryOutsideImage, [&] { return ReadDword(nt + 0x80) >= kSizeOfImage; }},
        {HeaderFault::FirstDescriptorNameZero,
         [&] { return ReadDword(nt + 0x80) != 0 && ReadDword(kImageBase + ReadDword(nt + 0x80) + 12) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // This suite has no fixture, so each case lays its own image; the faults stop the header
        // walk, not the builder's records.
        standin_game::Build({c.fault, {}, {}});
        EXPECT_TRUE(c.shows());
        // With any one of these faults the walk refuses the image, so even an import that is
        // normally present is not found.
        EXPECT_EQ(FindImport(kImageBase, "KERNEL32.dll", "GetProcAddress").entry, 0u);
        // The import data itself is untouched: the game still calls through it.
        const std::uintptr_t entry = standin_game::ImportEntryAddress("KERNEL32.dll", "SetProcessAffinityMask");
        EXPECT_EQ(entry, 0x6381B4u);
        EXPECT_EQ(standin_game::ReadDword(entry),
                  standin_game::OriginalImportTarget("KERNEL32.dll", "SetProcessAffinityMask"));
    }
}

TEST(GameImageVariants, DescriptorsCanBeLeftOutOrRenamed)
{
    const char* event = "?start@Event@FMOD@@QAG?AW4FMOD_RESULT@@XZ";
    const char* version = "?getVersion@System@FMOD@@QAG?AW4FMOD_RESULT@@PAI@Z";

    // Omission and renaming both match DLL names regardless of case: "FMOD_EVENT.DLL" removes the
    // lower-case fmod_event.dll descriptor, and fmodex.dll is given the upper-case name.
    standin_game::Build({standin_game::HeaderFault::None, {"FMOD_EVENT.DLL"}, {{"fmodex.dll", "FMODEX.DLL"}}});
    // The header walk and the builder's record both lose the omitted descriptor.
    EXPECT_EQ(FindImport(kImageBase, "fmod_event.dll", event).entry, 0u);
    EXPECT_EQ(standin_game::ImportEntryAddress("fmod_event.dll", event), 0u);
    std::vector<std::string> names;
    for (const auto& descriptor : ReadDescriptors(kImageBase)) names.push_back(descriptor.name);
    // A renamed descriptor appears once under its new spelling and not under its old one.
    EXPECT_EQ(std::count(names.begin(), names.end(), "FMODEX.DLL"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "fmodex.dll"), 0);
    // Renaming keeps the entry where the game's thunks expect it.
    EXPECT_EQ(FindImport(kImageBase, "fmodex.dll", version).entry, 0x638014u);
    EXPECT_EQ(standin_game::ImportEntryAddress("fmodex.dll", version), 0x638014u);

    // Omitting "kernel32.dll" drops both KERNEL32 descriptors: Sleep, from the lower-case one, and
    // GetProcAddress both lose their entries, while other DLLs stay.
    standin_game::Build({standin_game::HeaderFault::None, {"kernel32.dll"}, {}});
    EXPECT_EQ(standin_game::ImportEntryAddress("KERNEL32.dll", "Sleep"), 0u);
    EXPECT_EQ(standin_game::ImportEntryAddress("KERNEL32.dll", "GetProcAddress"), 0u);
    EXPECT_NE(FindImport(kImageBase, "USER32.dll", "ClipCursor").entry, 0u);
}

} // namespace
