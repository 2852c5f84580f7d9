// The game's import table: descriptors, lookup lists, hint/name records and
// address tables, laid with the unusual shapes that hooking code meets in
// real executables, and the routines the entries lead to.

#include "testbed/game/fmod_internal.h"
#include "testbed/game/image_internal.h"
#include "testbed/game/layer_services.h"
#include "testbed/win/standin_control.h"

#include <xbyak/xbyak.h>

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <mutex>

namespace standin_game {
namespace detail {
namespace {

using layout::DescriptorSpec;
using layout::ImportSpec;
using layout::Descriptors;
using layout::kAddressTablesBegin;
using layout::kAddressTablesEnd;
using layout::kDescriptorTable;

constexpr std::uintptr_t kRecordingRoutines = kSystemCodeBegin;
constexpr std::uintptr_t kRecordingRoutinesEnd = kSystemCodeEnd;
constexpr std::size_t kRoutineSize = 32;

struct LaidImport {
    std::string dll;        // as spelled in its descriptor
    std::string function;   // "#<ordinal>" for imports by ordinal
    std::uintptr_t entry = 0;
    std::uintptr_t target = 0;
    std::uint8_t stackArguments = 0;
    std::uint32_t result = 0;
    bool fmod = false;      // answered by the stand-in FMOD as `method`
    standin_fmod::Method method{};
};

std::mutex recordLock;
std::vector<LaidImport> laid;
std::vector<ImportCall> calls;
// The address tables as the file holds them, before the binding below.
std::vector<std::uint8_t> unboundAddressTables;

bool SameDll(const std::string& a, const std::string& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The stand-in Windows layer's export of that name, at the address the rest
// of the process sees for it (&Function in a test or a module).
void* StandinExport(const char* name)
{
    static void* layer = dlopen("libstandin_windows.so", RTLD_LAZY | RTLD_NOLOAD);
    static const void* layerBase = [] {
        Dl_info info{};
        void* known = layer ? dlsym(layer, "GetTickCount") : nullptr;
        return known && dladdr(known, &info) ? info.dli_fbase : nullptr;
    }();
    if (layer == nullptr || layerBase == nullptr) return nullptr;
    void* own = dlsym(layer, name);
    Dl_info info{};
    // dlsym on a handle also searches the library's dependencies (the C
    // runtime); only the layer's own definitions count.
    if (own == nullptr || !dladdr(own, &info) || info.dli_fbase != layerBase) return nullptr;
    void* canonical = dlsym(RTLD_DEFAULT, name);
    return canonical ? canonical : own;
}

// Calls kept since Build: a test calling FMOD from several threads for a
// while must not fill memory.
constexpr std::size_t kKeptImportCalls = 100'000;

void Record(const LaidImport& import, const std::uint32_t* arguments, std::uint32_t count)
{
    if (calls.size() >= kKeptImportCalls) return;
    OwnRecords own;
    calls.push_back({import.dll + "!" + import.function, std::vector<std::uint32_t>(arguments, arguments + count)});
}

__attribute__((cdecl, force_align_arg_pointer)) std::uint32_t RecordImportCall(std::uint32_t index,
                                                                              const std::uint32_t* arguments,
                                                                              std::uint32_t count)
{
    std::lock_guard<std::mutex> lock(recordLock);
    if (index >= laid.size()) return 0;
    const LaidImport& import = laid[index];
    Record(import, arguments, count);
    return import.result;
}

// An FMOD method's routine: recorded as any import (unless recording is
// off, when the import table is not even looked at), then answered by the
// stand-in FMOD with the record lock released, so that a call hook may call
// FMOD again.
__attribute__((cdecl, force_align_arg_pointer)) std::uint32_t AnswerFmodCall(std::uint32_t index,
                                                                            const std::uint32_t* arguments,
                                                                            std::uint32_t count,
                                                                            std::uint32_t method)
{
    if (standin_fmod::detail::Recording()) {
        std::lock_guard<std::mutex> lock(recordLock);
        if (index < laid.size()) Record(laid[index], arguments, count);
    }
    return standin_fmod::detail::Answer(static_cast<standin_fmod::Method>(method), arguments);
}

// A routine that records the call and returns the import's result,
// removing `stackArguments` words as a stdcall callee does; an FMOD
// method's routine also tells the stand-in FMOD which method it is.
void EmitRecordingRoutine(std::uintptr_t at, std::uint32_t index, const LaidImport& import)
{
    Xbyak::CodeGenerator code(kRoutineSize, reinterpret_cast<void*>(at));
    using namespace Xbyak::util;
    code.lea(eax, ptr[esp + 4]);
    if (import.fmod) code.push(Xbyak::util::dword, static_cast<std::uint32_t>(import.method));
    code.push(Xbyak::util::dword, import.stackArguments);
    code.push(eax);
    code.push(Xbyak::util::dword, index);
    if (import.fmod) {
        code.call(reinterpret_cast<const void*>(&AnswerFmodCall));
        code.add(esp, 16);
    } else {
        code.call(reinterpret_cast<const void*>(&RecordImportCall));
        code.add(esp, 12);
    }
    if (import.stackArguments != 0)
        code.ret(import.stackArguments * 4);
    else
        code.ret();
}

std::string LaidName(const DescriptorSpec& layout, const ImageOptions& options)
{
    for (const auto& [from, to] : options.renamedDlls)
        if (from == layout.dll) return to;
    return layout.dll;
}

bool Omitted(const DescriptorSpec& layout, const ImageOptions& options)
{
    return std::any_of(options.omittedDlls.begin(), options.omittedDlls.end(),
                       [&](const std::string& dll) { return SameDll(dll, layout.dll); });
}

const LaidImport* Find(const std::string& dll, const std::string& function)
{
    for (const LaidImport& import : laid)
        if (SameDll(import.dll, dll) && import.function == function) return &import;
    return nullptr;
}

} // namespace

ImportDirectory LayImports(const ImageOptions& options)
{
    std::vector<LaidImport> fresh;
    std::vector<const DescriptorSpec*> kept;
    for (const DescriptorSpec& layout : Descriptors())
        if (!Omitted(layout, options)) kept.push_back(&layout);

    std::vector<std::string> names;
    for (const DescriptorSpec* layout : kept) names.push_back(LaidName(*layout, options));
    // Laid unbound first, as in the file; then bound the way the loader binds.
    if (!layout::LayUnboundImports(reinterpret_cast<std::uint8_t*>(kImageBase), kept, names)) std::abort();
    {
        std::lock_guard<std::mutex> lock(recordLock);
        unboundAddressTables.assign(reinterpret_cast<const std::uint8_t*>(kAddressTablesBegin),
                                    reinterpret_cast<const std::uint8_t*>(kAddressTablesEnd));
    }
    std::uintptr_t nextRoutine = kRecordingRoutines;

    ImportDirectory directory;
    directory.rva = kDescriptorTable - kImageBase;
    directory.size = (kept.size() + 1) * 20;
    directory.addressTablesRva = kAddressTablesBegin - kImageBase;
    directory.addressTablesSize = kAddressTablesEnd - kAddressTablesBegin;
    directory.firstDescriptorNameField = kDescriptorTable + 12;

    for (std::size_t d = 0; d < kept.size(); ++d) {
        const DescriptorSpec& layout = *kept[d];
        const std::string& dllName = names[d];
        // The loader loaded every DLL the game imports; the stand-in layer
        // answers for those whose functions it exports (registered below, at
        // the first import it has).
        for (std::size_t i = 0; i < layout.imports.size(); ++i) {
            const ImportSpec& import = layout.imports[i];
            LaidImport record;
            record.dll = dllName;
            record.entry = layout.addressTable + i * 4;
            record.stackArguments = import.stackArguments;
            const std::uint32_t index = static_cast<std::uint32_t>(fresh.size());

            void* standin = nullptr;
            if (import.name == nullptr) {
                record.function = "#" + std::to_string(import.ordinal);
            } else {
                record.function = import.name;
                // By the layout's own spelling, so a renamed descriptor
                // still leads to the stand-in FMOD.
                record.fmod = standin_fmod::detail::MethodOfImport(layout.dll, import.name, &record.method);
                standin = StandinExport(import.name);
                if (standin) standin::RegisterSystemModule(dllName);
            }

            if (!layout.lookupList) {
                // Before binding this table was the name list; the loader has
                // replaced every value with the routine's address, so only
                // that address identifies the entry now. Windows would not
                // start a game whose import it cannot resolve.
                if (!standin) std::abort();
                record.target = reinterpret_cast<std::uintptr_t>(standin);
            } else if (standin) {
                record.target = reinterpret_cast<std::uintptr_t>(standin);
            } else {
                if (nextRoutine + kRoutineSize > kRecordingRoutinesEnd) std::abort();
                EmitRecordingRoutine(nextRoutine, index, record);
                record.target = nextRoutine;
                nextRoutine += kRoutineSize;
            }
            Put<std::uint32_t>(record.entry, static_cast<std::uint32_t>(record.target));
            fresh.push_back(std::move(record));
        }
    }

    {
        std::lock_guard<std::mutex> lock(recordLock);
        laid = std::move(fresh);
        OwnRecords own;
        calls.clear();
    }
    standin_fmod::detail::Reset();   // a pristine game has a pristine FMOD
    return directory;
}

std::vector<std::uint8_t> UnboundAddressTables()
{
    std::lock_guard<std::mutex> lock(recordLock);
    return unboundAddressTables;
}

} // namespace detail

std::uintptr_t ImportEntryAddress(const std::string& dll, const std::string& function)
{
    std::lock_guard<std::mutex> lock(detail::recordLock);
    const detail::LaidImport* import = detail::Find(dll, function);
    return import ? import->entry : 0;
}

std::uintptr_t OriginalImportTarget(const std::string& dll, const std::string& function)
{
    std::lock_guard<std::mutex> lock(detail::recordLock);
    const detail::LaidImport* import = detail::Find(dll, function);
    return import ? import->target : 0;
}

void SetImportResult(const std::string& dll, const std::string& function, std::uint32_t result)
{
    std::vector<standin_fmod::Method> fmodMethods;
    {
        std::lock_guard<std::mutex> lock(detail::recordLock);
        for (detail::LaidImport& import : detail::laid)
            if (detail::SameDll(import.dll, dll) && import.function == function) {
                import.result = result;
                if (import.fmod) fmodMethods.push_back(import.method);
            }
    }
    for (standin_fmod::Method method : fmodMethods)
        standin_fmod::SetMethodResult(method, static_cast<std::int32_t>(result));
}

std::vector<std::string> ImportCalls()
{
    std::lock_guard<std::mutex> lock(detail::recordLock);
    std::vector<std::string> names;
    for (const ImportCall& call : detail::calls) names.push_back(call.name);
    return names;
}

std::vector<ImportCall> ImportCallRecords()
{
    std::lock_guard<std::mutex> lock(detail::recordLock);
    return detail::calls;
}

void ClearImportCalls()
{
    std::lock_guard<std::mutex> lock(detail::recordLock);
    detail::calls.clear();
}

} // namespace standin_game
