// Module handles, file names and exports.
//
// A module handle is the module's load base, as on Windows. The layer knows
// three kinds of module:
// - registered modules (the stand-in game's image, plug-ins the stand-in
//   loader mapped): a handle, a UTF-8 path, an address range and the dlopen
//   handle that GetProcAddress searches;
// - system modules ("kernel32.dll" and the like): a name, a handle that is a
//   page of zeros the layer maps, a presence (Loaded, Loadable, Absent;
//   libraries_control.h) and the stand-in functions the system DLL of that
//   name exports on Windows (system_exports.cpp);
// - any other shared object of the process, found by dladdr: only for
//   GetModuleHandleExA(FROM_ADDRESS) and GetModuleFileName.
//
// Deviations from Windows:
// - Narrow (A) functions take and give UTF-8 where Windows uses the ANSI
//   code page.
// - Reference counts exist only as records: GetModuleHandleExA raises a
//   module's count (unless GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT is
//   given) or pins it (GET_MODULE_HANDLE_EX_FLAG_PIN), and a test reads the
//   count; nothing is ever unloaded by it (there is no FreeLibrary).
// - GetModuleHandleW/A(NULL) answers NULL (ERROR_MOD_NOT_FOUND) while no host
//   image is set, which Windows never does.
// - A system module exports only the stand-in's functions of its DLL; a
//   test can hide any of them (HideExport).
// - Imports by ordinal are never found.
// - LoadLibraryA/W find registered modules and Loaded system modules (as
//   GetModuleHandle does, and taking a reference) and load a Loadable system
//   module; they never map a file: any other name fails with
//   ERROR_MOD_NOT_FOUND. No DllMain runs, and the loader lock is not taken.
// - A path whose file name is a system DLL's ("C:\Windows\System32\D3D9.DLL",
//   "/x/y/d3d9.dll") means that system module, wherever the path points
//   (Windows would map the file at that path, which for the system folder
//   is the same module).
// - A test can make a load take clock time or fail (SetLibraryLoadBehaviour).
// - A system module set Absent or Loadable again forgets that it was
//   loaded: its handle stays reserved but no function accepts it (Windows
//   would unload it only after FreeLibrary).

#include "testbed/win/libraries_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"
#include "testbed/win/system_exports.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <mutex>

namespace {

using standin::ModulePresence;
using standin::internal::FoldCase;

struct RegisteredModule {
    HMODULE handle = nullptr;
    std::string path;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    void* dl = nullptr;
};

struct SystemModule {
    std::u16string fileName;
    HMODULE handle = nullptr;
    std::size_t size = 0;
    ModulePresence presence = ModulePresence::Absent;
    ModulePresence defaultPresence = ModulePresence::Absent;

    bool Loaded() const { return presence == ModulePresence::Loaded; }
};

struct HiddenExport {
    std::u16string module;
    std::string function;
};

struct LoadBehaviour {
    std::u16string name;
    std::uint32_t delayMs = 0;
    DWORD failError = 0;
};

constexpr std::size_t kLoadLibraryRecordLimit = 65536;

// A module's references: the loader's own one, and one per
// GetModuleHandleExA that asked for a reference.
struct References {
    int count = 1;
    bool pinned = false;
};

struct ModuleState {
    std::mutex lock;
    std::map<HMODULE, References> references;
    HMODULE hostImage = nullptr;
    std::vector<RegisteredModule> registered;
    std::map<HMODULE, std::string> fileNameOverrides;
    std::vector<SystemModule> system;
    std::vector<HiddenExport> hiddenExports;
    standin::internal::KeptRecords<std::string, kLoadLibraryRecordLimit> loadLibraryCalls;
    std::vector<HMODULE> disabledThreadLibraryCalls;
    std::vector<HMODULE> failingFileNames;
    std::vector<LoadBehaviour> loadBehaviours;
};

ModuleState& State()
{
    // Never destroyed (see standin_internal.h).
    static ModuleState& state = *new ModuleState;
    return state;
}

const char kSystemDirectory[] = "C:\\Windows\\system32\\";

bool IsSeparator(char16_t c)
{
    return c == u'\\' || c == u'/';
}

std::u16string FilePart(const std::u16string& path)
{
    std::size_t cut = 0;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (IsSeparator(path[i]))
            cut = i + 1;
    return path.substr(cut);
}

bool SameText(const std::u16string& a, const std::u16string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (IsSeparator(a[i]) && IsSeparator(b[i]))
            continue;
        if (FoldCase(a[i]) != FoldCase(b[i]))
            return false;
    }
    return true;
}

// What the Windows loader compares a requested name as: without any
// extension it means a ".dll"; a trailing dot means "no extension".
std::u16string RequestedName(std::u16string name)
{
    const std::u16string file = FilePart(name);
    if (!file.empty() && file.back() == u'.')
        name.pop_back();
    else if (file.find(u'.') == std::u16string::npos)
        name += u".dll";
    return name;
}

bool NameMatches(const std::u16string& requested, const std::u16string& modulePath)
{
    const bool hasPath = std::any_of(requested.begin(), requested.end(), IsSeparator);
    return hasPath ? SameText(requested, modulePath)
                   : SameText(requested, FilePart(modulePath));
}

std::string PathOf(const ModuleState& state, const RegisteredModule& module)
{
    const auto found = state.fileNameOverrides.find(module.handle);
    return found != state.fileNameOverrides.end() ? found->second : module.path;
}

HMODULE FindByName(ModuleState& state, const std::u16string& name)
{
    const std::u16string requested = RequestedName(name);
    for (const RegisteredModule& module : state.registered)
        if (NameMatches(requested, standin::Widen(PathOf(state, module))))
            return module.handle;
    for (const SystemModule& module : state.system)
        if (module.Loaded() &&
            NameMatches(requested, standin::Widen(kSystemDirectory) + module.fileName))
            return module.handle;
    return nullptr;
}

// The system module a LoadLibrary name means, whatever its presence.
SystemModule* SystemModuleMatching(ModuleState& state, const std::u16string& name)
{
    const std::u16string requested = RequestedName(name);
    for (SystemModule& module : state.system)
        if (NameMatches(requested, standin::Widen(kSystemDirectory) + module.fileName))
            return &module;
    return nullptr;
}

HMODULE LookUpByName(const std::u16string* name)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    HMODULE found = name == nullptr ? state.hostImage : FindByName(state, *name);
    if (found == nullptr)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return found;
}

std::u16string FromWide(LPCWSTR text)
{
    return std::u16string(text);
}

// The shared object whose load base is `handle`, by dladdr.
bool SharedObjectPath(HMODULE handle, std::string* path)
{
    Dl_info info{};
    if (handle == nullptr || dladdr(handle, &info) == 0 || info.dli_fbase != handle ||
        info.dli_fname == nullptr)
        return false;
    *path = info.dli_fname;
    return true;
}

bool ModulePath(HMODULE module, std::string* path)
{
    ModuleState& state = State();
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (module == nullptr)
            module = state.hostImage;
        if (module == nullptr)
            return false;
        if (std::find(state.failingFileNames.begin(), state.failingFileNames.end(), module) !=
            state.failingFileNames.end())
            return false;
        const auto overridden = state.fileNameOverrides.find(module);
        if (overridden != state.fileNameOverrides.end()) {
            *path = overridden->second;
            return true;
        }
        for (const RegisteredModule& registered : state.registered) {
            if (registered.handle == module) {
                *path = registered.path;
                return true;
            }
        }
        for (const SystemModule& system : state.system) {
            if (system.Loaded() && system.handle == module) {
                *path = kSystemDirectory + standin::Narrow(system.fileName);
                return true;
            }
        }
    }
    return SharedObjectPath(module, path);
}

// Windows (since Vista): a name that does not fit is cut to size-1
// characters and terminated; the result is then `size` with
// ERROR_INSUFFICIENT_BUFFER. A name that fits gives its length.
template <class Char, class Text>
DWORD CopyModuleName(const Text& name, Char* buffer, DWORD size)
{
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (buffer == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return 0;
    }
    if (name.size() < size) {
        std::copy(name.begin(), name.end(), buffer);
        buffer[name.size()] = 0;
        return static_cast<DWORD>(name.size());
    }
    std::copy(name.begin(), name.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

// This library's own dlopen handle, for the system modules' exports.
void* OwnLibrary(std::uintptr_t* base)
{
    static void* handle = nullptr;
    static std::uintptr_t ownBase = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(&GetProcAddress), &info) != 0 &&
            info.dli_fname != nullptr) {
            handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
            // Linked into the program itself (as the fuzzing builds link
            // it), whose file name dlopen does not know: the program's own
            // handle, whose symbols a program linked with its exports gives.
            if (handle == nullptr)
                handle = dlopen(nullptr, RTLD_LAZY);
            ownBase = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        }
    });
    *base = ownBase;
    return handle;
}

FARPROC OwnExport(const char* name)
{
    std::uintptr_t base = 0;
    void* library = OwnLibrary(&base);
    if (library == nullptr)
        return nullptr;
    void* symbol = dlsym(library, name);
    // dlsym also searches the library's dependencies (the C library ...),
    // which are no part of a system DLL's exports.
    Dl_info info{};
    if (symbol == nullptr || dladdr(symbol, &info) == 0 ||
        reinterpret_cast<std::uintptr_t>(info.dli_fbase) != base)
        return nullptr;
    return reinterpret_cast<FARPROC>(symbol);
}

SystemModule* SystemModuleNamed(ModuleState& state, const std::u16string& fileName)
{
    for (SystemModule& module : state.system)
        if (SameText(module.fileName, fileName))
            return &module;
    return nullptr;
}

// The module of that file name, made with `defaultPresence` when it is new
// (null when no page can be had for its handle).
SystemModule* AddSystemModule(ModuleState& state, const std::u16string& fileName,
                              ModulePresence defaultPresence)
{
    if (fileName.empty())
        return nullptr;
    if (SystemModule* known = SystemModuleNamed(state, fileName))
        return known;
    const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* page = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return nullptr;
    state.system.push_back(
        {fileName, static_cast<HMODULE>(page), size, defaultPresence, defaultPresence});
    return &state.system.back();
}

// Every Windows process has ntdll and kernel32 loaded before its first
// instruction, and the game's own imports (user32, winmm) and the system's
// C runtime (msvcrt, which system DLLs load) by its first instruction;
// every other DLL the stand-in exports functions of waits for a
// LoadLibrary.
void EnsureBaseSystemModules(ModuleState& state)
{
    static bool added = false;
    if (added)
        return;
    added = true;
    for (const char16_t* loaded : {u"ntdll.dll", u"kernel32.dll", u"user32.dll", u"winmm.dll", u"msvcrt.dll"})
        AddSystemModule(state, loaded, ModulePresence::Loaded);
    for (const std::u16string& name : standin::internal::SystemDllNames())
        AddSystemModule(state, name, ModulePresence::Loadable);
}

bool ExportHidden(const ModuleState& state, const std::u16string& module, const char* function)
{
    for (const HiddenExport& hidden : state.hiddenExports)
        if (hidden.function == function && SameText(hidden.module, module))
            return true;
    return false;
}

// The system module whose file name is the file part of `name`, for a
// name with a path (null otherwise).
SystemModule* SystemModuleByFilePart(ModuleState& state, const std::u16string& name)
{
    if (!std::any_of(name.begin(), name.end(), IsSeparator))
        return nullptr;
    return SystemModuleNamed(state, FilePart(RequestedName(name)));
}

// LoadLibraryA/W once the name is wide: a module GetModuleHandle finds, or
// a Loadable system module, which is Loaded from now on. A test's
// behaviour for the name is spent first, outside the lock.
HMODULE LoadByName(const std::u16string& name)
{
    ModuleState& state = State();
    std::optional<LoadBehaviour> behaviour;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        EnsureBaseSystemModules(state);
        standin::RecordingScope recording;
        state.loadLibraryCalls.Add(standin::Narrow(name));
        for (const LoadBehaviour& candidate : state.loadBehaviours)
            if (SameText(name, candidate.name) || SameText(FilePart(name), candidate.name))
                behaviour = candidate;
    }
    if (behaviour && behaviour->delayMs != 0)
        standin::internal::SpendClockTime(behaviour->delayMs);
    if (behaviour && behaviour->failError != 0) {
        SetLastError(behaviour->failError);
        return nullptr;
    }

    std::lock_guard<std::mutex> guard(state.lock);
    if (HMODULE found = FindByName(state, name)) {
        References& references = state.references.try_emplace(found).first->second;
        ++references.count;
        return found;
    }
    SystemModule* system = SystemModuleMatching(state, name);
    if (system == nullptr)
        system = SystemModuleByFilePart(state, name);
    if (system != nullptr && system->Loaded()) {
        References& references = state.references.try_emplace(system->handle).first->second;
        ++references.count;
        return system->handle;
    }
    if (system == nullptr || system->presence != ModulePresence::Loadable) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    system->presence = ModulePresence::Loaded;
    state.references[system->handle] = References{};
    return system->handle;
}

ModuleState& StateWithSystemModules()
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    EnsureBaseSystemModules(state);
    return state;
}

// A module found by GetModuleHandleExA: one more reference, unless the
// caller asked for none, or pinned for good. A module first met here (a
// system module, a shared object found by address) starts with the
// reference its loading took.
void TakeReference(HMODULE module, DWORD flags)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    References& references = state.references.try_emplace(module).first->second;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0)
        references.pinned = true;
    else if ((flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0)
        ++references.count;
}

} // namespace

HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName)
{
    StateWithSystemModules();
    if (moduleName == nullptr)
        return LookUpByName(nullptr);
    const std::u16string name = FromWide(moduleName);
    return LookUpByName(&name);
}

HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName)
{
    StateWithSystemModules();
    if (moduleName == nullptr)
        return LookUpByName(nullptr);
    const std::u16string name = standin::Widen(moduleName);
    return LookUpByName(&name);
}

BOOL WINAPI GetModuleHandleExA(DWORD flags, LPCSTR moduleName, HMODULE* module)
{
    constexpr DWORD kKnownFlags = GET_MODULE_HANDLE_EX_FLAG_PIN |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                                  GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    if ((flags & ~kKnownFlags) != 0 ||
        ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) &&
         (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) == 0) {
        HMODULE found = GetModuleHandleA(moduleName);
        *module = found;
        if (found == nullptr)
            return FALSE;
        TakeReference(found, flags);
        return TRUE;
    }

    const auto address = reinterpret_cast<std::uintptr_t>(moduleName);
    HMODULE found = standin::internal::RegisteredModuleAt(address);
    if (found == nullptr) {
        Dl_info info{};
        if (address != 0 && dladdr(reinterpret_cast<void*>(address), &info) != 0 &&
            info.dli_fbase != nullptr)
            found = static_cast<HMODULE>(info.dli_fbase);
    }
    if (found == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = found;
    TakeReference(found, flags);
    return TRUE;
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size)
{
    std::string path;
    if (!ModulePath(module, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyModuleName(path, fileName, size);
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size)
{
    std::string path;
    if (!ModulePath(module, &path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyModuleName(standin::Widen(path), fileName, size);
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE module)
{
    // Windows refuses a null module; any other handle is taken as given,
    // since thread notifications are not delivered here anyway.
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.disabledThreadLibraryCalls.push_back(module);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName)
{
    ModuleState& state = StateWithSystemModules();
    bool isSystem = false;
    bool known = false;
    void* dl = nullptr;
    std::u16string systemName;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (module == nullptr)
            module = state.hostImage;
        for (const RegisteredModule& registered : state.registered) {
            if (registered.handle == module) {
                known = true;
                dl = registered.dl;
                break;
            }
        }
        for (const SystemModule& system : state.system) {
            if (!known && system.Loaded() && system.handle == module) {
                known = isSystem = true;
                systemName = system.fileName;
            }
        }
    }
    if (!known) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Values below 0x10000 are ordinals, not pointers to names.
    FARPROC found = nullptr;
    if (reinterpret_cast<std::uintptr_t>(procName) > 0xFFFF) {
        if (isSystem) {
            bool hidden = false;
            {
                std::lock_guard<std::mutex> guard(state.lock);
                hidden = ExportHidden(state, systemName, procName);
            }
            const char* symbol = standin::internal::SystemDllExport(systemName, procName);
            if (!hidden && symbol != nullptr)
                found = OwnExport(symbol);
        }
        else if (dl != nullptr)
            found = reinterpret_cast<FARPROC>(dlsym(dl, procName));
    }
    if (found == nullptr)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return found;
}

HMODULE WINAPI LoadLibraryA(LPCSTR fileName)
{
    standin::RecordingScope recording;
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadByName(standin::Widen(fileName));
}

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName)
{
    standin::RecordingScope recording;
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadByName(FromWide(fileName));
}

namespace standin {

void SetHostImage(HMODULE image)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.hostImage = image;
}

HMODULE HostImage()
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.hostImage;
}

void RegisterModule(HMODULE handle, const std::string& path, std::uintptr_t begin,
                    std::uintptr_t end, void* dlHandle)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    std::erase_if(state.registered,
                  [handle](const RegisteredModule& module) { return module.handle == handle; });
    state.registered.push_back({handle, path, begin, end, dlHandle});
    state.references[handle] = References{};
}

void UnregisterModule(HMODULE handle)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    std::erase_if(state.registered,
                  [handle](const RegisteredModule& module) { return module.handle == handle; });
    state.fileNameOverrides.erase(handle);
    state.references.erase(handle);
}

void SetModuleFileName(HMODULE handle, const std::string& path)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.fileNameOverrides[handle] = path;
}

void RegisterSystemModule(const std::string& fileName)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    EnsureBaseSystemModules(state);
    if (SystemModule* module = AddSystemModule(state, Widen(fileName), ModulePresence::Loaded))
        module->presence = module->defaultPresence = ModulePresence::Loaded;
}

void SetSystemModulePresence(const std::string& fileName, ModulePresence presence)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    EnsureBaseSystemModules(state);
    if (SystemModule* module = AddSystemModule(state, Widen(fileName), ModulePresence::Absent))
        module->presence = presence;
}

void HideExport(const std::string& moduleFileName, const std::string& function, bool hidden)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const std::u16string module = Widen(moduleFileName);
    std::erase_if(state.hiddenExports, [&](const HiddenExport& entry) {
        return entry.function == function && SameText(entry.module, module);
    });
    if (hidden)
        state.hiddenExports.push_back({module, function});
}

void FailModuleFileName(HMODULE module, bool fail)
{
    ModuleState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    std::erase(state.failingFileNames, module);
    if (fail)
        state.failingFileNames.push_back(module);
}

void SetLibraryLoadBehaviour(const std::string& name, std::uint32_t delayMs, DWORD failError)
{
    ModuleState& state = State();
    RecordingScope recording;
    const std::u16string wide = Widen(name);
    std::lock_guard<std::mutex> guard(state.lock);
    std::erase_if(state.loadBehaviours, [&](const LoadBehaviour& known) { return SameText(known.name, wide); });
    if (delayMs != 0 || failError != 0)
        state.loadBehaviours.push_back({wide, delayMs, failError});
}

std::vector<std::string> LoadLibraryCalls()
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.loadLibraryCalls.Copy();
}

int ModuleReferenceCount(HMODULE handle)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.references.find(handle);
    return found != state.references.end() ? found->second.count : 0;
}

bool ModulePinned(HMODULE handle)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const auto found = state.references.find(handle);
    return found != state.references.end() && found->second.pinned;
}

std::vector<HMODULE> DisabledThreadLibraryCalls()
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.disabledThreadLibraryCalls;
}

namespace internal {

HMODULE RegisteredModuleAt(std::uintptr_t address)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    for (const RegisteredModule& module : state.registered)
        if (module.begin <= address && address < module.end)
            return module.handle;
    for (const SystemModule& module : state.system) {
        const auto base = reinterpret_cast<std::uintptr_t>(module.handle);
        if (module.Loaded() && base <= address && address - base < module.size)
            return module.handle;
    }
    return nullptr;
}

HMODULE SystemModuleHandle(const char* fileName)
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    EnsureBaseSystemModules(state);
    const SystemModule* module = SystemModuleNamed(state, standin::Widen(fileName));
    return module != nullptr ? module->handle : nullptr;
}

void ResetModules()
{
    ModuleState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const HMODULE host = state.hostImage;
    std::erase_if(state.registered, [host](const RegisteredModule& module) {
        return host == nullptr || module.handle != host;
    });
    std::erase_if(state.fileNameOverrides, [host](const auto& entry) {
        return host == nullptr || entry.first != host;
    });
    // Every module keeps only the loader's reference.
    state.references.clear();
    if (host != nullptr)
        state.references[host] = References{};
    state.disabledThreadLibraryCalls.clear();
    state.failingFileNames.clear();
    for (SystemModule& module : state.system)
        module.presence = module.defaultPresence;
    {
        standin::RecordingScope recording;
        state.hiddenExports.clear();
        state.loadBehaviours.clear();
    }
    state.loadLibraryCalls.Clear();
}

} // namespace internal

} // namespace standin
