// One call that gives a test a fresh process's "Windows".

#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

namespace standin {

void Reset()
{
    // Threads first: a thread still running could otherwise record into
    // what the other areas have just cleared. Paced threads are told to
    // stop first, or the join would wait for ever. Before all, threads left
    // suspended are resumed, or they could neither stop nor end.
    internal::ResetThreadContexts();
    internal::ResetThreadPacing();
    internal::ResetThreads();
    internal::ResetModules();
    internal::ResetVersions();
    internal::ResetMemory();
    internal::ResetClocks();
    internal::ResetProfiles();
    internal::ResetMessages();
    internal::ResetExceptionsAndDialogs();
    internal::ResetKeyboard();
    internal::ResetFiles();
    internal::ResetWindows();
    internal::ResetRawInput();
    internal::ResetCursorClip();
    internal::ResetSystemParameters();
    internal::ResetDirectInput();
    internal::ResetDirect3D9();
    internal::ResetProcessSettings();
    internal::ResetAffinity();
    internal::ResetFileHandles();
    internal::ResetCrashReports();
    internal::ResetRuntimeModules();
    internal::ResetWindowCreation();
    SetLastError(ERROR_SUCCESS);
}

} // namespace standin
