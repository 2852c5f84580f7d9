// The plug-in loader of the test bed: maps a built module with dlopen,
// registers it with the stand-in Windows layer as the Windows loader would
// (handle = load base, file path, address range), runs DllMain for process
// attach under the loader lock and then InitializeASI outside it.
// Both are called as the loaders call them: on a 4-byte aligned stack, with
// the registers the callee must keep checked afterwards.

#include "testbed/loader/standin_loader.h"
#include "testbed/game/register_marks.h"
#include "testbed/win/standin_control.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <vector>

namespace standin_loader {
namespace {

using DllMainRoutine = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
using InitializeRoutine = void (*)();

struct AddressRange {
    std::uintptr_t loadBias = 0;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool found = false;
};

int MeasureObject(dl_phdr_info* info, size_t, void* data)
{
    auto* range = static_cast<AddressRange*>(data);
    if (info->dlpi_addr != range->loadBias) return 0;
    std::uintptr_t begin = UINTPTR_MAX;
    std::uintptr_t end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        begin = std::min<std::uintptr_t>(begin, info->dlpi_addr + segment.p_vaddr);
        end = std::max<std::uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
    }
    if (end == 0) return 0;
    const std::uintptr_t page = 0x1000;
    range->begin = begin & ~(page - 1);
    range->end = (end + page - 1) & ~(page - 1);
    range->found = true;
    return 1;
}

// The addresses the module's segments occupy, from its program headers.
AddressRange RangeOf(void* dl)
{
    AddressRange range;
    link_map* map = nullptr;
    if (dlinfo(dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return range;
    range.loadBias = map->l_addr;
    dl_iterate_phdr(&MeasureObject, &range);
    return range;
}

BOOL CallUnderLoaderLock(DllMainRoutine dllMain, HMODULE handle, DWORD reason, bool* kept)
{
    standin::EnterLoaderLock();
    const BOOL result = static_cast<BOOL>(CallAsLoader(
        reinterpret_cast<const void*>(dllMain),
        {static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle)), reason, 0}, true, kept));
    standin::LeaveLoaderLock();
    return result;
}

} // namespace

std::uint32_t CallAsLoader(const void* routine, std::initializer_list<std::uint32_t> arguments,
                           bool calleeCleans, bool* kept)
{
    const standin_game::StrictCallOutcome outcome = standin_game::CallLikeTheGame(
        reinterpret_cast<std::uintptr_t>(routine), false, std::vector<std::uint32_t>(arguments));
    // A cdecl routine leaves its arguments for the caller to remove.
    const std::int32_t left = calleeCleans ? 0 : static_cast<std::int32_t>(4 * arguments.size());
    if (kept != nullptr)
        *kept = outcome.marksKept && outcome.stackLeft == left;
    return outcome.result;
}

LoadedModule LoadPlugin(const std::string& path)
{
    LoadedModule module;
    module.path = path;
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (dl == nullptr) {
        const char* why = dlerror();
        module.error = why ? why : "dlopen failed";
        return module;
    }
    module.dl = dl;

    auto dllMain = reinterpret_cast<DllMainRoutine>(dlsym(dl, "DllMain"));
    auto initialize = reinterpret_cast<InitializeRoutine>(dlsym(dl, "InitializeASI"));
    const AddressRange range = RangeOf(dl);

    Dl_info info{};
    void* entry = dllMain ? reinterpret_cast<void*>(dllMain) : reinterpret_cast<void*>(initialize);
    if (entry != nullptr && dladdr(entry, &info) != 0 && info.dli_fbase != nullptr)
        module.handle = static_cast<HMODULE>(info.dli_fbase);
    else if (range.found)
        module.handle = reinterpret_cast<HMODULE>(range.begin);
    else
        module.handle = reinterpret_cast<HMODULE>(dl);   // no better identity for an object without segments

    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(module.handle);
    standin::RegisterModule(module.handle, path, range.found ? range.begin : base, range.found ? range.end : base + 1,
                            dl);

    module.hasDllMain = dllMain != nullptr;
    bool kept = true;
    if (dllMain != nullptr) {
        module.dllMainResult = CallUnderLoaderLock(dllMain, module.handle, DLL_PROCESS_ATTACH, &kept);
        module.conventionBroken.Note(kept);
        if (!module.dllMainResult) {
            // As LoadLibrary: the refused module is detached at once and the
            // load fails. Its pages stay mapped, since code it started could
            // still be running.
            CallUnderLoaderLock(dllMain, module.handle, DLL_PROCESS_DETACH, &kept);
            module.conventionBroken.Note(kept);
            standin::UnregisterModule(module.handle);
            module.handle = nullptr;
            module.error = "DllMain refused DLL_PROCESS_ATTACH";
            return module;
        }
    }
    if (initialize != nullptr) {
        CallAsLoader(reinterpret_cast<const void*>(initialize), {}, false, &kept);
        module.conventionBroken.Note(kept);
        module.initializeCalled = true;
    }
    return module;
}

BOOL CallDllMain(const LoadedModule& module, DWORD reason)
{
    if (module.dl == nullptr) return FALSE;
    auto dllMain = reinterpret_cast<DllMainRoutine>(dlsym(module.dl, "DllMain"));
    // A module without an entry point succeeds, as on Windows.
    if (dllMain == nullptr) return TRUE;
    bool kept = true;
    const BOOL result = CallUnderLoaderLock(dllMain, module.handle, reason, &kept);
    module.conventionBroken.Note(kept);
    return result;
}

} // namespace standin_loader
