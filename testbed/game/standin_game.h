// The stand-in game: an image of Corvelle.exe mapped at 0x400000.
//
// It carries what the modules rely on: MZ and PE32 headers with SizeOfImage
// and an import directory naming the six DLLs of the game, import address
// table entries that lead to stand-in routines which record their calls, and
// at each fixed address the code, operand or data cell the plug-ins expect.
#pragma once

#include "testbed/game/image_layout_table.h"
#include "winapi/winapi.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace standin_game {

using layout::kImageBase;
using layout::kSizeOfImage;

// Maps the image on first use and (re)lays every byte of it, so each call
// gives a pristine game; registers it as the host image and as the module
// "Corvelle.exe". Stand-in routines' call records are cleared.
void Build();
HMODULE Image();
// Where the registered "Corvelle.exe" lives (nothing is created there).
std::string ImagePath();

// Variant images for checking how hooking code treats damaged or unusual
// executables. A fault changes only the header field it names; the import
// data itself is laid as usual, so ImportEntryAddress still finds entries.
enum class HeaderFault {
    None,
    BadDosSignature,              // the first word is 0x5A4E instead of 0x5A4D
    BadPeSignature,               // the NT headers start with "PX\0\0"
    LfanewOutsideImage,           // e_lfanew = SizeOfImage: the NT headers would lie past the image
    NoImportDirectory,            // import data-directory RVA and size 0
    ImportDirectoryOutsideImage,  // import data-directory RVA = SizeOfImage
    FirstDescriptorNameZero,      // the first descriptor's DLL-name RVA is 0 (the table reads as empty)
};

struct ImageOptions {
    HeaderFault fault = HeaderFault::None;
    // Descriptors left out of the import table, by DLL name ignoring case:
    // "fmod_event.dll" removes the seven Event methods; "kernel32.dll" removes
    // both KERNEL32 descriptors. Their entries are not laid (ImportEntryAddress
    // answers 0); every other table keeps its address.
    std::vector<std::string> omittedDlls;
    // Descriptor names spelled differently: {name as laid, new spelling},
    // matched exactly, e.g. {"fmodex.dll", "FMODEX.DLL"}. Call records use the
    // new spelling.
    std::vector<std::pair<std::string, std::string>> renamedDlls;
};
// Build() with a variant image.
void Build(const ImageOptions& options);

// The default image's import table, in descriptor order (what HookImport
// searches):
//   "KERNEL32.dll"   lookup list; SetProcessAffinityMask's entry at 0x6381B4
//   "USER32.dll"     lookup list; two imports by ordinal (10 and 11) among the names
//   "kernel32.dll"   a second KERNEL32 descriptor, lower case: Sleep, GetTickCount
//   "WINMM.dll"      no lookup list (RVA 0): as the loader leaves it, its
//                    address table holds the routines' addresses, which
//                    GetProcAddress on "WINMM.dll" gives too
//   "DINPUT8.dll", "fmodex.dll" (17 methods), "fmod_event.dll" (7 methods)
// Hints are 16-bit and most have a non-zero high byte. Ordinal imports are
// named "#<ordinal>" (decimal) in ImportEntryAddress and in call records.
//
// An entry leads to the stand-in Windows layer's function of the same name
// when the layer exports one (its canonical address, as &Function gives),
// otherwise to a routine of the test bed that
// records "DLL!function" with its arguments and returns the import's result
// (0 unless set), removing its stack arguments as the import's convention
// requires (FMOD methods count the object pointer).

// Address of the import address table entry for `function` of the
// descriptor named `dll` (compared ignoring case), searching descriptors in
// table order; 0 when the image has none.
std::uintptr_t ImportEntryAddress(const std::string& dll, const std::string& function);
// The value that entry held when the image was built (the stand-in routine).
std::uintptr_t OriginalImportTarget(const std::string& dll, const std::string& function);

// Calls that reached the stand-in routines behind import entries, as
// "DLL!function", in order (the first 100000 since Build or the last clear).
std::vector<std::string> ImportCalls();
void ClearImportCalls();
// The same calls with the stack arguments they brought.
struct ImportCall {
    std::string name;                      // "DLL!function"
    std::vector<std::uint32_t> arguments;  // first argument first; FMOD's object pointer first
};
std::vector<ImportCall> ImportCallRecords();
// What the recording routine behind an entry returns from now on (until the
// next Build). Has no effect on entries that lead to the stand-in layer; on
// an FMOD method's entry it is standin_fmod::SetMethodResult.
void SetImportResult(const std::string& dll, const std::string& function, std::uint32_t result);

// Test access to the image regardless of page protection (for altering a
// byte to make a site unrecognisable, or reading what a module wrote). Each
// page gets back the protection it had (as VirtualQuery reports it). An
// address range outside the image throws std::out_of_range.
void WriteBytes(std::uintptr_t address, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> ReadBytes(std::uintptr_t address, std::size_t count);
void WriteDword(std::uintptr_t address, std::uint32_t value);
std::uint32_t ReadDword(std::uintptr_t address);

// The target of the E8 call whose opcode is at `callAddress`.
std::uintptr_t CallTarget(std::uintptr_t callAddress);

// ---- The game's frame limiter ---------------------------------------------
// At 0x40D29A the limiter calls the game's frame-time routine (cdecl, one
// stack argument, returns the microseconds elapsed in the current frame by
// the stand-in's performance counter, or by its tick count while the counter
// fails); the call is made on a stack aligned to 4 bytes only, and ESP, EBX,
// ESI, EDI and EBP are checked after it (CallerFaults); `add esp,4` and
// `cmp eax, 16666`
// follow, the immediate at 0x40D2A3. While the result is below the
// immediate it calls Sleep(1) through its import entry and asks again; then
// it starts the next frame and returns the last elapsed value.
constexpr std::uintptr_t kFrameTimeCall = 0x40D29A;
constexpr std::uintptr_t kFrameDurationImmediate = 0x40D2A3;
constexpr std::uint32_t kDefaultFrameDurationUs = 16666;
// The argument the limiter passes to the frame-time routine.
constexpr std::uint32_t kFrameTimerArgument = 0x6A2F40;
// Where the game's frame-time routine starts (the call's original target).
std::uintptr_t FrameTimeRoutine();
// Runs one pass of the limiter on this thread; returns what it returned.
// A pass gives up after 10000 rounds so a stopped clock cannot hang a test.
std::uint32_t RunFrameLimiterStep();
// Calls that reached the game's frame-time routine since Build, and the
// arguments they brought: the first kKeptFrameTimeArguments of them, so a
// pacing routine spinning for a whole test does not fill memory.
constexpr std::size_t kKeptFrameTimeArguments = 1'000'000;
std::vector<std::uint32_t> FrameTimeArguments();
// Starts the current frame now (Build does this too).
void RestartFrameClock();
// The simulated clock stands still while code polls the frame-time routine
// in a loop, as a pacing routine spinning out the end of a frame does: each
// query first moves the stand-in's clock on by this step (0 after Build; in
// the clock's real mode it changes nothing).
void SetFrameTimeQueryStep(std::uint32_t microseconds);
// The stopped-clock guard: when kStalledQueryLimit queries in a row within
// one frame find the clock where it was, the routine counts a stall and
// moves the clock on by 1 ms, so a caller waiting for time to pass ends and
// the test can fail on the count instead of hanging.
constexpr std::uint32_t kStalledQueryLimit = 100000;
std::uint32_t StalledFrameTimeQueries();

// ---- The game's affinity request ------------------------------------------
// A routine around 0x6154F9 (`FF 15 B4 81 63 00`) that calls
// SetProcessAffinityMask(GetCurrentProcess() pseudo handle -1, mask) through
// the entry at 0x6381B4 and returns its result. The game asks for mask 1;
// a test may have the same call ask for another.
constexpr std::uintptr_t kAffinityCall = 0x6154F9;
constexpr std::uintptr_t kAffinityImportEntry = 0x6381B4;
BOOL RunAffinityRequest(std::uint32_t requestedMask = 1);

// Calls made by the two routines above (frame limiter, affinity request)
// that did not give back EBX, ESI, EDI, EBP or ESP as they were, since
// Build. Both call on stacks 4 bytes off a 16-byte boundary, as the game may.
std::uint32_t CallerFaults();

// ---- The game's audio start-up call sites -----------------------------------
// E8 calls at these sites lead to import thunks (`FF 25` + the address of the
// fmodex.dll entry of the method), in the order the start-up routine makes
// them (game_audio.h: RunAudioStartup).
struct AudioCallSite {
    std::uintptr_t site;
    std::uintptr_t thunk;
    const char* method;   // decorated import name in fmodex.dll
};
extern const AudioCallSite kAudioCallSites[7];

} // namespace standin_game
