// The C runtime modules' handler setters: "ucrtbase.dll",
// "api-ms-win-crt-runtime-l1-1-0.dll" and "msvcrt.dll" each keep their own
// invalid-parameter and pure-virtual-call handlers and export their own
// "_set_invalid_parameter_handler" and "_set_purecall_handler" (cdecl, the
// previous handler returned). The exports are one stand-in function per
// module (system_exports.cpp maps each module's export name to it), so a
// handler set through one module is not seen by another, as with runtimes
// that each keep their own.
//
// RaiseInvalidParameter and RaisePureCall report as the release runtime
// does: the current handler is called with null texts, line 0 and
// reserved 0 (or with no arguments), cdecl, on a stack aligned to 4 bytes
// only, with marks in EBX, ESI, EDI and EBP that must come back
// (strict_call.cpp). No lock is held while a handler runs, and the call
// itself allocates nothing, so a handler may write a dump, set handlers
// again or raise once more.
//
// Deviations from Windows:
// - No runtime state exists beyond the two handlers: there is no default
//   handler (none set: the Raise functions answer false, where the
//   runtime would end the process) and no per-thread handler.
// - "api-ms-win-crt-runtime-l1-1-0.dll" keeps handlers of its own here;
//   on Windows this name forwards to the universal runtime's.

#include "testbed/win/crash_reports_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <mutex>
#include <string_view>

namespace {

using standin::RuntimeInvalidParameterHandler;
using standin::RuntimePurecallHandler;

constexpr const char* kRuntimeModules[] = {"ucrtbase.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "msvcrt.dll"};
constexpr int kModuleCount = 3;
constexpr std::size_t kSetterRecordLimit = 4096;

struct RuntimeState {
    std::mutex lock;
    RuntimeInvalidParameterHandler invalidParameter[kModuleCount] = {};
    RuntimePurecallHandler purecall[kModuleCount] = {};
    standin::internal::KeptRecords<standin::RuntimeSetterCall, kSetterRecordLimit> setterCalls;
    standin::HandlerCallReport lastCall;
};

RuntimeState& State()
{
    // Never destroyed (see standin_internal.h).
    static RuntimeState& state = *new RuntimeState;
    return state;
}

// Compared without case (the names are ASCII); allocates nothing.
int ModuleIndex(const std::string& module)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (int i = 0; i < kModuleCount; ++i) {
        const std::string_view known = kRuntimeModules[i];
        bool same = known.size() == module.size();
        for (std::size_t c = 0; same && c < known.size(); ++c)
            same = known[c] == lower(module[c]);
        if (same)
            return i;
    }
    return -1;
}

void* AsPointer(RuntimeInvalidParameterHandler handler)
{
    return reinterpret_cast<void*>(handler);
}

void* AsPointer(RuntimePurecallHandler handler)
{
    return reinterpret_cast<void*>(handler);
}

template <int Module>
RuntimeInvalidParameterHandler SetInvalidParameter(RuntimeInvalidParameterHandler handler)
{
    standin::RecordingScope recording;
    RuntimeState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const RuntimeInvalidParameterHandler previous = state.invalidParameter[Module];
    state.invalidParameter[Module] = handler;
    state.setterCalls.Add({kRuntimeModules[Module], false, AsPointer(handler), AsPointer(previous)});
    return previous;
}

template <int Module>
RuntimePurecallHandler SetPurecall(RuntimePurecallHandler handler)
{
    standin::RecordingScope recording;
    RuntimeState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const RuntimePurecallHandler previous = state.purecall[Module];
    state.purecall[Module] = handler;
    state.setterCalls.Add({kRuntimeModules[Module], true, AsPointer(handler), AsPointer(previous)});
    return previous;
}

// Calls a cdecl handler strictly and keeps the report.
void CallHandler(const void* handler, const std::uint32_t* arguments, std::uint32_t count)
{
    const standin::internal::StrictCallReport outcome = standin::internal::CallStrictlyReporting(
        handler, arguments, count, standin::internal::StrictEbp::Marked);
    standin::HandlerCallReport report;
    report.made = true;
    report.registersKept = outcome.registersKept;
    // A cdecl callee leaves its arguments for the caller to remove.
    report.stackDifference = outcome.stackDifference + static_cast<std::int32_t>(4 * count);
    RuntimeState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.lastCall = report;
}

} // namespace

// The exports, one pair per module (cdecl, as the runtime declares them).
#define STANDIN_RUNTIME_SETTERS(prefix, index)                                                                  \
    STANDIN_API __attribute__((cdecl)) RuntimeInvalidParameterHandler prefix##_set_invalid_parameter_handler( \
        RuntimeInvalidParameterHandler handler)                                                               \
    {                                                                                                         \
        return SetInvalidParameter<index>(handler);                                                           \
    }                                                                                                         \
    STANDIN_API __attribute__((cdecl)) RuntimePurecallHandler prefix##_set_purecall_handler(                  \
        RuntimePurecallHandler handler)                                                                       \
    {                                                                                                         \
        return SetPurecall<index>(handler);                                                                   \
    }

STANDIN_RUNTIME_SETTERS(standin_ucrtbase, 0)
STANDIN_RUNTIME_SETTERS(standin_crt_runtime, 1)
STANDIN_RUNTIME_SETTERS(standin_msvcrt, 2)

#undef STANDIN_RUNTIME_SETTERS

namespace standin {

RuntimeInvalidParameterHandler InvalidParameterHandlerOf(const std::string& module)
{
    const int index = ModuleIndex(module);
    if (index < 0)
        return nullptr;
    RuntimeState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.invalidParameter[index];
}

RuntimePurecallHandler PurecallHandlerOf(const std::string& module)
{
    const int index = ModuleIndex(module);
    if (index < 0)
        return nullptr;
    RuntimeState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.purecall[index];
}

void SetRuntimeHandlers(const std::string& module, RuntimeInvalidParameterHandler invalidParameter,
                        RuntimePurecallHandler purecall)
{
    const int index = ModuleIndex(module);
    if (index < 0)
        return;
    RuntimeState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.invalidParameter[index] = invalidParameter;
    state.purecall[index] = purecall;
}

std::vector<RuntimeSetterCall> RuntimeSetterCalls()
{
    RuntimeState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.setterCalls.Copy();
}

bool RaiseInvalidParameter(const std::string& module)
{
    const RuntimeInvalidParameterHandler handler = InvalidParameterHandlerOf(module);
    if (handler == nullptr)
        return false;
    // expression, function, file, line, reserved: what a release runtime passes.
    const std::uint32_t arguments[5] = {0, 0, 0, 0, 0};
    CallHandler(reinterpret_cast<const void*>(handler), arguments, 5);
    return true;
}

bool RaisePureCall(const std::string& module)
{
    const RuntimePurecallHandler handler = PurecallHandlerOf(module);
    if (handler == nullptr)
        return false;
    CallHandler(reinterpret_cast<const void*>(handler), nullptr, 0);
    return true;
}

HandlerCallReport LastRuntimeHandlerCall()
{
    RuntimeState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.lastCall;
}

namespace internal {

void ResetRuntimeModules()
{
    RuntimeState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    for (int i = 0; i < kModuleCount; ++i) {
        state.invalidParameter[i] = nullptr;
        state.purecall[i] = nullptr;
    }
    state.setterCalls.Clear();
    state.lastCall = HandlerCallReport{};
}

} // namespace internal

} // namespace standin
