// Freshcoat's frame limiter in the game-shaped host: the game's frame loop
// runs through the call at 0x40D29A on Wine's real clock and Sleep. What
// does not depend on timing is checked; the times themselves are noted.

#include "testbed/game/standin_game.h"
#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_freshcoat.h"
#include "testbed/lane/lane_report.h"
#include "tests/support/counter_clock.h"

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace lane {
namespace {

using FrameTimeRoutine = std::uint32_t(__attribute__((cdecl)) *)(std::uint32_t);

// The game's own frame-time routine, which the recorder runs.
std::uintptr_t gameFrameTime = 0;

// The recorder's notes. Only the thread running the frame loop writes them;
// Freshcoat's range is set before each run.
std::atomic<std::uintptr_t> freshcoatBegin{0};
// Freshcoat's image as a half-open range: a return address equal to freshcoatEnd already counts as
// coming from elsewhere.
std::atomic<std::uintptr_t> freshcoatEnd{0};
std::atomic<std::uint32_t> queries{0};
std::atomic<std::uint32_t> queriesFromElsewhere{0};
std::atomic<std::uintptr_t> firstElsewhere{0};
std::atomic<std::uint32_t> foreignArguments{0};

// Runs for every poll of Freshcoat's spin too: it only counts, so it adds
// little to the time it measures.
__attribute__((cdecl, force_align_arg_pointer, noinline)) std::uint32_t RecordFrameTime(std::uint32_t argument)
{
    // The return address is the instruction just after the call that reached the recorder, so it
    // falls inside Freshcoat's range only when Freshcoat's code made the call.
    const auto from = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    queries.fetch_add(1, std::memory_order_relaxed);
    if (from < freshcoatBegin.load(std::memory_order_relaxed) || from >= freshcoatEnd.load(std::memory_order_relaxed)) {
        // fetch_add returns the count before the increment, so only the first foreign caller's
        // address is kept and later ones are just counted.
        if (queriesFromElsewhere.fetch_add(1, std::memory_order_relaxed) == 0) firstElsewhere = from;
    }
    if (argument != standin_game::kFrameTimerArgument) foreignArguments.fetch_add(1, std::memory_order_relaxed);
    // Forwards to the saved target with the same argument, so the caller gets that routine's real
    // result and the recorder only observes.
    return reinterpret_cast<FrameTimeRoutine>(gameFrameTime)(argument);
}

// "min/p50/p99/max avg" of `values`, which it sorts.
std::string Spread(std::vector<std::uint64_t> values)
{
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    std::uint64_t sum = 0;
    for (std::uint64_t value : values) sum += value;
    // Nearest-rank pick from the sorted values: with 10 values, p50 is index 0.5*9+0.5 = 5 and p99
    // is index 0.99*9+0.5 = 9.41, truncated to 9, the maximum.
    const auto at = [&](double share) { return values[static_cast<std::size_t>(share * (values.size() - 1) + 0.5)]; };
    char text[160];
    // snprintf cuts the text at 159 characters, far above what five 64-bit numbers and their
    // labels need.
    std::snprintf(text, sizeof text, "min %llu, p50 %llu, p99 %llu, max %llu, avg %llu",
                  static_cast<unsigned long long>(values.front()), static_cast<unsigned long long>(at(0.5)),
                  static_cast<unsigned long long>(at(0.99)), static_cast<unsigned long long>(values.back()),
                  static_cast<unsigned long long>(sum / values.size()));
    return text;
}

} // namespace

void RouteFrameTimeThroughRecorder()
{
    using standin_game::kFrameTimeCall;
    // The call's current target must be saved before the rewrite below, or the recorder would have
    // nothing to forward to.
    gameFrameTime = standin_game::CallTarget(kFrameTimeCall);
    const auto recorder = reinterpret_cast<std::uintptr_t>(&RecordFrameTime);
    // A near call's 32-bit operand sits one byte after its opcode and is relative to the end of
    // the 5-byte instruction: a call at 0x1000 to a recorder at 0x800 stores 0x800 - 0x1005, which
    // wraps to 0xFFFFF7FB.
    standin_game::WriteDword(kFrameTimeCall + 1, static_cast<std::uint32_t>(recorder - (kFrameTimeCall + 5)));
}

void CheckFreshcoatFrames(HMODULE freshcoat, const char* what, int frames, std::uint32_t targetUs)
{
    MODULEINFO info{};
    GetModuleInformation(GetCurrentProcess(), freshcoat, &info, sizeof info);
    // The range and counters are reset before every run, so each run's checks see only that run's
    // queries.
    freshcoatBegin = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
    freshcoatEnd = freshcoatBegin + info.SizeOfImage;
    queries = 0;
    queriesFromElsewhere = 0;
    firstElsewhere = 0;
    foreignArguments = 0;
    // Faults are compared against this snapshot, so earlier calls' faults do not count against
    // this run.
    const std::uint32_t faultsBefore = standin_game::CallerFaults();

    std::vector<std::uint32_t> returned;
    std::vector<std::uint64_t> wallUs;
    std::vector<std::uint64_t> overshootUs;
    returned.reserve(frames);
    wallUs.reserve(frames);
    // Restarting the clock keeps the first frame from being measured from whatever happened before
    // this run.
    standin_game::RestartFrameClock();
    for (int frame = 0; frame < frames; ++frame) {
        const std::uint64_t begin = CounterMicroseconds();
        returned.push_back(standin_game::RunFrameLimiterStep());
        wallUs.push_back(CounterMicroseconds() - begin);
    }
    // Needs at least one frame; the callers here pass 10 and 120.
    const std::uint32_t shortest = *std::min_element(returned.begin(), returned.end());
    // Frames at or under the target count as zero overshoot, which keeps the unsigned subtraction
    // from wrapping.
    for (std::uint32_t value : returned) overshootUs.push_back(value > targetUs ? value - targetUs : 0);

    const std::string prefix = std::string(what) + ": ";
    // At least one query per frame is required, since each limiter step must ask the frame-time
    // routine at least once.
    Check("Freshcoat", prefix + "every query of the game's frame-time routine came from Freshcoat (" +
                           std::to_string(queries) + " queries over " + std::to_string(frames) + " frames)",
          queries >= static_cast<std::uint32_t>(frames) && queriesFromElsewhere == 0,
          std::to_string(queriesFromElsewhere) + " from elsewhere, the first returning to " + Hex(firstElsewhere));
    Check("Freshcoat", prefix + "every query brought the game's argument " + Hex(standin_game::kFrameTimerArgument),
          foreignArguments == 0, std::to_string(foreignArguments) + " did not");
    Check("Freshcoat", prefix + "each frame time the game's limiter got back is at least " + std::to_string(targetUs) + " us",
          shortest >= targetUs, "the shortest was " + std::to_string(shortest) + " us");
    Check("Freshcoat", prefix + "the limiter's calls kept ESP, EBX, ESI, EDI and EBP",
          standin_game::CallerFaults() == faultsBefore,
          std::to_string(standin_game::CallerFaults() - faultsBefore) + " call(s) did not");
    Note("Freshcoat", prefix + std::to_string(frames) + " frames, target " + std::to_string(targetUs) +
                          " us; frame time returned (us): " + Spread(std::vector<std::uint64_t>(returned.begin(), returned.end())) +
                          "; overshoot (us): " + Spread(overshootUs) + "; each pass on the wall clock (us): " +
                          Spread(wallUs) + "; queries per frame " +
                          std::to_string(queries / static_cast<std::uint32_t>(frames)));
}

void CheckFreshcoatPacing(HMODULE freshcoat)
{
    using namespace standin_game;
    // The duration is read from the game's code, where Freshcoat could have rewritten it, rather
    // than taken from the host's constant.
    const std::uint32_t duration = ReadDword(kFrameDurationImmediate);
    Check("Freshcoat", "the frame duration at 0x40D2A3 is " + std::to_string(kForegroundFrameUs) + " us",
          duration == kForegroundFrameUs, "it is " + std::to_string(duration));
    const std::uintptr_t target = CallTarget(kFrameTimeCall);
    const bool redirected = ModuleAt(target) == freshcoat;
    Check("Freshcoat", "the frame-time call at 0x40D29A leads into Freshcoat", redirected, "it leads to " + Hex(target));
    // Without the redirect, the frame runs would measure only the game's own routine, so they are
    // skipped.
    if (!redirected) return;
    // No game window is known to Freshcoat yet: the game counts as focused.
    CheckFreshcoatFrames(freshcoat, "60 Hz frame loop, no game window yet", 120, kForegroundFrameUs);
}

} // namespace lane
