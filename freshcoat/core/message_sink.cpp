#include "freshcoat/core/messages.h"

#ifndef _WIN32
#include "testbed/win/standin_control.h"
#endif

// Freshcoat has no destination for its lines: the product drops each one
// here, composed and unread, and imports nothing that could write it out.
// The test bed hands it to the stand-in so tests can read what was composed.
void EmitMessage(std::string_view line)
{
#ifdef _WIN32
    (void)line;
#else
    standin_RecordMessageLine(line.data(), line.size());
#endif
}
