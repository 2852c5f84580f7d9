#include "freshcoat/platform/early_event_buffer.h"

#include <utility>

std::atomic<bool> earlyPhaseOver{false};
EarlyEventBuffer earlyEventBuffer;

namespace {

class BufferHold {
public:
    BufferHold() { AcquireSRWLockExclusive(&earlyEventBuffer.lock); }
    ~BufferHold() { ReleaseSRWLockExclusive(&earlyEventBuffer.lock); }
    BufferHold(const BufferHold&) = delete;
    BufferHold& operator=(const BufferHold&) = delete;
};

} // namespace

bool BufferIfEarly(std::string& line)
{
    EarlyEventBuffer& buffer = earlyEventBuffer;
    BufferHold hold;
    // The flush takes this lock only after the phase was ended, so a line
    // that finds the phase open here is pushed before the flush takes it.
    if (earlyPhaseOver.load())
        return false;
    if (buffer.count < EarlyEventBuffer::kCapacity) {
        buffer.lines[(buffer.first + buffer.count) % EarlyEventBuffer::kCapacity] = std::move(line);
        ++buffer.count;
    } else {
        buffer.lines[buffer.first] = std::move(line);
        buffer.first = (buffer.first + 1) % EarlyEventBuffer::kCapacity;
        ++buffer.dropped;
    }
    return true;
}

EarlyEvents TakeEarlyEvents()
{
    EarlyEventBuffer& buffer = earlyEventBuffer;
    EarlyEvents taken;
    // Reserved before the lock, so nothing is allocated while it is held.
    taken.lines.reserve(EarlyEventBuffer::kCapacity);
    BufferHold hold;
    for (std::size_t i = 0; i < buffer.count; ++i)
        taken.lines.push_back(std::move(buffer.lines[(buffer.first + i) % EarlyEventBuffer::kCapacity]));
    taken.dropped = buffer.dropped;
    buffer.first = 0;
    buffer.count = 0;
    buffer.dropped = 0;
    return taken;
}
