#include "freshcoat/core/startup_state.h"

std::atomic<DWORD> mainThreadId{0};
InstallTimeBaseRecord InstallTimeBase;
