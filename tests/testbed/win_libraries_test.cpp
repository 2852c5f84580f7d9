// System libraries in the stand-in Windows layer: which are loaded, what
// each exports, and LoadLibraryA/W.

#include "testbed/game/standin_game.h"
#include "testbed/win/direct_input.h"
#include "testbed/win/libraries_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using standin::ModulePresence;

// Stands in for a module the loader mapped.
alignas(16) unsigned char pluginImage[64];

// The address of pluginImage serves as the module handle, so the handle and the address range
// registered in SetUp describe the same bytes.
HMODULE Plugin()
{
    return reinterpret_cast<HMODULE>(pluginImage);
}

// Resolves an export by module name the way code under test would: GetModuleHandleA first, then
// GetProcAddress on whatever handle that gives.
void* Export(const char* module, const char* function)
{
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(module), function));
}

// SetUp registers pluginImage as a module loaded from a full path, spanning its 64 bytes, and
// TearDown unregisters it before Reset. LoadLibraryOfARegisteredModuleTakesAReference relies on
// this registration.
class Libraries : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin::RegisterModule(Plugin(), "C:\\Games\\Corvelle\\Freshcoat.asi",
                                reinterpret_cast<std::uintptr_t>(pluginImage),
                                reinterpret_cast<std::uintptr_t>(pluginImage) + sizeof pluginImage,
                                nullptr);
    }
    void TearDown() override
    {
        standin::UnregisterModule(Plugin());
        standin::Reset();
    }
};

TEST_F(Libraries, EachSystemModuleExportsOnlyTheFunctionsOfItsDll)
{
    struct Case {
        const char* module;
        const char* function;
        void* expected;
    };
    // Each row gives the pointer GetProcAddress must return, or null where that module must not
    // have the name. Lookups are per module, so GetTickCount resolves in kernel32 but not in
    // user32. Module names match regardless of case and with or without ".dll", as "WINMM.dll" and
    // "winmm" show.
    const Case cases[] = {
        {"kernel32.dll", "GetTickCount", reinterpret_cast<void*>(&GetTickCount)},
        {"kernel32.dll", "LoadLibraryW", reinterpret_cast<void*>(&LoadLibraryW)},
        {"kernel32.dll", "SetProcessInformation", reinterpret_cast<void*>(&SetProcessInformation)},
        {"user32.dll", "GetTickCount", nullptr},
        {"user32.dll", "ClipCursor", reinterpret_cast<void*>(&ClipCursor)},
        {"user32.dll", "SetProcessDpiAwarenessContext",
         reinterpret_cast<void*>(&SetProcessDpiAwarenessContext)},
        {"user32.dll", "SetProcessDPIAware", reinterpret_cast<void*>(&SetProcessDPIAware)},
        {"kernel32.dll", "SetProcessDPIAware", nullptr},
        {"WINMM.dll", "timeBeginPeriod", reinterpret_cast<void*>(&timeBeginPeriod)},
        {"winmm", "timeEndPeriod", reinterpret_cast<void*>(&timeEndPeriod)},
        {"kernel32.dll", "timeBeginPeriod", nullptr},
        {"user32.dll", "timeGetTime", nullptr},
        // Forwarded on Windows from kernel32 to ntdll: both give it.
        {"ntdll.dll", "RtlCaptureStackBackTrace", reinterpret_cast<void*>(&RtlCaptureStackBackTrace)},
        {"kernel32.dll", "RtlCaptureStackBackTrace", reinterpret_cast<void*>(&RtlCaptureStackBackTrace)},
        {"ntdll.dll", "GetTickCount", nullptr},
        // Stand-in exports that belong to no system DLL, and the C library.
        {"kernel32.dll", "_commit", nullptr},
        {"ntdll.dll", "standin_wcstoul", nullptr},
        {"kernel32.dll", "malloc", nullptr},
        // Names are case-sensitive.
        {"kernel32.dll", "gettickcount", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module) + "!" + c.function);
        SetLastError(0);
        EXPECT_EQ(Export(c.module, c.function), c.expected);
        // A found export leaves the last error at the 0 set just before the lookup; a missing one
        // sets ERROR_PROC_NOT_FOUND.
        EXPECT_EQ(GetLastError(), c.expected ? 0u : static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
}

TEST_F(Libraries, AHiddenExportIsNotFoundUntilShownOrReset)
{
    // HideExport matches module names regardless of case: hidden through "USER32.DLL", the export
    // is missing when looked up through "user32.dll".
    standin::HideExport("USER32.DLL", "SetProcessDpiAwarenessContext");
    SetLastError(0);
    EXPECT_EQ(Export("user32.dll", "SetProcessDpiAwarenessContext"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_NE(Export("user32.dll", "SetProcessDPIAware"), nullptr) << "only that export";

    // With false as the third argument, the same call shows the export again.
    standin::HideExport("user32.dll", "SetProcessDpiAwarenessContext", false);
    EXPECT_EQ(Export("user32.dll", "SetProcessDpiAwarenessContext"),
              reinterpret_cast<void*>(&SetProcessDpiAwarenessContext));

    standin::HideExport("kernel32.dll", "SetProcessInformation");
    EXPECT_EQ(Export("kernel32.dll", "SetProcessInformation"), nullptr);
    // Reset also brings back every hidden export.
    standin::Reset();
    EXPECT_EQ(Export("kernel32.dll", "SetProcessInformation"),
              reinterpret_cast<void*>(&SetProcessInformation));
}

TEST_F(Libraries, LoadLibraryFindsLoadsOrRefusesByPresence)
{
    struct Case {
        const char* setModule;      // null: presence left at its default
        ModulePresence presence;
        const char* name;           // as passed to LoadLibrary
        bool found;
        bool loadedAfter;           // GetModuleHandle finds `setModule` afterwards
    };
    // kernel32 is loaded by default. Names match regardless of case, without an extension, or by
    // full path, but "winmm." with a bare dot does not. Absent refuses even kernel32, and unknown
    // or empty names fail. A Loadable module is loaded after a successful call, and
    // GetModuleHandleA then returns the same handle that LoadLibrary gave.
    const Case cases[] = {
        {nullptr, ModulePresence::Loaded, "kernel32.dll", true, true},
        {"user32.dll", ModulePresence::Loaded, "USER32", true, true},
        {"user32.dll", ModulePresence::Loadable, "user32.dll", true, true},
        {"winmm.dll", ModulePresence::Loadable, "C:\\Windows\\system32\\WINMM.DLL", true, true},
        {"winmm.dll", ModulePresence::Loadable, "winmm.", false, false},  // no extension
        {"winmm.dll", ModulePresence::Absent, "winmm.dll", false, false},
        {"kernel32.dll", ModulePresence::Absent, "kernel32.dll", false, false},
        {nullptr, ModulePresence::Loaded, "nosuch.dll", false, false},
        {nullptr, ModulePresence::Loaded, "", false, false},
    };
    // Every row runs through both LoadLibraryA and LoadLibraryW; the W call receives the name
    // widened by standin::Widen.
    for (const bool wide : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(wide ? "W " : "A ") + c.name);
            // Reset on each row keeps presence set, or a module loaded, by one row from carrying
            // over, and leaves LoadLibraryCalls holding only the call this row makes.
            standin::Reset();
            if (c.setModule)
                standin::SetSystemModulePresence(c.setModule, c.presence);
            SetLastError(0);
            const HMODULE loaded =
                wide ? LoadLibraryW(standin::Widen(c.name).c_str()) : LoadLibraryA(c.name);
            EXPECT_EQ(loaded != nullptr, c.found);
            EXPECT_EQ(GetLastError(), c.found ? 0u : static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
            if (c.setModule) {
                const HMODULE handle = GetModuleHandleA(c.setModule);
                EXPECT_EQ(handle != nullptr, c.loadedAfter);
                if (c.found) {
                    EXPECT_EQ(handle, loaded);
                }
            }
            // The name is logged as passed, even when the call fails.
            EXPECT_EQ(standin::LoadLibraryCalls(), std::vector<std::string>{c.name});
        }
    }
}

TEST_F(Libraries, ALoadedModuleExportsItsFunctionsAndResetUnloadsIt)
{
    standin::SetSystemModulePresence("winmm.dll", ModulePresence::Loadable);
    EXPECT_EQ(GetModuleHandleA("winmm.dll"), nullptr);
    const HMODULE winmm = LoadLibraryW(u"winmm.dll");
    ASSERT_NE(winmm, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod")),
              reinterpret_cast<void*>(&timeBeginPeriod));
    // A second load under another spelling returns the handle of the first load.
    EXPECT_EQ(LoadLibraryA("WINMM"), winmm) << "a second load finds the same module";

    // Set absent again: the old handle is no module any more.
    standin::SetSystemModulePresence("winmm.dll", ModulePresence::Absent);
    SetLastError(0);
    // Once the module is set Absent, its old handle fails with ERROR_MOD_NOT_FOUND rather than
    // ERROR_PROC_NOT_FOUND, so the handle is checked before the export.
    EXPECT_EQ(GetProcAddress(winmm, "timeBeginPeriod"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    char path[MAX_PATH] = {};
    EXPECT_EQ(GetModuleFileNameA(winmm, path, MAX_PATH), 0u);

    // Back to the defaults: winmm loaded, with the handle it always had.
    standin::Reset();
    // The handle after Reset equals the one LoadLibraryW returned, so winmm keeps one handle
    // across presence changes. Reset also empties the call log.
    EXPECT_EQ(GetModuleHandleA("winmm.dll"), winmm);
    EXPECT_TRUE(standin::LoadLibraryCalls().empty());
}

TEST_F(Libraries, ResetPutsEveryModuleBackToItsDefault)
{
    for (const char* name : {"ntdll.dll", "kernel32.dll", "user32.dll", "winmm.dll"})
        standin::SetSystemModulePresence(name, ModulePresence::Absent);
    // ddraw.dll can be marked Loaded even though the layer has no exports for it; it then has a
    // handle but resolves nothing.
    standin::SetSystemModulePresence("ddraw.dll", ModulePresence::Loaded);
    ASSERT_NE(GetModuleHandleA("ddraw.dll"), nullptr);
    EXPECT_EQ(Export("ddraw.dll", "GetTickCount"), nullptr) << "a module the layer has no exports of";

    standin::Reset();

    // After Reset all four system modules are present again, even though each was set Absent
    // above.
    for (const char* name : {"ntdll.dll", "kernel32.dll", "user32.dll", "winmm.dll"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(GetModuleHandleA(name), nullptr);
    }
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA("ddraw.dll"), nullptr) << "unknown to the layer: absent";
    EXPECT_EQ(LoadLibraryA("ddraw.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(Libraries, LoadLibraryOfARegisteredModuleTakesAReference)
{
    // One load uses the bare file name and one a full path in different case; both find the
    // registered module. The expected count of 3 is one reference from registration plus one for
    // each of these two loads.
    EXPECT_EQ(LoadLibraryA("Freshcoat.asi"), Plugin());
    EXPECT_EQ(LoadLibraryW(u"C:\\Games\\Corvelle\\freshcoat.asi"), Plugin());
    EXPECT_EQ(standin::ModuleReferenceCount(Plugin()), 3);
}

TEST_F(Libraries, NullNamesAreRefusedAndCallsAreRecordedAsPassed)
{
    SetLastError(0);
    // A null name fails with ERROR_INVALID_PARAMETER. The log check below lists only the two later
    // calls, so null calls are not logged.
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    LoadLibraryW(u"caf\u00E9.dll");
    LoadLibraryA("User32");
    // Wide names are logged as UTF-8, so é appears as its two UTF-8 bytes.
    EXPECT_EQ(standin::LoadLibraryCalls(),
              (std::vector<std::string>{"caf\xC3\xA9.dll", "User32"}));
}

// The C functions the stand-in library defines, read from its dynamic
// symbol table.
std::vector<std::string> StandinFunctions()
{
    Dl_info info{};
    // dladdr on GetTickCount gives the path of the shared object that defines it. If it cannot,
    // the list comes back empty, and the size check in the test turns that into a failure.
    if (dladdr(reinterpret_cast<void*>(&GetTickCount), &info) == 0 || info.dli_fname == nullptr)
        return {};
    std::ifstream file(info.dli_fname, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // at returns a pointer into bytes only when the span from offset for size bytes lies wholly
    // inside the file, and null otherwise. offset is checked first so that bytes.size() - offset
    // cannot wrap.
    const auto at = [&](std::size_t offset, std::size_t size) {
        return offset <= bytes.size() && size <= bytes.size() - offset ? bytes.data() + offset : nullptr;
    };
    // The file is read as 32-bit ELF: the file header, then the section header table at e_shoff.
    Elf32_Ehdr header;
    if (!at(0, sizeof header))
        return {};
    std::memcpy(&header, bytes.data(), sizeof header);
    std::vector<std::string> names;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf32_Shdr section;
        // Section header i sits at e_shoff + i * sizeof(Elf32_Shdr). A header past the end of the
        // file empties the whole result rather than leaving it partial.
        const char* place = at(header.e_shoff + i * sizeof section, sizeof section);
        if (!place)
            return {};
        std::memcpy(&section, place, sizeof section);
        if (section.sh_type != SHT_DYNSYM)
            continue;
        Elf32_Shdr strings;
        // For a dynamic-symbol section, sh_link is the index of its string table, which is found
        // in the same header table.
        const char* stringsPlace = at(header.e_shoff + section.sh_link * sizeof strings, sizeof strings);
        if (!stringsPlace)
            return {};
        std::memcpy(&strings, stringsPlace, sizeof strings);
        // Only whole entries are read: with sh_size 160 and 16-byte Elf32_Sym entries, the offsets
        // run 0, 16, …, 144, giving ten symbols.
        for (std::size_t offset = 0; offset + sizeof(Elf32_Sym) <= section.sh_size; offset += sizeof(Elf32_Sym)) {
            Elf32_Sym symbol;
            std::memcpy(&symbol, at(section.sh_offset + offset, sizeof symbol), sizeof symbol);
            const char* name = at(strings.sh_offset + symbol.st_name, 1);
            // A symbol is kept when it is defined, has function type, has a name inside the file,
            // and does not start with "_Z". That last test drops C++ mangled names, so only C
            // functions remain.
            if (symbol.st_shndx != SHN_UNDEF && ELF32_ST_TYPE(symbol.st_info) == STT_FUNC && name &&
                std::strncmp(name, "_Z", 2) != 0)
                names.push_back(name);
        }
    }
    return names;
}

TEST_F(Libraries, EveryStandInFunctionIsExportedByASystemDll)
{
    // The stand-in's own entry points for module code, which no Windows DLL has.
    const std::vector<std::string> ownHelpers = {"_commit", "standin_CodeDepth", "standin_EnterCode",
                                                 "standin_LeaveCode", "standin_RecordMessageLine",
                                                 "standin_wcstoul"};
    const char* const dlls[] = {"ntdll.dll",   "kernel32.dll", "user32.dll",   "winmm.dll",
                                "dinput8.dll", "d3d9.dll",     "dbghelp.dll",  "ucrtbase.dll",
                                "api-ms-win-crt-runtime-l1-1-0.dll", "msvcrt.dll"};
    // Exports that each C runtime gives from a stand-in function of its own.
    const char* const sharedNames[] = {"_set_invalid_parameter_handler", "_set_purecall_handler"};
    const std::vector<std::string> functions = StandinFunctions();
    // A list of 50 or fewer names is taken to mean that the symbol table was not read.
    ASSERT_GT(functions.size(), 50u) << "the library's symbol table was not read";
    // dlopen(nullptr) gives the global lookup handle, and dlsym on it yields each function's own
    // address for the shared-name check.
    void* const self = dlopen(nullptr, RTLD_LAZY);
    for (const std::string& function : functions) {
        if (std::find(ownHelpers.begin(), ownHelpers.end(), function) != ownHelpers.end())
            continue;
        const FARPROC address = reinterpret_cast<FARPROC>(dlsym(self, function.c_str()));
        bool exported = false;
        for (const char* dll : dlls) {
            // Each DLL is loaded through LoadLibraryA before the lookup, so modules that are not
            // loaded by default are searched too.
            const HMODULE module = LoadLibraryA(dll);
            // A function passes when any listed DLL exports its name. For the C runtime handlers,
            // it also passes when one of the shared export names resolves to this very function.
            exported = exported || GetProcAddress(module, function.c_str()) != nullptr;
            for (const char* name : sharedNames)
                exported = exported || (address != nullptr && GetProcAddress(module, name) == address);
        }
        EXPECT_TRUE(exported) << function << " is exported by no system DLL: give it its row";
    }
}

TEST(LibrariesOfTheGame, TheGameImageLoadsTheSystemDllsItImportsFrom)
{
    standin::Reset();
    // dinput8 is only Loadable here, so it is building the game image that loads it, after which
    // DirectInput8Create resolves through it.
    standin::SetSystemModulePresence("dinput8.dll", ModulePresence::Loadable);
    standin_game::Build();
    EXPECT_EQ(Export("DINPUT8.dll", "DirectInput8Create"),
              reinterpret_cast<void*>(&DirectInput8Create));
    // With the game image built, the defaults that Reset restores include dinput8.
    standin::Reset();
    EXPECT_NE(GetModuleHandleA("dinput8.dll"), nullptr) << "a process of that image has it from its start";
}

} // namespace
