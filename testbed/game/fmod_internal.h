// Pieces of the stand-in FMOD that its source files and the game's import
// table share; not for tests.
#pragma once

#include "testbed/game/standin_fmod.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace standin_fmod::detail {

// FMOD_ERR_INVALID_HANDLE: the answer to a call on a null object.
constexpr std::int32_t kInvalidHandle = 37;

// The method an import names, by the DLL and decorated name the game's
// layout gives it (before any renaming of the descriptor); false for an
// import that is not one of the 24.
bool MethodOfImport(const char* dll, const char* decoratedName, Method* method);

// Answers a call that reached an import entry: `arguments` are the stack
// words it brought, object first. Runs the call hook, then applies the
// call under the store's lock and returns its FMOD_RESULT.
std::uint32_t Answer(Method method, const std::uint32_t* arguments);

// Off while SetRecording(false) is in force.
bool Recording();

// A fresh FMOD: defaults, no objects, no scripts, no hook, recording on.
void Reset();

using CallHook = std::function<void(Method method, const std::uint32_t* arguments)>;

// Everything the stand-in knows, guarded by `lock` (never held while the
// call hook runs).
struct Store {
    std::mutex lock;
    DriverCaps caps;
    std::uint32_t version = 0x00044400;
    std::int32_t openState = 0;
    std::uint32_t percentBuffered = 100;
    bool starving = false;
    std::uint32_t eventState = 0;
    std::deque<void*> queuedSounds;
    std::deque<void*> queuedChannels;
    std::uint32_t handedOut = 0;   // fresh handles given so far
    std::unordered_map<const void*, ObjectState> objects;
    std::unordered_map<const void*, SystemState> systems;
    std::array<std::int32_t, kMethodCount> methodResults{};
    std::map<std::pair<unsigned, const void*>, std::int32_t> objectResults;
    struct NextCalls {
        std::int32_t result = 0;
        unsigned remaining = 0;
    };
    std::array<NextCalls, kMethodCount> nextCalls{};
    std::shared_ptr<const CallHook> hook;
};
Store& TheStore();
extern std::atomic<bool> recording;
extern std::atomic<bool> hooked;

// The result the next call of `method` on `object` gets (a FailNextCalls
// count is used up); the store's lock is held.
std::int32_t TakeResult(Store& store, Method method, const void* object);
// A handle FMOD has not handed out before (since the last reset); the
// store's lock is held.
void* FreshHandle(Store& store);

} // namespace standin_fmod::detail
