// Installing the crash handlers: everything they will read is prepared here,
// on the installer's thread, so that a crash needs no memory, no lock and no
// library load.
#include "freshcoat/core/crash_guard.h"
#include "freshcoat/core/crash_handling.h"
#include "freshcoat/core/import_hooks.h"
#include "host/freshcoat_imports.h"

CrashHandlingRecord crashHandling;

namespace {

const WCHAR kDumpFileName[] = WTEXT("Freshcoat.dmp");

// Written only while no path is published.
WCHAR dumpPathStorage[kDumpPathCapacity];
char dumpPathTextStorage[kDumpPathTextCapacity];

// Searched in this order, first among the loaded modules, then by loading.
const WCHAR* const kRuntimeModules[] = {
    WTEXT("ucrtbase.dll"),
    WTEXT("api-ms-win-crt-runtime-l1-1-0.dll"),
    WTEXT("msvcrt.dll"),
};

using InvalidParameterSetter = RuntimeInvalidParameterHandlerFunction(__attribute__((cdecl))*)(
    RuntimeInvalidParameterHandlerFunction handler);
using PurecallSetter =
    RuntimePurecallHandlerFunction(__attribute__((cdecl))*)(RuntimePurecallHandlerFunction handler);

// Publishes the dump path beside the module, or none: a module path that
// was cut at MAX_PATH, that could not be read or that names no folder would
// put the dump in some other folder (the current one, or a parent), where
// nobody would look for it.
void BuildDumpPath(HMODULE module)
{
    crashHandling.dumpPath.store(nullptr);
    crashHandling.dumpPathText.store(nullptr);

    WCHAR modulePath[MAX_PATH] = {};
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetModuleFileNameW(module, modulePath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        return;
    std::size_t folderLength = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (modulePath[i] == u'\\' || modulePath[i] == u'/')
            folderLength = i + 1;
    }
    if (folderLength == 0)
        return;

    std::size_t used = 0;
    for (std::size_t i = 0; i < folderLength; ++i)
        dumpPathStorage[used++] = modulePath[i];
    for (const WCHAR* c = kDumpFileName; *c != 0; ++c)
        dumpPathStorage[used++] = *c;
    dumpPathStorage[used] = 0;

    // The line shows the path in the file-system code page, as the
    // system's narrow functions would take it.
    const int converted = WideCharToMultiByte(CP_ACP, 0, dumpPathStorage, -1, dumpPathTextStorage,
                                              static_cast<int>(kDumpPathTextCapacity), nullptr,
                                              nullptr);
    if (converted <= 0)
        dumpPathTextStorage[0] = 0;
    dumpPathTextStorage[kDumpPathTextCapacity - 1] = 0;

    crashHandling.dumpPathText.store(dumpPathTextStorage);
    crashHandling.dumpPath.store(dumpPathStorage);
}

// Looked up now: inside a handler, a library load could wait for ever on
// the loader's lock held by the thread that crashed.
void ResolveDumpWriter()
{
    const HMODULE debugHelp = LoadLibraryW(WTEXT("dbghelp.dll"));
    if (debugHelp == nullptr)
        return;
    crashHandling.miniDumpWriteDump.store(reinterpret_cast<MiniDumpWriteDumpFunction>(
        reinterpret_cast<void*>(GetProcAddress(debugHelp, "MiniDumpWriteDump"))));
}

HMODULE FindRuntimeModule()
{
    for (const WCHAR* name : kRuntimeModules) {
        if (const HMODULE module = GetModuleHandleW(name))
            return module;
    }
    for (const WCHAR* name : kRuntimeModules) {
        if (const HMODULE module = LoadLibraryW(name))
            return module;
    }
    return nullptr;
}

} // namespace

void InstallCrashHandling(HMODULE freshcoatModule)
{
    BuildDumpPath(freshcoatModule);
    if (crashHandling.dumpPath.load() != nullptr)
        ResolveDumpWriter();

    // Freshcoat's own import: the game's entry is hooked separately and
    // would otherwise hand this filter on as the game's.
    crashHandling.ownFilter.store(&CrashFilter);
    crashHandling.chainedFilter.store(SetUnhandledExceptionFilter(&CrashFilter));

    const HMODULE runtime = FindRuntimeModule();
    if (runtime == nullptr)
        return;
    if (const FARPROC setter = GetProcAddress(runtime, "_set_invalid_parameter_handler")) {
        const auto setInvalidParameter =
            reinterpret_cast<InvalidParameterSetter>(reinterpret_cast<void*>(setter));
        crashHandling.previousInvalidParameterHandler.store(
            setInvalidParameter(&InvalidParameterHandler));
    }
    if (const FARPROC setter = GetProcAddress(runtime, "_set_purecall_handler")) {
        const auto setPurecall = reinterpret_cast<PurecallSetter>(reinterpret_cast<void*>(setter));
        crashHandling.previousPurecallHandler.store(setPurecall(&PurecallHandler));
    }
}

void InstallSetFilterHook(HMODULE hostImage)
{
    HookImportLogged(hostImage, host::freshcoat::kSetUnhandledExceptionFilterImport,
                     reinterpret_cast<const void*>(&SetFilterHook), nullptr);
}

void ResetCrashHandling()
{
    crashHandling.dumpPath.store(nullptr);
    crashHandling.dumpPathText.store(nullptr);
    crashHandling.ownFilter.store(nullptr);
    crashHandling.chainedFilter.store(nullptr);
    crashHandling.previousInvalidParameterHandler.store(nullptr);
    crashHandling.previousPurecallHandler.store(nullptr);
    crashHandling.miniDumpWriteDump.store(nullptr);
    ResetCrashGuards();
}
