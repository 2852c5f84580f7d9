// The game's call sites for its input, clip and settings calls, laid from
// 0x4A8000: one routine per site that pushes the site's arguments from its
// cells, loads the register marks, calls (through an import entry with
// `FF 15`, or through slot N of the first argument's method table) on a
// stack 4 bytes off a 16-byte boundary, and counts a fault when ESP or a
// mark did not come back.

#include "testbed/game/caller_code.h"
#include "testbed/game/game_input_internal.h"
#include "testbed/game/image_internal.h"

#include <xbyak/xbyak.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>

namespace standin_game {
namespace detail {
namespace {

constexpr std::uintptr_t kInputCode = 0x4A8000;
constexpr std::size_t kSiteSize = 0x100;
constexpr std::size_t kMostArguments = 5;

struct SiteCells : CallerCells {
    std::uint32_t arguments[kMostArguments] = {};
};

struct SiteSpec {
    InputCallSite site;
    const char* dll;        // null for a method
    const char* function;
    unsigned slot;          // a method's slot
    unsigned argumentCount;
};

const SiteSpec kSites[] = {
    {InputCallSite::DirectInput8Create, "DINPUT8.dll", "DirectInput8Create", 0, 5},
    {InputCallSite::CreateDevice, nullptr, nullptr, kCreateDeviceSlot, 4},
    {InputCallSite::SetDataFormat, nullptr, nullptr, kSetDataFormatSlot, 2},
    {InputCallSite::SetCooperativeLevel, nullptr, nullptr, kSetCooperativeLevelSlot, 3},
    {InputCallSite::Acquire, nullptr, nullptr, kAcquireSlot, 1},
    {InputCallSite::GetDeviceState, nullptr, nullptr, kGetDeviceStateSlot, 3},
    {InputCallSite::ClipCursor, "USER32.dll", "ClipCursor", 0, 1},
    {InputCallSite::SystemParametersInfoA, "USER32.dll", "SystemParametersInfoA", 0, 4},
    {InputCallSite::SystemParametersInfoW, "USER32.dll", "SystemParametersInfoW", 0, 4},
};
static_assert(std::size(kSites) == static_cast<std::size_t>(InputCallSite::Count));

// Each site's cells serve one call at a time.
struct Site {
    std::mutex lock;
    SiteCells cells;
    std::uintptr_t entry = 0;   // the import entry a site calls through
};
Site sites[std::size(kSites)];

std::uintptr_t RoutineAddress(std::size_t index)
{
    return kInputCode + index * kSiteSize;
}

void LaySite(std::size_t index)
{
    using namespace Xbyak::util;
    const SiteSpec& spec = kSites[index];
    SiteCells& cells = sites[index].cells;
    if (spec.dll) {
        sites[index].entry = LayoutEntryAddress(spec.dll, spec.function);
        if (sites[index].entry == 0) {
            std::fprintf(stderr, "stand-in game: no import entry for %s\n", spec.function);
            std::abort();
        }
    }

    Xbyak::CodeGenerator code(kSiteSize, reinterpret_cast<void*>(RoutineAddress(index)));
    // With the arguments pushed, ESP is 12 bytes more than a multiple of 16
    // at the call: aligned to 4 bytes only, as the game calls.
    CallerPrologue(code, cells, (4u - 4u * spec.argumentCount) & 15u);
    for (unsigned i = spec.argumentCount; i-- > 0;)
        code.push(code.dword[CellAddress(&cells.arguments[i])]);
    if (spec.dll) {
        code.call(code.ptr[sites[index].entry]);
    } else {
        code.mov(eax, code.ptr[CellAddress(&cells.arguments[0])]);
        code.mov(eax, code.ptr[eax]);
        code.call(code.ptr[eax + spec.slot * 4]);
    }
    CallerCheck(code, cells);
    CallerEpilogue(code, cells);
}

} // namespace

std::uint32_t CallFromSite(InputCallSite which, std::initializer_list<std::uint32_t> arguments, bool* called)
{
    const std::size_t index = static_cast<std::size_t>(which);
    Site& site = sites[index];
    if (called) *called = false;
    if (arguments.size() != kSites[index].argumentCount) std::abort();
    // A missing import cannot be called; the real loader would not have
    // started the game, but a variant image may lack the descriptor.
    if (site.entry != 0 && *reinterpret_cast<const std::uint32_t*>(site.entry) == 0) return 0;
    std::lock_guard<std::mutex> lock(site.lock);
    std::size_t i = 0;
    for (std::uint32_t argument : arguments) site.cells.arguments[i++] = argument;
    auto routine = reinterpret_cast<std::uint32_t(__attribute__((cdecl)) *)()>(RoutineAddress(index));
    const std::uint32_t result = routine();
    if (called) *called = true;
    return result;
}


void ResetInputCallSites()
{
    for (Site& site : sites) {
        std::lock_guard<std::mutex> lock(site.lock);
        site.cells.faults = 0;
    }
}

void LayGameInput()
{
    for (std::size_t i = 0; i < std::size(kSites); ++i) LaySite(i);
}

void ResetGameInput()
{
    ResetInputCallSites();
    ResetDirectInputState();
    ResetGameWindow();
}

} // namespace detail

std::uint32_t InputCallFaults()
{
    std::uint32_t faults = 0;
    for (detail::Site& site : detail::sites) {
        std::lock_guard<std::mutex> lock(site.lock);
        faults += site.cells.faults;
    }
    return faults;
}

BOOL RunClipCursor(const RECT* rectangle)
{
    return static_cast<BOOL>(detail::CallFromSite(
        detail::InputCallSite::ClipCursor, {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(rectangle))}));
}

BOOL RunSystemParametersInfo(bool wide, UINT action, UINT parameter, PVOID data, UINT winIni)
{
    return static_cast<BOOL>(detail::CallFromSite(
        wide ? detail::InputCallSite::SystemParametersInfoW : detail::InputCallSite::SystemParametersInfoA,
        {action, parameter, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data)), winIni}));
}

} // namespace standin_game
