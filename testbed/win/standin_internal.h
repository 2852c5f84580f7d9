// Pieces the stand-in's own source files share; not for modules or tests.
#pragma once

#include "testbed/win/windows_standin.h"
#include "testbed/win/standin_control.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace standin::internal {

// Every area's state is created on first use and never destroyed: threads
// the modules started (a worker that polls for the life of the process)
// may still call in while the process's static objects are torn down at
// exit, as Windows threads may call the system until the process ends.

// Each area puts its own state back to a fresh process's (see Reset()).
void ResetModules();
void ResetVersions();
void ResetThreads();
void ResetMemory();
void ResetClocks();
void ResetMessages();
void ResetProfiles();
void ResetExceptionsAndDialogs();
void ResetKeyboard();
void ResetFiles();
void ResetWindows();
void ResetRawInput();
void ResetCursorClip();
void ResetSystemParameters();
void ResetDirectInput();
void ResetDirect3D9();
// COM method tables in one page that is read-only, as in a runtime's image:
// MapReadOnlyTables maps such a page for the life of the process and lays
// `size` bytes of `original` into it; LayReadOnlyTables lays them again
// (after a module wrote into the page) and leaves it read-only.
void* MapReadOnlyTables(const void* original, std::size_t size);
void LayReadOnlyTables(void* page, const void* original, std::size_t size);
void ResetThreadContexts();
void ResetProcessSettings();
// A test's scripted answer for the next timer-period call, if any (process_settings.cpp).
bool ScriptedTimerPeriodAnswer(MMRESULT* answer);
void ResetAffinity();
void ResetFileHandles();
void ResetCrashReports();
void ResetRuntimeModules();
void ResetWindowCreation();

// File handles (file_handles.cpp). CloseHandle of a file handle: true when
// `handle` is one, with CloseHandle's result in `*result`.
bool CloseFileHandle(HANDLE handle, BOOL* result);
// Whether `handle` is an open file handle, and whether it may write.
bool FileHandleAccess(HANDLE handle, bool* writable);

// Clock time a call spends inside itself (clocks.cpp): the simulated
// clock moves on by `milliseconds`, the real one is slept through. Not a
// Sleep call: nothing is recorded and no paced thread stops here.
void SpendClockTime(std::uint32_t milliseconds);

// Calls stdcall `target` with `count` arguments as the system calls module
// code (strict_call.cpp): on a stack aligned to 4 bytes only, with marks in
// EBX, ESI and EDI, and in EBP too when Marked (else EBP stays the frame
// pointer, so an exception can unwind through the call). `*broken` tells
// whether ESP, EBX, ESI, EDI or EBP did not come back as they went in.
enum class StrictEbp { FramePointer, Marked };
std::uint32_t CallStrictly(const void* target, const std::uint32_t* arguments, std::uint32_t count,
                           StrictEbp ebp, bool* broken);
// The same call, telling what came back: ESP after the call minus what a
// stdcall callee leaves (a cdecl callee reads -4 per argument), and
// whether EBX, ESI, EDI and EBP came back.
struct StrictCallReport {
    std::uint32_t result = 0;
    std::int32_t stackDifference = 0;
    bool registersKept = false;
};
StrictCallReport CallStrictlyReporting(const void* target, const std::uint32_t* arguments, std::uint32_t count,
                                       StrictEbp ebp);

// Calls a window procedure as the system's dispatcher does (CallStrictly,
// EBP marked), counting a procedure that broke the convention
// (window_procedure_call.cpp).
LRESULT CallWindowProcedure(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void ResetWindowProcedureFaults();

// Call records of one area: the first `Limit` since Reset are kept, later
// ones dropped, so a loop that calls for a whole test (a ClipCursor
// storm, a stream of messages) does not fill memory. The area's lock guards
// it; what it allocates is the stand-in's own.
template <typename Record, std::size_t Limit>
class KeptRecords {
public:
    void Add(const Record& record)
    {
        if (records_.size() >= Limit)
            return;
        RecordingScope recording;
        records_.push_back(record);
    }
    std::vector<Record> Copy() const
    {
        RecordingScope recording;
        return records_;
    }
    void Clear()
    {
        RecordingScope recording;
        records_.clear();
        records_.shrink_to_fit();
    }

private:
    std::vector<Record> records_;
};

// Frees a raw-input record once the WM_INPUT carrying it was delivered.
void ReleaseRawInput(HRAWINPUT rawInput);

// Paced and stopped threads (thread_pacing.cpp). ResetThreadPacing asks
// every paced thread to stop, so the thread reset that follows can join it.
void ResetThreadPacing();
void NoteThreadCreated(DWORD threadId);
void NoteThreadEnded(DWORD threadId);
// Called by Sleep once the clock has moved: parks a paced thread, and
// throws ThreadStopped in a thread asked to stop (caught where the stand-in
// started the thread).
void AtSleep(DWORD milliseconds);
struct ThreadStopped {};

// Threads known by id (thread_context.cpp): called on the thread itself
// when it gets its id; the thread is forgotten when it ends.
void NoteThreadIdentity(DWORD threadId);
// The calling thread's routine has returned: its id is forgotten now.
void NoteThreadIdentityGone();
// CloseHandle of a handle from OpenThread: true when the handle is one,
// with CloseHandle's result in `*result`.
bool CloseThreadControlHandle(HANDLE handle, BOOL* result);

// The page protection as the layer knows it, for VirtualQuery and for the
// old value VirtualProtect reports. False when the page is not mapped.
bool PageProtection(std::uintptr_t page, DWORD* protect);

// The module whose registered range contains `address` (null if none).
HMODULE RegisteredModuleAt(std::uintptr_t address);

// The handle of the system module of that file name, whatever its presence
// (null for a name the layer does not know).
HMODULE SystemModuleHandle(const char* fileName);

// ASCII and Latin-1 letters compared without case, as the file-name and
// profile matches need.
WCHAR FoldCase(WCHAR c);

// The number in profile text as GetPrivateProfileIntW reads it (the rules
// of RtlUnicodeStringToInteger with base 0, wrapping at 32 bits).
DWORD ProfileTextToInteger(const std::u16string& text);

} // namespace standin::internal
