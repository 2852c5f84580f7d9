// The performance counter, the tick count and Sleep.
//
// Simulated mode (the default): time stands still except when a test
// advances it or a thread calls Sleep, which advances it by its argument
// plus the oversleep a test set (0 unless set).
// The counter starts at 100 seconds' worth of counts, so code that treats 0
// as "not read" can tell a real reading; GetTickCount is the same time in
// milliseconds (counter * 1000 / frequency), so the two never disagree.
// A test may also let every QueryPerformanceCounter read move the simulated
// counter on by a step (after the value read), so code that waits by
// polling the counter sees time pass.
// Real mode: both follow CLOCK_MONOTONIC and Sleep really sleeps; the
// step per read does nothing there.
//
// Deviations from Windows:
// - A null out-pointer makes the QueryPerformance* functions return FALSE
//   with ERROR_NOACCESS where Windows would fault.
// - While FailPerformanceCounter is set, both return FALSE with
//   ERROR_INVALID_PARAMETER (Windows documents no such failure on systems
//   since XP, which is why the steering exists).
// - A simulated Sleep yields the processor once, so polling loops on other
//   threads still make progress; Sleep records are capped at the first
//   1,000,000 calls (a worker that polls for the life of the process would
//   otherwise grow them without bound).
// - A simulated Sleep oversleeps by exactly the amount a test set, every
//   time; Windows oversleeps by a varying part of its timer period. A real
//   Sleep's own lateness is whatever the host's scheduler gives.
// - Sleep is where a paced thread waits for its test and where a stopped
//   thread ends (thread_pacing_control.h).

#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <time.h>

#include <mutex>
#include <thread>

namespace {

constexpr std::uint64_t kDefaultFrequency = 10'000'000;
constexpr std::uint64_t kStartSeconds = 100;
constexpr std::size_t kSleepRecordLimit = 1'000'000;

struct ClockState {
    std::mutex lock;
    standin::ClockMode mode = standin::ClockMode::Simulated;
    std::uint64_t frequency = kDefaultFrequency;
    std::uint64_t counter = kStartSeconds * kDefaultFrequency;
    // Simulated time below one count, in units of 1/1,000,000 count, so
    // that many small advances add up exactly.
    std::uint64_t fraction = 0;
    bool failCounter = false;
    std::uint64_t oversleepMicroseconds = 0;
    std::uint64_t stepPerReadMicroseconds = 0;
    std::vector<DWORD> sleepCalls;
    std::vector<standin::TimerPeriodCall> timerPeriodCalls;
};

ClockState& State()
{
    // Never destroyed (see standin_internal.h).
    static ClockState& state = *new ClockState;
    return state;
}

// a * b / c without overflow for the magnitudes clocks reach.
std::uint64_t MulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    return a / c * b + a % c * b / c;
}

std::uint64_t MonotonicCounts(std::uint64_t frequency)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * frequency +
           MulDiv(static_cast<std::uint64_t>(now.tv_nsec), frequency, 1'000'000'000);
}

// Caller holds the lock.
std::uint64_t CounterNow(const ClockState& state)
{
    return state.mode == standin::ClockMode::Real ? MonotonicCounts(state.frequency)
                                                  : state.counter;
}

// Caller holds the lock.
void Advance(ClockState& state, std::uint64_t microseconds)
{
    // counts = microseconds * frequency / 1e6, carried in millionths.
    const std::uint64_t millionths =
        state.fraction + (microseconds % 1'000'000) * state.frequency;
    state.counter += microseconds / 1'000'000 * state.frequency + millionths / 1'000'000;
    state.fraction = millionths % 1'000'000;
}

} // namespace

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count)
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.failCounter) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (count == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    count->QuadPart = static_cast<LONGLONG>(CounterNow(state));
    if (state.mode == standin::ClockMode::Simulated)
        Advance(state, state.stepPerReadMicroseconds);
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.failCounter) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (frequency == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    frequency->QuadPart = static_cast<LONGLONG>(state.frequency);
    return TRUE;
}

DWORD WINAPI GetTickCount()
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    // Milliseconds since "boot", wrapping after 49.7 days as on Windows.
    return static_cast<DWORD>(MulDiv(CounterNow(state), 1000, state.frequency));
}

void WINAPI Sleep(DWORD milliseconds)
{
    ClockState& state = State();
    bool real = false;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.sleepCalls.size() < kSleepRecordLimit) {
            // The record is the stand-in's, not the caller's allocation.
            standin::RecordingScope recording;
            state.sleepCalls.push_back(milliseconds);
        }
        real = state.mode == standin::ClockMode::Real;
        if (!real)
            Advance(state, std::uint64_t(milliseconds) * 1000 + state.oversleepMicroseconds);
    }
    // A paced thread waits here for the test; a stopped one ends here.
    standin::internal::AtSleep(milliseconds);
    if (!real) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(24));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The multimedia timer's period requests. Periods from 1 to 1,000,000 ms
// are what its device reports as supported; the requests are recorded,
// nothing changes how the stand-in keeps time. A test may script the
// answers of the next calls (process_settings_control.h).
namespace {

constexpr UINT kTimerPeriodMin = 1;
constexpr UINT kTimerPeriodMax = 1'000'000;

MMRESULT RecordTimerPeriod(bool begin, UINT period)
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const bool supported = period >= kTimerPeriodMin && period <= kTimerPeriodMax;
    MMRESULT result = supported ? TIMERR_NOERROR : TIMERR_NOCANDO;
    standin::internal::ScriptedTimerPeriodAnswer(&result);
    state.timerPeriodCalls.push_back({begin, period, result});
    return result;
}

} // namespace

MMRESULT WINAPI timeBeginPeriod(UINT period)
{
    return RecordTimerPeriod(true, period);
}

MMRESULT WINAPI timeEndPeriod(UINT period)
{
    return RecordTimerPeriod(false, period);
}

DWORD WINAPI timeGetTime()
{
    return GetTickCount();
}

namespace standin {

std::vector<TimerPeriodCall> TimerPeriodCalls()
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.timerPeriodCalls;
}

void SetClockMode(ClockMode mode)
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (state.mode == mode)
        return;
    // Leaving real mode keeps time where the real clock had it, so the
    // counter never runs backwards.
    if (state.mode == ClockMode::Real) {
        state.counter = MonotonicCounts(state.frequency);
        state.fraction = 0;
    }
    state.mode = mode;
}

void SetPerformanceFrequency(std::uint64_t countsPerSecond)
{
    if (countsPerSecond == 0)
        return; // Windows never reports a zero frequency on a working system
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.frequency = countsPerSecond;
    state.fraction = 0;
}

void SetPerformanceCounter(std::uint64_t counter)
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.counter = counter;
    state.fraction = 0;
}

void AdvanceClockMicroseconds(std::uint64_t microseconds)
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Advance(state, microseconds);
}

void internal::SpendClockTime(std::uint32_t milliseconds)
{
    ClockState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (state.mode == ClockMode::Simulated) {
            Advance(state, std::uint64_t(milliseconds) * 1000);
            return;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void FailPerformanceCounter(bool fail)
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failCounter = fail;
}

void SetSleepOversleepMicroseconds(std::uint64_t microseconds)
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.oversleepMicroseconds = microseconds;
}

void SetCounterStepPerRead(std::uint64_t microseconds)
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.stepPerReadMicroseconds = microseconds;
}

std::vector<DWORD> SleepCalls()
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.sleepCalls;
}

void internal::ResetClocks()
{
    ClockState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.mode = ClockMode::Simulated;
    state.frequency = kDefaultFrequency;
    state.counter = kStartSeconds * kDefaultFrequency;
    state.fraction = 0;
    state.failCounter = false;
    state.oversleepMicroseconds = 0;
    state.stepPerReadMicroseconds = 0;
    state.sleepCalls.clear();
    state.timerPeriodCalls.clear();
}

} // namespace standin
