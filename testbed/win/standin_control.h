// What a test can observe and steer in the stand-in Windows layer.
//
// Everything here lives once per process, in the stand-in shared library,
// so the test, the stand-in game and every loaded module see one "Windows".
#pragma once

#include "testbed/win/windows_standin.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace standin {

// Puts every recording, steering switch, clock and registry back to the
// state of a freshly started process (the host image stays as it is).
// In detail:
// - threads: stops every paced thread at its Sleep (thread_pacing_control.h),
//   waits for every thread started through CreateThread (as
//   JoinAllThreads), then forgets them and their handles; the next
//   CreateThread succeeds again;
// - modules: forgets every RegisterModule registration except the one of the
//   host image, every file-name override except the host image's, and the
//   DisableThreadLibraryCalls record, hidden exports and failing module
//   file names; system modules stay registered (a fresh process has its
//   system libraries), keep their handles and go back to their default
//   presence;
// - memory: forgets the VirtualProtect and FlushInstructionCache records,
//   the armed failures, the VirtualProtect entry hook and the memory range
//   answer (SetMemoryRangeAnswer); page protections are facts about the process's
//   memory, not records, so they stay known;
// - clocks: simulated mode, frequency 10,000,000, the counter back to its
//   start value, Sleep and timer-period records cleared, the counter
//   failure off, no oversleep, no step per counter read;
// - profile files: the Windows directory back to none (bare file names are
//   then not found), no profile answerer;
// - diagnostic lines cleared;
// - files: the MoveFileExA, DeleteFileA and _commit records and their armed
//   failures cleared;
// - windows, raw input, the cursor clip, the foreground window and the held
//   system settings (window_control.h), and DirectInput's objects, scripts
//   and method tables (direct_input_control.h), and Direct3D 9's
//   (direct3d9_control.h), back to a fresh process's;
// - the process affinity (affinity_control.h): masks 0xFF and 0xFF, records
//   and armed failures cleared.
// - thread contexts (thread_context_control.h): every thread left
//   suspended is resumed (before the threads are waited for); OpenThread
//   handles, call records, armed failures and the probe are forgotten.
// - file handles (file_handles_control.h): every handle still open is
//   closed; open records, open behaviours and the armed read failure are
//   forgotten;
// - the minidump writer and the C runtime modules
//   (crash_reports_control.h): records, armed failures and the write hook
//   forgotten, every runtime module's handlers back to none, the last
//   handler-call report cleared;
// - window creation (window_control.h): records and the armed failure
//   forgotten;
// - library loads (libraries_control.h): every load behaviour forgotten.
// The calling thread's last-error value is set to 0; other threads keep
// theirs.
void Reset();

// ---- Modules -------------------------------------------------------------
// The executable's module: what GetModuleHandleW(NULL) answers. Null makes
// the host image unavailable.
void SetHostImage(HMODULE image);
HMODULE HostImage();

// A module the loader mapped: its handle (load base), file path, and the
// range of addresses GetModuleHandleExA(FROM_ADDRESS) attributes to it.
// `dlHandle` is what GetProcAddress searches (may be null).
void RegisterModule(HMODULE handle, const std::string& path, std::uintptr_t begin,
                    std::uintptr_t end, void* dlHandle);
void UnregisterModule(HMODULE handle);
// Overrides the file name GetModuleFileNameA/W report for one module
// (UTF-8 here, widened as Windows would).
void SetModuleFileName(HMODULE handle, const std::string& path);
// Modules that GetModuleHandleW/A(name) finds by file name (for system DLLs
// such as "kernel32.dll"); GetProcAddress on them looks up stand-in exports.
void RegisterSystemModule(const std::string& fileName);
std::vector<HMODULE> DisabledThreadLibraryCalls();
// A module's reference count: 1 once registered (the loader's reference),
// one more for each GetModuleHandleExA that found it without
// GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT or _PIN; 0 for a handle the
// layer has not met. Reset() puts every count back to 1.
int ModuleReferenceCount(HMODULE handle);
// GetModuleHandleExA pinned the module (GET_MODULE_HANDLE_EX_FLAG_PIN).
bool ModulePinned(HMODULE handle);
// Handles of system modules are pages the layer maps (readable, all zero),
// one per name, kept for the life of the process.

// ---- Threads -------------------------------------------------------------
struct ThreadRecord {
    DWORD id = 0;
    bool finished = false;
    DWORD exitCode = STILL_ACTIVE;
    bool handleClosed = false;
    // The start routine (called stdcall) returned without its one argument
    // removed, or with EBX, ESI, EDI or EBP changed.
    bool conventionBroken = false;
};
// The next CreateThread fails (returns NULL, ERROR_NOT_ENOUGH_MEMORY).
void FailNextCreateThread();
// Waits until every thread started through CreateThread has ended.
void JoinAllThreads();
std::vector<ThreadRecord> Threads();

// The loader lock that DllMain runs under.
void EnterLoaderLock();
void LeaveLoaderLock();
bool LoaderLockHeldByThisThread();

// ---- Memory --------------------------------------------------------------
struct VirtualProtectCall {
    std::uintptr_t address = 0;
    SIZE_T size = 0;
    DWORD newProtect = 0;
    DWORD oldProtect = 0;
    BOOL result = FALSE;
};
struct FlushCall {
    HANDLE process = nullptr;
    std::uintptr_t address = 0;
    SIZE_T size = 0;
};
// The next `count` VirtualProtect calls fail with ERROR_INVALID_ADDRESS and
// change nothing.
void FailNextVirtualProtect(int count = 1);
// Every VirtualProtect(base, size, ...) whose bytes [base, base + size)
// include `address` fails the same way, until Reset(); several addresses
// may be armed at once.
void FailVirtualProtectAt(std::uintptr_t address);
// Runs `hook` on the calling thread at the start of every VirtualProtect,
// before the layer changes or records anything: the caller stays inside
// VirtualProtect until the hook returns (a test holds one thread there
// while another races it). Null removes it; Reset() does too.
void SetVirtualProtectEntryHook(std::function<void(std::uintptr_t address, SIZE_T size)> hook);
std::vector<VirtualProtectCall> VirtualProtectCalls();
std::vector<FlushCall> FlushCalls();
void ClearMemoryRecords();
// Code bytes as other processors could see them between the steps of a
// write: every FlushProcessWriteBuffers call copies [address, address +
// size) of the watched range (one at a time; size 0 stops watching).
void WatchCodeBytes(std::uintptr_t address, SIZE_T size);
std::vector<std::vector<std::uint8_t>> WatchedCodeStates();
int FlushProcessWriteBuffersCalls();
// Tells the layer the protection of pages the test bed mapped itself, so
// VirtualProtect can report the old value exactly.
void NoteMappedRange(std::uintptr_t begin, SIZE_T size, DWORD protect);
// Memory the test bed lays out itself in [begin, begin + size), whose state
// the process's memory map cannot tell as Windows would (a reservation with
// only some pages committed): VirtualQuery there answers what `query` fills
// in for the region holding the address, and reads no memory map.
// VirtualProtect there refuses (ERROR_INVALID_ADDRESS) a range that leaves
// [begin, begin + size) or touches a page `query` does not report committed;
// otherwise it changes the pages with mprotect, reports `query`'s protection
// of the first page as the old one and tells `changed` the new one. Both
// may run under the layer's lock: they must not call VirtualQuery or
// VirtualProtect. Null functions end it; Reset() does too.
void SetMemoryRangeAnswer(std::uintptr_t begin, SIZE_T size,
                          std::function<void(std::uintptr_t address, MEMORY_BASIC_INFORMATION& info)> query,
                          std::function<void(std::uintptr_t pageBegin, std::uintptr_t pageEnd, DWORD protect)> changed);

// The frame-pointer walk behind RtlCaptureStackBackTrace, from an explicit
// frame: frame N is the return address stored at framePointer+4 of the N-th
// frame in the chain. Stops at a null, misaligned or non-increasing link, a
// frame outside the calling thread's stack, or a null return address.
// Returns the number of addresses stored in `frames`.
USHORT WalkFramePointers(std::uintptr_t framePointer, ULONG framesToSkip, ULONG framesToCapture,
                         PVOID* frames);
// RtlCaptureStackBackTrace calls made on the calling thread since it
// started (never reset: compare two readings).
std::uint32_t StackCapturesOnThisThread();

// ---- Profile files -------------------------------------------------------
// Where a profile file name without any path separator is looked up, like
// Windows' own directory. Empty (the default) means no such directory: such
// names are not found.
void SetWindowsDirectory(const std::string& path);
std::string WindowsDirectory();

// One GetPrivateProfileIntW or GetPrivateProfileStringW query with a
// section and a key, as a profile answerer sees it.
struct ProfileQuery {
    std::u16string section;
    std::u16string key;
    bool integer = false;           // GetPrivateProfileIntW
    INT defaultValue = 0;           // integer queries
    std::u16string defaultText;     // text queries (a null default reads as "")
};
// The value text the key has in the file (what follows its '=', before the
// blanks around it and one pair of enclosing quotes are removed, as for a
// value read from a file), or nothing when the file has no such key.
// The text may hold characters a file line cannot (line breaks, NUL).
using ProfileAnswerer = std::function<std::optional<std::u16string>(const ProfileQuery&)>;
// While set, every profile query that names both a section and a key is
// answered through `answerer` in place of any file: no file is opened, the
// file name is not looked at. From the answered text the functions go on as
// for a value found in a file: GetPrivateProfileIntW converts it (an empty
// value or no answer gives the default), GetPrivateProfileStringW copies
// it, truncated to the buffer and terminated, and sets the last error.
// Queries that list sections or keys (a null section or key) still read the
// file. An empty function (and Reset) goes back to reading files.
void AnswerProfileQueries(ProfileAnswerer answerer);

// ---- Clocks --------------------------------------------------------------
// Simulated (default): the counter and tick count move only through
// AdvanceClock and Sleep. Real: they follow the monotonic clock.
enum class ClockMode { Simulated, Real };
void SetClockMode(ClockMode mode);
void SetPerformanceFrequency(std::uint64_t countsPerSecond);
void SetPerformanceCounter(std::uint64_t counter);
void AdvanceClockMicroseconds(std::uint64_t microseconds);
// QueryPerformanceFrequency/Counter fail (return FALSE) while set.
void FailPerformanceCounter(bool fail);
// Every simulated Sleep advances the clock by its argument plus this many
// microseconds, as a Sleep woken late by the system's timer would.
void SetSleepOversleepMicroseconds(std::uint64_t microseconds);
// Every simulated QueryPerformanceCounter read moves the counter on by this
// many microseconds after the value it reads (0, the default, stands still).
void SetCounterStepPerRead(std::uint64_t microseconds);
std::vector<DWORD> SleepCalls();
// timeBeginPeriod and timeEndPeriod calls, in order (cleared by Reset).
struct TimerPeriodCall {
    bool begin = false;
    UINT period = 0;
    MMRESULT result = 0;
};
std::vector<TimerPeriodCall> TimerPeriodCalls();

// ---- The stand-in's own allocations ----------------------------------------
// The stand-in records calls into growing lists; Windows itself would not
// allocate from the module's heap. Tests that count a module's allocations
// skip those made while this thread is inside a recording scope.
class RecordingScope {
public:
    RecordingScope();
    ~RecordingScope();
    RecordingScope(const RecordingScope&) = delete;
    RecordingScope& operator=(const RecordingScope&) = delete;
};
bool InsideRecording();

// ---- Diagnostic lines ----------------------------------------------------
// Lines the modules composed, in order (the test bed's only destination).
std::vector<std::string> MessageLines();
void ClearMessageLines();

// ---- Wide text helpers for tests -----------------------------------------
std::u16string Widen(const std::string& utf8);
std::string Narrow(const std::u16string& text);

} // namespace standin

// The test bed's destination for a composed diagnostic line.
STANDIN_API void standin_RecordMessageLine(const char* text, std::size_t length);
