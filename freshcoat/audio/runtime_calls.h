// The runtime replacements' lines: one per call, counted per method and
// sampled, each ending with the stack text.
#pragma once

#include "freshcoat/audio/audio_state.h"
#include "freshcoat/core/diagnostics.h"
#include "freshcoat/core/messages.h"

// Counts the call when runtime logging is on and, while the method is
// within its sample limit, composes its line with `compose` and the stack
// text. Nothing is built (and nothing allocated) unless the line is due,
// and a line memory cannot hold is dropped rather than thrown into the
// game's FMOD call.
template <class Compose>
void ComposeRuntimeLine(FmodMethod method, Compose&& compose)
{
    if (!SampleAllowed(RuntimeLogCounter(method),
                       audioSettings.log_runtime.load(std::memory_order_relaxed)))
        return;
    ComposeQuietly([&](MessageLine& line) {
        compose(line);
        line << StackText();
    });
}
