// Shared set-up of the GetVersionEx answer tests: a fresh game, stand-in and
// version state, and readers of the call lines.
#pragma once

#include "freshcoat/platform/early_event_buffer.h"
#include "freshcoat/platform/version_hooks.h"
#include "freshcoat/platform/version_info.h"
#include "testbed/game/game_versions.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/versions_control.h"

#include <string>
#include <vector>

namespace version_test {

// A fresh process's version state: nothing hooked, no previous pointers,
// the early phase open, the buffer empty, RtlGetVersion not looked up.
inline void StartOver()
{
    standin::Reset();
    standin_game::Build();
    versionHookInstalledA.store(false);
    versionHookInstalledW.store(false);
    __atomic_store_n(&previousGetVersionExA, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&previousGetVersionExW, nullptr, __ATOMIC_RELEASE);
    versionLogEnabled.store(false);
    earlyPhaseOver.store(false);
    TakeEarlyEvents();
    ForgetRtlGetVersionEntry();
    standin::ClearMessageLines();
}

inline bool IsCallLine(const std::string& line)
{
    return line.rfind("GetVersionExA(", 0) == 0 || line.rfind("GetVersionExW(", 0) == 0;
}

// The call lines composed so far, in order.
inline std::vector<std::string> CallLines()
{
    std::vector<std::string> lines;
    for (const std::string& line : standin::MessageLines())
        if (IsCallLine(line))
            lines.push_back(line);
    return lines;
}

// A call line up to its stack text; the suffix after it (the stack text
// and, for an early line, the phase mark) goes to *rest.
inline std::string WithoutStack(const std::string& line, std::string* rest = nullptr)
{
    const std::size_t stack = line.find(", stack=");
    const std::size_t phase = line.find(", phase=prelogger");
    const std::size_t cut = std::min(stack, phase);
    if (rest)
        *rest = cut == std::string::npos ? std::string() : line.substr(cut);
    return line.substr(0, cut);
}

inline std::size_t BufferedLineCount()
{
    AcquireSRWLockExclusive(&earlyEventBuffer.lock);
    const std::size_t count = earlyEventBuffer.count;
    ReleaseSRWLockExclusive(&earlyEventBuffer.lock);
    return count;
}

} // namespace version_test
