// The game's start-up code: the routines that open, read and close its data
// files and load its libraries before the main window exists, the routine
// that creates that window, and the two that register and restore its
// top-level exception filter. Every call goes through the game's own import
// entry (`call dword ptr [entry]`, FF 15): KERNEL32.dll's CreateFileA,
// CreateFileW, ReadFile, CloseHandle, LoadLibraryA, LoadLibraryW and
// SetUnhandledExceptionFilter, USER32.dll's CreateWindowExA and
// CreateWindowExW. Whatever an entry holds is what the call reaches.
//
// As the game's code is built, every routine keeps frame pointers (push ebp
// / mov ebp, esp), so a stack walk from inside the called function passes
// through the game's frames. The outermost routine starts a fresh chain (its
// saved frame link is 0), so such a walk ends there and sees game code only:
//   [0] the return address of the import call,
//   [1] the return address in the game's start-up step routine,
//   [2] the return address in the game's entry routine, then the link 0.
// Each import call is made on a stack aligned to 4 bytes only (ESP is 12
// more than a multiple of 16 with the arguments pushed), with marks in EBX,
// ESI and EDI; afterwards a call that did not give back ESP, EBX, ESI, EDI
// or EBP (the frame pointer) is counted (StartupCallerFaults) and the
// routine goes on with its own values.
//
// Addresses (all inside the image's code section, free of every other
// routine the stand-in lays):
//   0x4E0000  entry routine (starts the frame chain with link 0)
//   0x4E0040  start-up step routine (calls the routine the step names)
//   0x4E0100  + 0x100 per routine, in this order: open A, open W, read,
//             close, load A, load W, window A, window W, filter register,
//             filter restore
//   0x4E0C00  the game's top-level exception filter
//   0x4E0D00  kCrashAddress
//   0x6E0000  the game's data: the kept filter and the fault count
//
// The routines are reentrant and safe on several threads at once: each
// call's values live in its own frame and in a block on the caller's
// stack. Build() lays them again and clears the fault count, the filter
// records, the kept filter and the filter's answer.
//
// Deviations from the game: the start-up is driven step by step from a list
// a test gives, instead of the game's fixed sequence; the filter records its
// calls and answers what the test set.
#pragma once

#include "winapi/winapi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace standin_game {

enum class StartupCall { OpenA, OpenW, Read, Close, LoadA, LoadW };

// One call of the start-up. `text` is the path or library name in UTF-8
// (generalised: a surrogate code point encoded in three bytes, e.g.
// "\xED\xA0\x80", reaches a W call as that unpaired surrogate); the W calls
// get it as 16-bit text. `nullText` passes a null name instead.
// OpenA/OpenW: CreateFile(name, GENERIC_READ, FILE_SHARE_READ, null,
//   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, null).
// Read: ReadFile(the most recent open's handle as it answered, a buffer of
//   `bytes`, `bytes`, &count or null when `noByteCount`, null).
// Close: CloseHandle(the most recent open's handle).
// LoadA/LoadW: LoadLibrary(name).
struct StartupStep {
    StartupCall call;
    std::string text;
    std::uint32_t bytes = 0;
    bool nullText = false;
    bool noByteCount = false;
};

// Calls made (whatever they answered), and the bytes the successful reads
// reported through their count.
struct StartupOutcome {
    std::uint32_t opens = 0, reads = 0, loads = 0;
    std::uint64_t bytesRead = 0;
};
// Runs the steps in order on this thread, each through the game's code.
StartupOutcome RunGameStartup(const std::vector<StartupStep>& steps);

// Creates the files below `dataDirectory` (which must exist) and returns the
// game's start-up over them:
//   LoadLibraryA("user32.dll"), LoadLibraryW("C:\\Windows\\System32\\D3D9.DLL"),
//   LoadLibraryA("d3d9x.dll"),
//   <dir>/shaders/Water.fxo   (A, 1024 bytes, one read of 1024)
//   <dir>/shaders/x.fxo       (A, 512 bytes, one read of 512)
//   <dir>/text/GAME.GXT       (A, 4096 bytes, two reads of 2048)
//   <dir>/models/gmodelspc.tex (W, 8192 bytes, one read of 8192)
//   <dir>/data/handling.cfg   (A, 300 bytes, one read of 300)
// each opened, read and closed, then an open (W) of <dir>/data/missing.dat,
// which does not exist (no read or close follows it).
// Run against working files: 6 opens, 6 reads, 14124 bytes, 3 loads.
std::vector<StartupStep> StandardStartup(const std::string& dataDirectory);

// Offset from the image base of the return address of the import call
// that makes `call`.
std::uint32_t StartupCallReturnOffset(StartupCall call);
// Every return address (as an offset from the image base) that a frame walk
// from inside the imported function sees, innermost first; the walk ends
// after the last.
std::vector<std::uint32_t> StartupCallFrames(StartupCall call);

// The game's window: CreateWindowExA/W(0, class, title, WS_OVERLAPPEDWINDOW,
// CW_USEDEFAULT, CW_USEDEFAULT, 800, 600, null, null, the image, null).
// `classNameOrAtom` below 0x10000 (MAKEINTATOM, or null) is passed as it is;
// a text is passed as it is to the A call and as 16-bit text to the W call.
// A null title is passed as null. Returns what the call answered.
HWND CreateMainWindow(bool wide, const char* classNameOrAtom, const char* title);
std::uint32_t MainWindowCallReturnOffset(bool wide);
std::vector<std::uint32_t> MainWindowCallFrames(bool wide);

// SetUnhandledExceptionFilter(GameExceptionFilter()) through the game's
// KERNEL32 entry; the game keeps what the call answered.
void RegisterGameExceptionFilter();
// SetUnhandledExceptionFilter(what the game kept), as the game does when it
// shuts down.
void RestorePreviousExceptionFilter();
// The game's filter (game code at 0x4E0C00): records the pointers it was
// called with and answers what SetGameFilterAnswer set.
LPTOP_LEVEL_EXCEPTION_FILTER GameExceptionFilter();
// What the last RegisterGameExceptionFilter got back (null before).
LPTOP_LEVEL_EXCEPTION_FILTER FilterTheGameGotBack();
// The pointers of each call of the game's filter since Build, in order.
std::vector<const EXCEPTION_POINTERS*> GameFilterCalls();
void SetGameFilterAnswer(LONG answer);   // EXCEPTION_EXECUTE_HANDLER after Build

// A game code address: the faulting write of the game's code, for an access
// violation's EXCEPTION_RECORD (the instruction is laid there; nothing runs it).
constexpr std::uintptr_t kCrashAddress = 0x4E0D00;

// Import calls of the routines above that did not give back ESP, EBX, ESI,
// EDI or EBP, since Build.
std::uint32_t StartupCallerFaults();

} // namespace standin_game
