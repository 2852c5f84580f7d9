// The game's Direct3D 9 routines (game_direct3d.h): the lookup, the device
// creation and the per-frame device check, with their data cells in the
// game's .data.

#include "testbed/game/caller_code.h"
#include "testbed/game/game_direct3d.h"
#include "testbed/game/image_internal.h"

#include <xbyak/xbyak.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace standin_game {
namespace detail {
namespace {

// Each routine gets its own code buffer of this many bytes at its fixed address in the image.
constexpr std::size_t kRoutineSize = 0x200;
// Method-table slots as COM lays them out: CreateDevice of IDirect3D9, and TestCooperativeLevel
// and Reset of IDirect3DDevice9. CallSlot multiplies the slot by 4, so slot 16 is at byte 64.
constexpr std::uint32_t kCreateDeviceSlot = 16;
constexpr std::uint32_t kTestCooperativeLevelSlot = 3;
constexpr std::uint32_t kResetSlot = 16;

// The game's render data, at kRenderData. Build() zeroes the image, so
// every cell starts at 0.
struct RenderCells : CallerCells {
    std::uint32_t module = 0;
    // The address GetProcAddress returned; 0 means the lookup has not run or failed, and the
    // creation routine then calls nothing.
    std::uint32_t createFunction = 0;
    std::uint32_t direct3d = 0;
    // HRESULTs are kept as raw 32-bit words and cast back by the Run functions.
    std::uint32_t createResult = 0;
    std::uint32_t device = 0;
    std::uint32_t focusWindow = 0;
    std::uint32_t behaviourFlags = 0;
    std::uint32_t cooperativeResult = 0;
    std::uint32_t resetMade = 0;
    std::uint32_t resetResult = 0;
    // Sized for "d3d9.dll" and "Direct3DCreate9" (15 characters plus the terminator fills all 16).
    char libraryName[16] = {};
    char functionName[16] = {};
    standin::PresentParameters createRecord;
    standin::PresentParameters resetRecord;
};
// The cells must fit in the one page at kRenderData.
static_assert(sizeof(RenderCells) < kPageSize);

RenderCells& Cells()
{
    // Valid only after LayDirect3D has constructed the cells there with placement new; launder
    // lets that object be reached through the fixed address.
    return *std::launder(reinterpret_cast<RenderCells*>(kRenderData));
}

std::uint32_t Address(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The three routines share their cells: one run at a time.
std::mutex lock;

// Each call goes through the game's import entry, so the routines call whatever the entry holds at
// run time. Without an entry no routine can be laid.
std::uintptr_t EntryOrAbort(const char* function)
{
    const std::uintptr_t entry = LayoutEntryAddress("KERNEL32.dll", function);
    if (entry == 0) {
        std::fprintf(stderr, "stand-in game: no import entry for %s\n", function);
        std::abort();
    }
    return entry;
}

// One call of a routine: pads the stack so that with `count` arguments
// pushed ESP is 12 bytes more than a multiple of 16 at the call (aligned to
// 4 bytes only, as the game calls), pushes them, calls, takes the padding
// back and checks ESP and the marks. The routine's ESP is 16-byte aligned
// between calls (CallerPrologue with 0).
template <typename Push, typename Call>
void StrictCall(Xbyak::CodeGenerator& code, CallerCells& cells, unsigned count, Push push, Call call)
{
    using namespace Xbyak::util;
    // Worked example: with 1 argument pad is 0, with 2 it is 12 and with 7 it is 8. In each case
    // pad plus 4 per argument is 4 more than a multiple of 16, so ESP ends at 12 mod 16.
    const unsigned pad = (4u - 4u * count) & 15u;
    if (pad != 0) code.sub(esp, pad);
    push();
    call();
    // Only the padding is taken back here, because stdcall callees remove their own arguments.
    if (pad != 0) code.add(esp, pad);
    CallerCheck(code, cells);
}

// Calls slot `slot` of the method table of the object in EAX (the object
// is the last argument pushed).
void CallSlot(Xbyak::CodeGenerator& code, std::uint32_t slot)
{
    using namespace Xbyak::util;
    // ECX receives the method table. The object itself stays on the stack as the first argument,
    // as COM's stdcall methods expect.
    code.mov(ecx, code.ptr[eax]);
    code.call(code.ptr[ecx + slot * 4]);
}

void LayLookup(RenderCells& cells)
{
    using namespace Xbyak::util;
    const std::uintptr_t loadLibrary = EntryOrAbort("LoadLibraryA");
    const std::uintptr_t getProcAddress = EntryOrAbort("GetProcAddress");
    Xbyak::CodeGenerator code(kRoutineSize, reinterpret_cast<void*>(kRenderLookupCode));
    Xbyak::Label done;
    CallerPrologue(code, cells, 0);
    // The module handle goes to its cell before the test. A failed load therefore leaves 0 there,
    // and createFunction keeps the 0 that RunRenderLookup set.
    StrictCall(code, cells, 1, [&] { code.push(Address(cells.libraryName)); },
               [&] { code.call(code.ptr[loadLibrary]); });
    code.mov(code.ptr[CellAddress(&cells.module)], eax);
    code.test(eax, eax);
    code.jz(done, Xbyak::CodeGenerator::T_NEAR);
    StrictCall(
        code, cells, 2,
        [&] {
            code.push(Address(cells.functionName));
            code.push(eax);
        },
        [&] { code.call(code.ptr[getProcAddress]); });
    code.mov(code.ptr[CellAddress(&cells.createFunction)], eax);
    code.L(done);
    CallerEpilogue(code, cells);
}

void LayCreation(RenderCells& cells)
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(kRoutineSize, reinterpret_cast<void*>(kRenderCreateCode));
    Xbyak::Label done;
    CallerPrologue(code, cells, 0);
    // Without a looked-up Direct3DCreate9, nothing is called and createResult keeps
    // kRenderNotCalled.
    code.cmp(code.dword[CellAddress(&cells.createFunction)], 0);
    code.je(done, Xbyak::CodeGenerator::T_NEAR);
    StrictCall(code, cells, 1, [&] { code.push(standin::kD3dSdkVersion); },
               [&] { code.call(code.ptr[CellAddress(&cells.createFunction)]); });
    code.mov(code.ptr[CellAddress(&cells.direct3d)], eax);
    code.test(eax, eax);
    code.jz(done, Xbyak::CodeGenerator::T_NEAR);
    StrictCall(
        code, cells, 7,
        [&] {
            code.push(Address(&cells.device));
            // The parameters are passed by address, so anything the device writes back into them
            // is copied out by RunRenderCreation.
            code.push(Address(&cells.createRecord));
            code.push(code.dword[CellAddress(&cells.behaviourFlags)]);
            code.push(code.dword[CellAddress(&cells.focusWindow)]);
            code.push(kD3dDevTypeHal);
            code.push(kD3dAdapterDefault);
            code.push(eax);
        },
        [&] { CallSlot(code, kCreateDeviceSlot); });
    code.mov(code.ptr[CellAddress(&cells.createResult)], eax);
    code.L(done);
    CallerEpilogue(code, cells);
}

void LayFrame(RenderCells& cells)
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(kRoutineSize, reinterpret_cast<void*>(kRenderFrameCode));
    Xbyak::Label done;
    CallerPrologue(code, cells, 0);
    code.mov(eax, code.ptr[CellAddress(&cells.device)]);
    code.test(eax, eax);
    code.jz(done, Xbyak::CodeGenerator::T_NEAR);
    // A missing device skips this call, and cooperativeResult then stays kRenderNotCalled.
    StrictCall(code, cells, 1, [&] { code.push(eax); }, [&] { CallSlot(code, kTestCooperativeLevelSlot); });
    code.mov(code.ptr[CellAddress(&cells.cooperativeResult)], eax);
    code.cmp(eax, static_cast<std::uint32_t>(standin::kD3dErrDeviceNotReset));
    code.jne(done, Xbyak::CodeGenerator::T_NEAR);
    // Reset is attempted only when the device reports D3DERR_DEVICENOTRESET. The mark is set
    // before the call, so it records the attempt whatever Reset returns.
    code.mov(code.dword[CellAddress(&cells.resetMade)], 1);
    // EAX now holds the TestCooperativeLevel result, so the device is loaded again.
    code.mov(eax, code.ptr[CellAddress(&cells.device)]);
    StrictCall(
        code, cells, 2,
        [&] {
            code.push(Address(&cells.resetRecord));
            code.push(eax);
        },
        [&] { CallSlot(code, kResetSlot); });
    code.mov(code.ptr[CellAddress(&cells.resetResult)], eax);
    code.L(done);
    CallerEpilogue(code, cells);
}

void Run(std::uintptr_t routine)
{
    // The routine's return value is not used; its results are read from the cells afterwards.
    reinterpret_cast<std::uint32_t(__attribute__((cdecl)) *)()>(routine)();
}

} // namespace

void LayDirect3D()
{
    std::lock_guard<std::mutex> hold(lock);
    // Value-initialising the cells zeroes every result and the fault count. This must happen
    // before any Run function reads the cells.
    RenderCells& cells = *new (reinterpret_cast<void*>(kRenderData)) RenderCells{};
    std::strcpy(cells.libraryName, "d3d9.dll");
    std::strcpy(cells.functionName, "Direct3DCreate9");
    LayLookup(cells);
    LayCreation(cells);
    LayFrame(cells);
}

} // namespace detail

RenderLookup RunRenderLookup()
{
    using namespace detail;
    std::lock_guard<std::mutex> hold(lock);
    RenderCells& cells = Cells();
    // Both cells are cleared so that a failed load reports 0, not a previous run's values. The
    // faults are reported as this run's growth only.
    cells.module = cells.createFunction = 0;
    const std::uint32_t faultsBefore = cells.faults;
    Run(kRenderLookupCode);
    return {reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(cells.module)), cells.createFunction,
            cells.faults - faultsBefore};
}

RenderCreation RunRenderCreation(const standin::PresentParameters& record, HWND focusWindow, DWORD behaviourFlags)
{
    using namespace detail;
    std::lock_guard<std::mutex> hold(lock);
    RenderCells& cells = Cells();
    cells.direct3d = cells.device = 0;
    cells.createResult = static_cast<std::uint32_t>(kRenderNotCalled);
    cells.createRecord = record;
    cells.focusWindow = Address(focusWindow);
    cells.behaviourFlags = behaviourFlags;
    const std::uint32_t faultsBefore = cells.faults;
    Run(kRenderCreateCode);
    RenderCreation creation;
    creation.direct3d = reinterpret_cast<void*>(static_cast<std::uintptr_t>(cells.direct3d));
    creation.create = static_cast<HRESULT>(cells.createResult);
    creation.device = reinterpret_cast<void*>(static_cast<std::uintptr_t>(cells.device));
    creation.record = cells.createRecord;
    creation.faults = cells.faults - faultsBefore;
    return creation;
}

RenderStartup RunRenderStartup(const standin::PresentParameters& record, HWND focusWindow, DWORD behaviourFlags)
{
    RenderStartup startup;
    startup.lookup = RunRenderLookup();
    // The lookup must come first because creation calls only through the createFunction it fills.
    startup.creation = RunRenderCreation(record, focusWindow, behaviourFlags);
    return startup;
}

standin::PresentParameters& RenderResetRecord()
{
    // The cell this returns is what the next frame passes to Reset; this call takes no lock.
    return detail::Cells().resetRecord;
}

void* RenderDevice()
{
    std::lock_guard<std::mutex> hold(detail::lock);
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(detail::Cells().device));
}

RenderFrame RunRenderFrame()
{
    using namespace detail;
    std::lock_guard<std::mutex> hold(lock);
    RenderCells& cells = Cells();
    // These start as kRenderNotCalled, so the frame report shows which calls were actually
    // reached.
    cells.cooperativeResult = cells.resetResult = static_cast<std::uint32_t>(kRenderNotCalled);
    cells.resetMade = 0;
    const std::uint32_t faultsBefore = cells.faults;
    Run(kRenderFrameCode);
    RenderFrame frame;
    frame.cooperative = static_cast<HRESULT>(cells.cooperativeResult);
    frame.resetMade = cells.resetMade != 0;
    frame.reset = static_cast<HRESULT>(cells.resetResult);
    frame.resetRecord = cells.resetRecord;
    frame.faults = cells.faults - faultsBefore;
    return frame;
}

RenderFrame RunRenderFrame(const standin::PresentParameters& resetRecord)
{
    {
        std::lock_guard<std::mutex> hold(detail::lock);
        detail::Cells().resetRecord = resetRecord;
    }
    return RunRenderFrame();
}

std::uint32_t RenderCallFaults()
{
    // This is the running total since LayDirect3D; the Run functions report only the difference
    // for each run.
    std::lock_guard<std::mutex> hold(detail::lock);
    return detail::Cells().faults;
}

} // namespace standin_game
