// Marks the stretches where the stand-in allocates for its own records.

#include "testbed/win/standin_control.h"

namespace {
thread_local int recordingDepth = 0;
}

namespace standin {

RecordingScope::RecordingScope() { ++recordingDepth; }
RecordingScope::~RecordingScope() { --recordingDepth; }
bool InsideRecording() { return recordingDepth > 0; }

} // namespace standin
