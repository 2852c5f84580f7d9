// The stand-in FMOD's store and what tests steer in it: scripted out-values,
// results and the call hook. Deviations from the real library are listed in
// fmod_calls.cpp; here only: fresh Sound* and Channel* handles are
// addresses inside one block the stand-in owns (never dereferenced by it),
// handed out in order and again from the start after a reset.

#include "testbed/game/fmod_internal.h"
#include "testbed/game/layer_services.h"

namespace standin_fmod {
namespace detail {
namespace {

// Handles lie 4 bytes apart in a block nothing else uses, so a fresh handle
// never equals a test's own object or a queued one it made up.
constexpr std::size_t kFreshHandles = 1u << 20;
alignas(16) std::uint32_t freshHandleBlock[kFreshHandles];
std::uint32_t defaultSystem[4];

} // namespace

std::atomic<bool> recording{true};
std::atomic<bool> hooked{false};

Store& TheStore()
{
    static Store store;
    return store;
}

bool Recording()
{
    return recording.load(std::memory_order_relaxed);
}

void* FreshHandle(Store& store)
{
    // After a million handles in one game the block starts over; no test
    // keeps that many objects alive.
    void* handle = &freshHandleBlock[store.handedOut % kFreshHandles];
    ++store.handedOut;
    return handle;
}

std::int32_t TakeResult(Store& store, Method method, const void* object)
{
    const unsigned index = static_cast<unsigned>(method);
    Store::NextCalls& next = store.nextCalls[index];
    if (next.remaining != 0) {
        --next.remaining;
        return next.result;
    }
    if (!store.objectResults.empty()) {
        const auto found = store.objectResults.find({index, object});
        if (found != store.objectResults.end()) return found->second;
    }
    return store.methodResults[index];
}

void Reset()
{
    Store& store = TheStore();
    std::shared_ptr<const CallHook> oldHook;
    {
        standin_game::detail::OwnRecords own;
        std::lock_guard<std::mutex> lock(store.lock);
        store.caps = DriverCaps{};
        store.version = 0x00044400;
        store.openState = 0;
        store.percentBuffered = 100;
        store.starving = false;
        store.eventState = 0;
        store.queuedSounds.clear();
        store.queuedChannels.clear();
        store.handedOut = 0;
        store.objects.clear();
        store.systems.clear();
        store.methodResults.fill(0);
        store.objectResults.clear();
        store.nextCalls.fill({});
        oldHook = std::move(store.hook);
        store.hook.reset();
        hooked.store(false);
        recording.store(true);
    }
    // The hook's captures are destroyed outside the lock: they may be
    // anything a test handed over.
}

} // namespace detail

using detail::TheStore;

void* DefaultSystem()
{
    return detail::defaultSystem;
}

void SetDriverCaps(const DriverCaps& caps)
{
    std::lock_guard<std::mutex> lock(TheStore().lock);
    TheStore().caps = caps;
}

void SetVersion(std::uint32_t version)
{
    std::lock_guard<std::mutex> lock(TheStore().lock);
    TheStore().version = version;
}

void SetOpenState(std::int32_t state, std::uint32_t percentBuffered, bool starving)
{
    std::lock_guard<std::mutex> lock(TheStore().lock);
    TheStore().openState = state;
    TheStore().percentBuffered = percentBuffered;
    TheStore().starving = starving;
}

void SetEventState(std::uint32_t state)
{
    std::lock_guard<std::mutex> lock(TheStore().lock);
    TheStore().eventState = state;
}

void QueueSounds(const std::vector<void*>& sounds)
{
    standin_game::detail::OwnRecords own;
    std::lock_guard<std::mutex> lock(TheStore().lock);
    TheStore().queuedSounds.insert(TheStore().queuedSounds.end(), sounds.begin(), sounds.end());
}

void QueueChannels(const std::vector<void*>& channels)
{
    standin_game::detail::OwnRecords own;
    std::lock_guard<std::mutex> lock(TheStore().lock);
    TheStore().queuedChannels.insert(TheStore().queuedChannels.end(), channels.begin(), channels.end());
}

ObjectState StateOf(const void* object)
{
    std::lock_guard<std::mutex> lock(TheStore().lock);
    const auto found = TheStore().objects.find(object);
    return found == TheStore().objects.end() ? ObjectState{} : found->second;
}

SystemState StateOfSystem(const void* system)
{
    std::lock_guard<std::mutex> lock(TheStore().lock);
    const auto found = TheStore().systems.find(system);
    return found == TheStore().systems.end() ? SystemState{} : found->second;
}

void SetMethodResult(Method method, std::int32_t result)
{
    if (static_cast<unsigned>(method) >= kMethodCount) return;
    std::lock_guard<std::mutex> lock(TheStore().lock);
    TheStore().methodResults[static_cast<unsigned>(method)] = result;
}

void SetObjectResult(Method method, const void* object, std::int32_t result)
{
    if (static_cast<unsigned>(method) >= kMethodCount) return;
    standin_game::detail::OwnRecords own;
    std::lock_guard<std::mutex> lock(TheStore().lock);
    TheStore().objectResults[{static_cast<unsigned>(method), object}] = result;
}

void FailNextCalls(Method method, std::int32_t result, unsigned count)
{
    if (static_cast<unsigned>(method) >= kMethodCount) return;
    std::lock_guard<std::mutex> lock(TheStore().lock);
    TheStore().nextCalls[static_cast<unsigned>(method)] = {result, count};
}

void SetCallHook(std::function<void(Method method, const std::uint32_t* arguments)> hook)
{
    std::shared_ptr<const detail::CallHook> fresh;
    if (hook) {
        standin_game::detail::OwnRecords own;
        fresh = std::make_shared<const detail::CallHook>(std::move(hook));
    }
    std::shared_ptr<const detail::CallHook> old;
    {
        std::lock_guard<std::mutex> lock(TheStore().lock);
        old = std::move(TheStore().hook);
        TheStore().hook = fresh;
        detail::hooked.store(fresh != nullptr);
    }
}

void SetRecording(bool on)
{
    detail::recording.store(on);
}

} // namespace standin_fmod
