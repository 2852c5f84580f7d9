// The process id.
//
// Deviation from Windows: the id is the test process's own (getpid), not
// a multiple of 4 from the system's table; it stays the same for the life
// of the process, as on Windows.

#include "testbed/win/windows_standin.h"

#include <unistd.h>

DWORD WINAPI GetCurrentProcessId()
{
    return static_cast<DWORD>(::getpid());
}
