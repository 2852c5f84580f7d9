// The per-thread depth of stand-in code (see standin_scope.h).

#include "testbed/win/standin_scope.h"

namespace {
thread_local int depth = 0;
}

int standin_CodeDepth()
{
    return depth;
}

void standin_EnterCode()
{
    ++depth;
}

void standin_LeaveCode()
{
    --depth;
}
