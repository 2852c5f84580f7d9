// What every plug-in must do in any process, and Freshcoat in the host.

#include "host/freshcoat.h"
#include "testbed/game/image_layout_table.h"
#include "testbed/game/standin_game.h"
#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_freshcoat.h"
#include "testbed/lane/lane_plugins.h"
#include "testbed/lane/lane_report.h"

#include <algorithm>

namespace lane {
namespace {

namespace layout = standin_game::layout;

// The game's imports that Freshcoat hooks by name: each feature adds its
// own as it lands (raw mouse input; the cursor clip and the settings
// guard; the version answers, the timer period, GetTickCount and Sleep;
// the render probe; the start-up profiler's file, read, library and window
// calls; the crash handling's filter), and every entry of the two FMOD DLLs
// (the audio hooks). Every other entry must stay as the loader filled it.
const std::vector<std::string> kHookedByName = {
    "DirectInput8Create", "ClipCursor",      "SystemParametersInfoA", "SystemParametersInfoW",
    "GetVersionExA",      "GetVersionExW",   "timeBeginPeriod",       "timeEndPeriod",
    "GetTickCount",       "Sleep",           "GetProcAddress",        "CreateFileA",
    "CreateFileW",        "ReadFile",        "LoadLibraryA",          "LoadLibraryW",
    "CreateWindowExA",    "CreateWindowExW", "SetUnhandledExceptionFilter"};

// The game's code Freshcoat patches: the frame limiter's call of the
// frame-time routine (its displacement) and its frame duration, the game's
// affinity call (all six bytes) and the displacements of the seven audio
// start-up calls.
struct Patched {
    std::uintptr_t address;
    std::size_t size;
};
std::vector<Patched> FreshcoatPatches()
{
    std::vector<Patched> patches = {{standin_game::kFrameTimeCall + 1, 4},
                                    {standin_game::kFrameDurationImmediate, 4},
                                    {standin_game::kAffinityCall, 6}};
    for (const auto& row : host::freshcoat::kAudioStartupCalls) patches.push_back({layout::kImageBase + row.site + 1, 4});
    return patches;
}

bool IsFmodDll(const std::string& dll)
{
    return lstrcmpiA(dll.c_str(), "fmodex.dll") == 0 || lstrcmpiA(dll.c_str(), "fmod_event.dll") == 0;
}

bool FreshcoatHooksByName(const std::string& function)
{
    return std::find(kHookedByName.begin(), kHookedByName.end(), function) != kHookedByName.end();
}

// The name the host's layout gives an entry the loader bound without a
// lookup list (WINMM's), where the import table itself keeps none.
std::string LayoutName(const ImportEntry& import)
{
    for (const layout::DescriptorSpec& descriptor : layout::Descriptors())
        for (const layout::ImportSpec& spec : descriptor.imports)
            if (spec.name && layout::EntryAddress(descriptor.dll, spec.name) == import.entry) return spec.name;
    return "";
}

// Every byte of [begin, end) kept, except entries Freshcoat may hook and
// the code it may patch (`patched`): the check names those it changed.
// `hostLayout`: the image is the game-shaped host, whose unnamed entries
// take their names from its layout.
void CompareKeepingHookedEntries(const char* plugin, const char* what, HMODULE image, std::uintptr_t begin,
                                 const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after,
                                 const std::vector<Patched>& patched = {}, bool hostLayout = false)
{
    std::vector<std::uint8_t> expected = before;
    std::string changed;
    for (const Patched& site : patched) {
        const std::size_t at = site.address - begin;
        if (site.address < begin || at + site.size > expected.size() || after.size() != expected.size()) continue;
        if (std::equal(after.begin() + at, after.begin() + at + site.size, expected.begin() + at)) continue;
        std::copy(after.begin() + at, after.begin() + at + site.size, expected.begin() + at);
        changed += (changed.empty() ? "" : " ") + Hex(static_cast<std::uint32_t>(site.address));
    }
    std::string hooked;
    int fmodHooked = 0;
    for (const ImportEntry& import : ModuleImports(image)) {
        if (import.entry < begin || import.entry + 4 > begin + expected.size() || after.size() != expected.size()) continue;
        const std::size_t at = import.entry - begin;
        if (std::equal(after.begin() + at, after.begin() + at + 4, expected.begin() + at)) continue;
        const std::string function =
            import.function.empty() && hostLayout ? LayoutName(import) : import.function;
        const bool fmod = IsFmodDll(import.dll) && !function.empty();
        if (!fmod && !FreshcoatHooksByName(function)) continue;
        std::copy(after.begin() + at, after.begin() + at + 4, expected.begin() + at);
        if (fmod) ++fmodHooked;
        else hooked += (hooked.empty() ? "" : " ") + import.dll + "!" + function;
    }
    if (fmodHooked != 0) hooked += (hooked.empty() ? "" : " ") + std::to_string(fmodHooked) + " FMOD methods";
    const std::string differences = Differences(begin, expected, after);
    std::string name = std::string(what) + " (import entries hooked: " + (hooked.empty() ? "none" : hooked);
    if (!patched.empty()) name += "; code patched at: " + (changed.empty() ? std::string("none") : changed);
    Check(plugin, name + ")", differences.empty(), differences);
}

} // namespace

HMODULE ModuleAt(std::uintptr_t address)
{
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(address), &module);
    return module;
}

HMODULE LoadChecked(const std::string& dir, const char* file, const char* plugin)
{
    const LoadedPlugin loaded = LoadPlugin(dir + "\\" + file, plugin);
    Check(plugin, "loads with LoadLibraryA", loaded.handle != nullptr, loaded.error);
    if (loaded.handle == nullptr) return nullptr;
    Check(plugin, "InitializeASI returns with ESP, EBX, ESI, EDI and EBP as the loader left them",
          loaded.initializeKeptRegisters);
    return loaded.handle;
}

void CheckFreshcoatInHost(const std::string& dir)
{
    const auto image = reinterpret_cast<HMODULE>(layout::kImageBase);
    RouteFrameTimeThroughRecorder();
    const std::vector<std::uint8_t> before = ReadImage(layout::kImageBase, layout::kImageEnd);
    PrepareFreshcoatPlatform(dir);
    HMODULE freshcoat = LoadChecked(dir, "Freshcoat.asi", "Freshcoat");
    if (freshcoat == nullptr) {
        CheckFreshcoatPlatform(nullptr, false);
        return;
    }
    AwaitInstallerInOwnCode(freshcoat);
    std::vector<DWORD> codes;
    std::string why;
    const bool ended = WaitForModuleThreads(freshcoat, 120000, &codes, &why);
    // First, while the main thread's x87 word is as the installer left it.
    CheckFreshcoatPlatform(freshcoat, ended);
    Check("Freshcoat", "its installer thread ends with exit code 0",
          ended && codes.size() == 1 && codes[0] == 0,
          ended ? std::to_string(codes.size()) + " thread(s), first exit code " + (codes.empty() ? "-" : Hex(codes[0])) : why);
    // The code, data and headers stay but for the frame limiter's two
    // sites and the affinity call; import entries change only where
    // Freshcoat hooks by name.
    CompareKeepingHookedEntries("Freshcoat", "the host's image is unchanged elsewhere", image, layout::kImageBase,
                                before, ReadImage(layout::kImageBase, layout::kImageEnd), FreshcoatPatches(), true);
    // Before the input checks make the game's window: the first window call
    // through the host's entries is the profiler check's failing one.
    CheckFreshcoatStartupHooks(freshcoat, dir);
    CheckFreshcoatCrashDump(freshcoat, dir);
    CheckFreshcoatPacing(freshcoat);
    CheckFreshcoatInput(freshcoat);
    CheckFreshcoatRender(freshcoat);
    CheckFreshcoatAudio(freshcoat);
}

void CheckPlugInsInPlainProgram(const std::string& dir)
{
    const auto image = GetModuleHandleA(nullptr);
    const auto base = reinterpret_cast<std::uintptr_t>(image);
    const auto nt = base + *reinterpret_cast<const std::uint32_t*>(base + 0x3C);
    const std::uintptr_t end = base + *reinterpret_cast<const std::uint32_t*>(nt + 0x50);
    PrepareFreshcoatRenderOff(dir);
    // The frame-time call Freshcoat's frame limiter looks for: not a call here.
    const std::uintptr_t frameTimeCall = standin_game::kFrameTimeCall;
    const bool inside = frameTimeCall < end;
    const std::uint8_t byte = inside ? ReadImage(frameTimeCall, frameTimeCall + 1).at(0) : 0;
    Check("plain", "the program's byte at 0x40D29A is not E8 (it is " + Hex(byte) + ")",
          base == 0x400000 && inside && byte != 0xE8);

    struct Plugin {
        const char* file;
        const char* name;
    };
    for (const Plugin& plugin : {Plugin{"Bindery.asi", "Bindery"}, Plugin{"Farsight.asi", "Farsight"},
                                 Plugin{"Stainward.dll", "Stainward"}, Plugin{"Faultbox.asi", "Faultbox"},
                                 Plugin{"Freshcoat.asi", "Freshcoat"}}) {
        const std::vector<std::uint8_t> before = ReadImage(base, end);
        HMODULE module = LoadChecked(dir, plugin.file, plugin.name);
        if (module == nullptr) continue;
        std::vector<DWORD> codes;
        std::string why;
        if (std::string(plugin.name) == "Freshcoat") {
            const bool ended = WaitForModuleThreads(module, 120000, &codes, &why);
            Check(plugin.name, "in a plain program its installer thread ends with exit code 0",
                  ended && codes.size() == 1 && codes[0] == 0, why);
            CompareKeepingHookedEntries(plugin.name, "changes none of a plain program's code", image, base, before,
                                        ReadImage(base, end));
            CheckFreshcoatRenderOff(image, module);
        } else {
            // A worker would have started by now if the plug-in had taken
            // this program for the game.
            Sleep(500);
            const std::string differences = Differences(base, before, ReadImage(base, end));
            Check(plugin.name, "changes no byte of a plain program", differences.empty(), differences);
        }
    }
}

} // namespace lane
