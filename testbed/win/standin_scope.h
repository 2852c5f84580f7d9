// Marks stretches of stand-in code (the stand-in game's routines and the
// stand-in Windows functions) on the calling thread.
//
// A test that makes a module's memory allocations fail, to see it survive
// running out of memory, counts only the allocations the module makes
// itself: the real game and the real system do not throw C++ exceptions
// into a module, so the stand-ins must not either.
#pragma once

#ifdef _WIN32
// The Windows lane's host lays the same game code without the stand-in
// layer: there is no allocation-failure switch to shield it from.
namespace standin {
class CodeScope {
public:
    CodeScope() {}
    ~CodeScope() {}
    CodeScope(const CodeScope&) = delete;
    CodeScope& operator=(const CodeScope&) = delete;
};
} // namespace standin
#else
#include "testbed/win/windows_standin.h"

// Nesting depth of stand-in code on the calling thread (0: module or test
// code).
STANDIN_API int standin_CodeDepth();
STANDIN_API void standin_EnterCode();
STANDIN_API void standin_LeaveCode();

namespace standin {

class CodeScope {
public:
    CodeScope() { standin_EnterCode(); }
    ~CodeScope() { standin_LeaveCode(); }
    CodeScope(const CodeScope&) = delete;
    CodeScope& operator=(const CodeScope&) = delete;
};

} // namespace standin
#endif
