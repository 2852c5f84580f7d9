// Freshcoat's render probe in the game-shaped host, on Wine's own d3d9.dll:
// the host loads it and looks Direct3DCreate9 up through its own KERNEL32
// import entries, as the game does, and calls what it got; the check
// compares every answer with what Wine's d3d9 gives the lane directly (the
// lane's own imports are Freshcoat-free), so a result that Freshcoat
// changed on its way to the caller shows. Every call is made as the game
// makes it (stack aligned to 4 bytes only, marks in EBX, ESI, EDI and EBP)
// and must remove exactly its arguments.
//
// Whether Wine's Direct3D gives an object and a device depends on the
// machine's display and OpenGL; what it gave is noted, and each answer is
// judged only against Wine's own answer to the same call.

#include "testbed/game/image_layout_table.h"
#include "testbed/game/register_marks.h"
#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_freshcoat.h"
#include "testbed/lane/lane_plugins.h"
#include "testbed/lane/lane_report.h"
#include "tests/support/x87_control_word.h"

#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

// The name the game looks up, exported by the lane's runtime too: a lookup
// of it in a module other than d3d9.dll finds something, so a lookup that
// Freshcoat wrongly replaced would show. Never called.
extern "C" __declspec(dllexport) void* Direct3DCreate9(unsigned)
{
    return nullptr;
}

namespace lane {
namespace {

namespace layout = standin_game::layout;
using standin_game::CallLikeTheGame;
using standin_game::StrictCallOutcome;

constexpr std::uint32_t kSdkVersion = 32;
// Published Direct3D 9 values.
constexpr std::uint32_t kDeviceTypeHal = 1;
constexpr std::uint32_t kSoftwareVertexProcessing = 0x20;
// Wine, like Windows, sets the creating thread's x87 word to single
// precision unless asked to keep it; the later checks need it as it is.
constexpr std::uint32_t kFpuPreserve = 0x2;
constexpr std::uint32_t kSwapEffectDiscard = 1;
constexpr int kReleaseSlot = 2;
constexpr int kCreateDeviceSlot = 16;
constexpr int kTestCooperativeLevelSlot = 3;
constexpr int kResetSlot = 16;
constexpr int kGetSwapChainSlot = 14;                 // IDirect3DDevice9
constexpr int kGetPresentParametersSlot = 9;          // IDirect3DSwapChain9

// The runtime's presentation record: 14 consecutive 32-bit fields.
struct Presentation {
    std::uint32_t backBufferWidth, backBufferHeight, backBufferFormat, backBufferCount;
    std::uint32_t multiSampleType, multiSampleQuality, swapEffect;
    std::uint32_t deviceWindow, windowed, autoDepthStencil, autoDepthStencilFormat, flags;
    std::uint32_t refreshRate, presentationInterval;
};
static_assert(sizeof(Presentation) == 56);

std::uint32_t Word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

std::uint32_t Word(HWND window)
{
    return Word(static_cast<const void*>(window));
}

void* Pointer(std::uint32_t word)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(word));
}

bool InModule(HMODULE module, std::uint32_t address)
{
    return module != nullptr && address != 0 && ModuleAt(address) == module;
}

const std::uint32_t* Table(std::uint32_t object)
{
    return object ? *reinterpret_cast<const std::uint32_t* const*>(Pointer(object)) : nullptr;
}

std::uint32_t Slot(std::uint32_t object, int slot)
{
    const std::uint32_t* table = Table(object);
    return table ? table[slot] : 0;
}

bool Clean(const StrictCallOutcome& outcome)
{
    return outcome.stackLeft == 0 && outcome.marksKept;
}

std::string Kept(const StrictCallOutcome& outcome)
{
    return "arguments left on the stack: " + std::to_string(outcome.stackLeft) + " bytes, registers " +
           (outcome.marksKept ? "kept" : "changed");
}

StrictCallOutcome ThroughHostEntry(const char* function, const std::vector<std::uint32_t>& arguments)
{
    return CallLikeTheGame(layout::EntryAddress("KERNEL32.dll", function), true, arguments);
}

void Release(std::uint32_t object)
{
    if (object) CallLikeTheGame(Slot(object, kReleaseSlot), false, {object});
}

HWND OpenWindow(const wchar_t* title, int x, int y)
{
    return CreateWindowExW(0, L"STATIC", title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y, 320, 240, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// A device's focus window and, a window of its own, its device window:
// a reset that names no window can then tell the one Freshcoat remembered
// (the device window) from the focus window.
struct Windows {
    HWND focus = nullptr;
    HWND device = nullptr;
};

Windows OpenWindows(const wchar_t* focusTitle, const wchar_t* deviceTitle, int x)
{
    return {OpenWindow(focusTitle, x, 40), OpenWindow(deviceTitle, x, 300)};
}

void Close(const Windows& windows)
{
    if (windows.focus) DestroyWindow(windows.focus);
    if (windows.device) DestroyWindow(windows.device);
}

// A windowed record for the HAL device: the back buffer takes the window's
// size and the display's format.
Presentation WindowedRecord(HWND deviceWindow)
{
    Presentation record{};
    record.backBufferCount = 1;
    record.swapEffect = kSwapEffectDiscard;
    record.deviceWindow = Word(deviceWindow);
    record.windowed = 1;
    return record;
}

// The runtime's own account of what a device was last created or reset
// with: its implicit swap chain's presentation parameters.
bool HeldParameters(std::uint32_t device, Presentation* held)
{
    std::uint32_t chain = 0;
    const StrictCallOutcome got = CallLikeTheGame(Slot(device, kGetSwapChainSlot), false, {device, 0, Word(&chain)});
    if (static_cast<std::int32_t>(got.result) < 0 || chain == 0) return false;
    const StrictCallOutcome read = CallLikeTheGame(Slot(chain, kGetPresentParametersSlot), false, {chain, Word(held)});
    Release(chain);
    return static_cast<std::int32_t>(read.result) >= 0;
}

std::string Describe(const Presentation& record)
{
    return std::to_string(record.backBufferWidth) + "x" + std::to_string(record.backBufferHeight) + " fmt " +
           std::to_string(record.backBufferFormat) + ", window " + Hex(record.deviceWindow) + ", windowed " +
           std::to_string(record.windowed) + ", refresh " + std::to_string(record.refreshRate) + ", interval " +
           Hex(record.presentationInterval);
}

struct Creation {
    StrictCallOutcome call;
    std::uint32_t device = 0;
    Presentation record{};
};

Creation CreateDevice(std::uint32_t method, std::uint32_t direct3d, const Windows& windows)
{
    Creation creation;
    creation.record = WindowedRecord(windows.device);
    creation.call = CallLikeTheGame(method, false,
                                    {direct3d, 0, kDeviceTypeHal, Word(windows.focus), kSoftwareVertexProcessing | kFpuPreserve,
                                     Word(&creation.record), Word(&creation.device)});
    return creation;
}

// Wine's d3d9 as the lane's own calls find it, before Freshcoat sees its
// objects: the object, its CreateDevice, a device on a window of its own
// and that device's TestCooperativeLevel and Reset.
struct Wine {
    HMODULE d3d9 = nullptr;
    std::uint32_t object = 0;
    std::uint32_t createDevice = 0;
    Windows windows;
    Creation creation;
    std::uint32_t testCooperativeLevel = 0;
    std::uint32_t reset = 0;
};

// The device's two redirected methods, TestCooperativeLevel and Reset,
// against Wine's own (`wine`, a device Freshcoat has not seen, on a window
// of its own, and its methods read before Freshcoat placed its own).
void CheckDeviceMethods(HMODULE freshcoat, const Windows& windows, const Creation& hooked, const Wine& wine)
{
    const std::uint32_t wineTestCooperativeLevel = wine.testCooperativeLevel;
    const std::uint32_t wineReset = wine.reset;
    const std::uint32_t wineDevice = wine.creation.device;
    const std::uint32_t device = hooked.device;
    Check("Freshcoat", "the device's slots 3 (TestCooperativeLevel) and 16 (Reset), Wine's before, now lead into Freshcoat",
          InModule(freshcoat, Slot(device, kTestCooperativeLevelSlot)) && InModule(freshcoat, Slot(device, kResetSlot)) &&
              InModule(wine.d3d9, wineTestCooperativeLevel) && InModule(wine.d3d9, wineReset),
          "slot 3 " + Hex(Slot(device, kTestCooperativeLevelSlot)) + ", slot 16 " + Hex(Slot(device, kResetSlot)) +
              ", Wine's were " + Hex(wineTestCooperativeLevel) + " and " + Hex(wineReset));

    const StrictCallOutcome cooperative = CallLikeTheGame(Slot(device, kTestCooperativeLevelSlot), false, {device});
    const StrictCallOutcome own = CallLikeTheGame(wineTestCooperativeLevel, false, {wineDevice});
    Check("Freshcoat", "TestCooperativeLevel through slot 3 answers what Wine's own does (" + Hex(own.result) + ")",
          Clean(cooperative) && cooperative.result == own.result,
          "it answers " + Hex(cooperative.result) + "; " + Kept(cooperative));

    // A windowed reset that asks for a refresh rate and names no window:
    // Freshcoat's sanitation makes it refresh 0 on the remembered window
    // (the creation's device window), in the caller's own record. Wine's
    // device gets the same reset as it stands, then as sanitised.
    Presentation raw = hooked.record;
    raw.refreshRate = 60;
    raw.deviceWindow = 0;
    Presentation asWine = raw;
    const StrictCallOutcome wineRaw = CallLikeTheGame(wineReset, false, {wineDevice, Word(&asWine)});
    Presentation wineHeld{};
    const bool wineHeldRead = HeldParameters(wineDevice, &wineHeld);
    Presentation sanitised = raw;
    sanitised.refreshRate = 0;
    sanitised.deviceWindow = Word(wine.windows.device);
    const StrictCallOutcome wineSanitised = CallLikeTheGame(wineReset, false, {wineDevice, Word(&sanitised)});
    Note("Freshcoat", "Wine's own Reset answers " + Hex(wineRaw.result) + " for a windowed record with refresh 60 and "
                      "no window (its device window " + Hex(Word(wine.windows.device)) + ", focus window " +
                      Hex(Word(wine.windows.focus)) + "), the record afterwards " + Describe(asWine) +
                      ", its swap chain then holding " + (wineHeldRead ? Describe(wineHeld) : std::string("nothing it could read")) +
                      "; " + Hex(wineSanitised.result) + " for it with refresh 0 and the device window");

    Presentation sent = raw;
    const StrictCallOutcome reset = CallLikeTheGame(Slot(device, kResetSlot), false, {device, Word(&sent)});
    Presentation held{};
    const bool heldRead = HeldParameters(device, &held);
    const std::uint32_t remembered = Word(windows.device);
    Check("Freshcoat", "Reset through slot 16 with a windowed record asking for refresh 60 and no window reaches Wine "
                       "with refresh 0 and the creation's device window (its swap chain holds them, as does the "
                       "caller's record), and answers what Wine's own Reset answers for that",
          Clean(reset) && reset.result == wineSanitised.result && sent.refreshRate == 0 && sent.deviceWindow == remembered &&
              heldRead && held.refreshRate == 0 && held.deviceWindow == remembered,
          "it answers " + Hex(reset.result) + " where Wine answers " + Hex(wineSanitised.result) +
              "; the caller's record afterwards: " + Describe(sent) + "; the swap chain: " +
              (heldRead ? Describe(held) : std::string("unreadable")) + "; the device window is " + Hex(remembered) +
              "; " + Kept(reset));
}

// The object the wrapper gives, its CreateDevice and the device's methods,
// against Wine's own (`wine`).
void CheckCreation(HMODULE freshcoat, std::uint32_t wrapper, const Wine& wine)
{
    const StrictCallOutcome created = CallLikeTheGame(wrapper, false, {kSdkVersion});
    const std::uint32_t object = created.result;
    if (object == 0 || wine.object == 0) {
        Check("Freshcoat", "Direct3DCreate9(32) through the wrapper hands the caller Wine's null unchanged",
              Clean(created) && object == 0 && wine.object == 0,
              "the wrapper gives " + Hex(object) + ", Wine " + Hex(wine.object) + "; " + Kept(created));
        Note("Freshcoat", "without an object from Wine's Direct3D, the creation and device hooks could not be placed");
        Release(object);
        return;
    }
    Check("Freshcoat", "Direct3DCreate9(32) through the wrapper gives an object of Wine's whose slot 16 (CreateDevice), "
                       "Wine's before, now leads into Freshcoat",
          Clean(created) && Table(object) == Table(wine.object) && InModule(wine.d3d9, wine.createDevice) &&
              InModule(freshcoat, Slot(object, kCreateDeviceSlot)),
          "object " + Hex(object) + ", slot 16 " + Hex(Slot(object, kCreateDeviceSlot)) + ", Wine's was " +
              Hex(wine.createDevice) + ", tables " + Hex(Word(Table(object))) + " and " + Hex(Word(Table(wine.object))) +
              "; " + Kept(created));
    const StrictCallOutcome again = CallLikeTheGame(wrapper, false, {kSdkVersion});
    Check("Freshcoat", "a second Direct3DCreate9(32) through the wrapper gives an object whose slot 16 is still Freshcoat's",
          Clean(again) && again.result != 0 && Slot(again.result, kCreateDeviceSlot) == Slot(object, kCreateDeviceSlot),
          "object " + Hex(again.result) + ", slot 16 " + Hex(Slot(again.result, kCreateDeviceSlot)));
    Release(again.result);

    const Windows windows = OpenWindows(L"The game's focus window", L"The game's device window", 40);
    const Creation hooked = CreateDevice(Slot(object, kCreateDeviceSlot), object, windows);
    Note("Freshcoat", "CreateDevice through slot 16 answers " + Hex(hooked.call.result) + " with device " +
                          Hex(hooked.device) + ", record " + Describe(hooked.record));
    const Creation& own = wine.creation;
    Check("Freshcoat", "CreateDevice through slot 16 with a windowed record answers what Wine's own CreateDevice answers "
                       "(" + Hex(own.call.result) + ") and leaves the caller's record as Wine's own call leaves it",
          Clean(hooked.call) && hooked.call.result == own.call.result && (hooked.device != 0) == (own.device != 0) &&
              std::memcmp(&hooked.record, &own.record, offsetof(Presentation, deviceWindow)) == 0 &&
              hooked.record.windowed == own.record.windowed && hooked.record.refreshRate == own.record.refreshRate &&
              hooked.record.presentationInterval == own.record.presentationInterval,
          "it answers " + Hex(hooked.call.result) + ", record " + Describe(hooked.record) + " where Wine's is " +
              Describe(own.record) + "; " + Kept(hooked.call));
    if (static_cast<std::int32_t>(hooked.call.result) >= 0 && hooked.device != 0 && own.device != 0)
        CheckDeviceMethods(freshcoat, windows, hooked, wine);
    else
        Note("Freshcoat", "without a device from Wine's CreateDevice, the device hooks (TestCooperativeLevel, Reset) "
                          "could not be placed");
    Release(hooked.device);
    Release(object);
    Close(windows);
}

} // namespace

void CheckFreshcoatRender(HMODULE freshcoat)
{
    const std::uint32_t entryTarget =
        *reinterpret_cast<const std::uint32_t*>(layout::EntryAddress("KERNEL32.dll", "GetProcAddress"));
    Check("Freshcoat", "the host's import entry KERNEL32.dll!GetProcAddress leads into Freshcoat",
          InModule(freshcoat, entryTarget), "it leads to " + Hex(entryTarget));

    static const char kD3d9[] = "d3d9.dll";
    static const char kCreate[] = "Direct3DCreate9";
    static const char kCreateEx[] = "Direct3DCreate9Ex";
    const StrictCallOutcome load = ThroughHostEntry("LoadLibraryA", {Word(kD3d9)});
    const auto d3d9 = static_cast<HMODULE>(Pointer(load.result));
    Check("Freshcoat", "the host loads Wine's d3d9.dll with LoadLibraryA through its import entry", d3d9 && Clean(load),
          "handle " + Hex(load.result) + ", error " + std::to_string(GetLastError()) + "; " + Kept(load));
    if (d3d9 == nullptr) return;

    // Wine's own answers, through the lane's own import.
    const std::uint32_t wineCreate = Word(reinterpret_cast<const void*>(GetProcAddress(d3d9, kCreate)));
    const std::uint32_t wineCreateEx = Word(reinterpret_cast<const void*>(GetProcAddress(d3d9, kCreateEx)));
    const StrictCallOutcome lookup = ThroughHostEntry("GetProcAddress", {Word(d3d9), Word(kCreate)});
    const std::uint32_t wrapper = lookup.result;
    Check("Freshcoat", "GetProcAddress(d3d9.dll, \"Direct3DCreate9\") through the host's import answers Freshcoat's wrapper "
                       "in place of Wine's export",
          Clean(lookup) && InModule(d3d9, wineCreate) && InModule(freshcoat, wrapper),
          "it answers " + Hex(wrapper) + ", Wine's export is at " + Hex(wineCreate) + "; " + Kept(lookup));

    const StrictCallOutcome otherName = ThroughHostEntry("GetProcAddress", {Word(d3d9), Word(kCreateEx)});
    Check("Freshcoat", "GetProcAddress(d3d9.dll, \"Direct3DCreate9Ex\") through the host's import answers Wine's export",
          Clean(otherName) && wineCreateEx != 0 && otherName.result == wineCreateEx,
          "it answers " + Hex(otherName.result) + ", Wine's export is at " + Hex(wineCreateEx));
    const HMODULE runtime = ModuleAt(reinterpret_cast<std::uintptr_t>(&Direct3DCreate9));
    const std::uint32_t runtimeExport = Word(reinterpret_cast<const void*>(GetProcAddress(runtime, kCreate)));
    const StrictCallOutcome otherModule = ThroughHostEntry("GetProcAddress", {Word(runtime), Word(kCreate)});
    Check("Freshcoat", "GetProcAddress(CorvelleLane.dll, \"Direct3DCreate9\") through the host's import answers that "
                       "module's own export",
          Clean(otherModule) && runtimeExport != 0 && otherModule.result == runtimeExport,
          "it answers " + Hex(otherModule.result) + ", the export is at " + Hex(runtimeExport));
    if (!InModule(d3d9, wineCreate)) return;

    const std::uint16_t word = ControlWord();
    // Wine's own object and device first, the device on a window of its
    // own: their method tables as Wine made them, before Freshcoat sees
    // either.
    Wine wine;
    wine.d3d9 = d3d9;
    wine.object = CallLikeTheGame(wineCreate, false, {kSdkVersion}).result;
    wine.createDevice = Slot(wine.object, kCreateDeviceSlot);
    wine.windows = OpenWindows(L"Wine's focus window", L"Wine's device window", 400);
    if (wine.object) wine.creation = CreateDevice(wine.createDevice, wine.object, wine.windows);
    wine.testCooperativeLevel = Slot(wine.creation.device, kTestCooperativeLevelSlot);
    wine.reset = Slot(wine.creation.device, kResetSlot);
    Note("Freshcoat", "Wine's d3d9 called directly: Direct3DCreate9(32) gives " + Hex(wine.object) +
                          (wine.object ? "; CreateDevice (HAL, windowed, software vertex processing) answers " +
                                             Hex(wine.creation.call.result) + " with device " + Hex(wine.creation.device) +
                                             ", record " + Describe(wine.creation.record)
                                       : std::string()));
    if (InModule(freshcoat, wrapper)) CheckCreation(freshcoat, wrapper, wine);
    Release(wine.creation.device);
    Release(wine.object);
    LoadControlWord(word);
    Close(wine.windows);
}

void PrepareFreshcoatRenderOff(const std::string& dir)
{
    WriteFreshcoatSettings(dir, "[Freshcoat]\r\nEnableD3D9Probe=0\r\n", "the plain program: EnableD3D9Probe=0");
}

void CheckFreshcoatRenderOff(HMODULE program, HMODULE freshcoat)
{
    std::uintptr_t entry = 0;
    for (const ImportEntry& import : ModuleImports(program))
        if (lstrcmpiA(import.dll.c_str(), "KERNEL32.dll") == 0 && import.function == "GetProcAddress") entry = import.entry;
    const HMODULE d3d9 = LoadLibraryA("d3d9.dll");
    const std::uint32_t wineCreate =
        d3d9 ? Word(reinterpret_cast<const void*>(GetProcAddress(d3d9, "Direct3DCreate9"))) : 0;
    if (entry == 0 || wineCreate == 0) {
        Check("Freshcoat", "with EnableD3D9Probe=0, the plain program's GetProcAddress import and Wine's Direct3DCreate9 "
                           "are there to look it up with",
              false, "import entry " + Hex(static_cast<std::uint32_t>(entry)) + ", export " + Hex(wineCreate));
        return;
    }
    static const char kCreate[] = "Direct3DCreate9";
    const StrictCallOutcome lookup = CallLikeTheGame(entry, true, {Word(d3d9), Word(kCreate)});
    const std::uint32_t target = *reinterpret_cast<const std::uint32_t*>(entry);
    Check("Freshcoat", "with EnableD3D9Probe=0, the program's GetProcAddress import stays Wine's and a lookup of "
                       "Direct3DCreate9 in d3d9.dll through it answers Wine's export",
          !InModule(freshcoat, target) && Clean(lookup) && lookup.result == wineCreate,
          "the entry leads to " + Hex(target) + ", the lookup answers " + Hex(lookup.result) + ", Wine's export is at " +
              Hex(wineCreate));
}

} // namespace lane
