// The game's import table: descriptors, lookup lists, hint/name records and
// address tables, laid with the unusual shapes that hooking code meets in
// real executables, and the routines the entries lead to.

#include "testbed/game/image_internal.h"
#include "testbed/win/standin_control.h"

#include <xbyak/xbyak.h>

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <mutex>

namespace standin_game {
namespace detail {
namespace {

struct ImportSpec {
    const char* name;            // null for an import by ordinal
    std::uint16_t ordinal;
    std::uint8_t stackArguments; // 32-bit words the callee removes
};

struct DescriptorSpec {
    const char* dll;
    bool lookupList;
    std::uintptr_t addressTable;
    std::vector<ImportSpec> imports;
};

// Table order is descriptor order. The address tables sit where the game's
// linker put them: SetProcessAffinityMask is the 14th KERNEL32.dll entry,
// which places it at 0x6381B4.
const std::vector<DescriptorSpec>& Descriptors()
{
    static const std::vector<DescriptorSpec> descriptors = {
        {"KERNEL32.dll", true, 0x638180,
         {{"GetVersionExA", 0, 1},
          {"GetVersionExW", 0, 1},
          {"GetModuleHandleA", 0, 1},
          {"SetUnhandledExceptionFilter", 0, 1},
          {"CreateFileA", 0, 7},
          {"CreateFileW", 0, 7},
          {"ReadFile", 0, 5},
          {"CloseHandle", 0, 1},
          {"LoadLibraryA", 0, 1},
          {"LoadLibraryW", 0, 1},
          {"GetProcAddress", 0, 2},
          {"QueryPerformanceCounter", 0, 1},
          {"QueryPerformanceFrequency", 0, 1},
          {"SetProcessAffinityMask", 0, 2},
          {"GetCurrentProcess", 0, 0},
          {"ExitProcess", 0, 1}}},
        {"USER32.dll", true, 0x6380A0,
         {{"ClipCursor", 0, 1},
          {nullptr, 2400, 0},
          {"SystemParametersInfoA", 0, 4},
          {"GetForegroundWindow", 0, 0},
          {"SystemParametersInfoW", 0, 4},
          {nullptr, 2401, 0},
          {"CreateWindowExA", 0, 12},
          {"CreateWindowExW", 0, 12},
          {"ShowCursor", 0, 1}}},
        {"kernel32.dll", true, kSleepImportEntry, {{"Sleep", 0, 1}, {"GetTickCount", 0, 0}}},
        {"WINMM.dll", false, 0x638070, {{"timeGetTime", 0, 0}, {"timeBeginPeriod", 0, 1}, {"timeEndPeriod", 0, 1}}},
        {"DINPUT8.dll", true, 0x638088, {{"DirectInput8Create", 0, 5}}},
        {"fmodex.dll", true, 0x638000,
         {{"?getDriverCaps@System@FMOD@@QAG?AW4FMOD_RESULT@@HPAIPAH1PAW4FMOD_SPEAKERMODE@@@Z", 0, 6},
          {"?setSpeakerMode@System@FMOD@@QAG?AW4FMOD_RESULT@@W4FMOD_SPEAKERMODE@@@Z", 0, 2},
          {"?setSoftwareFormat@System@FMOD@@QAG?AW4FMOD_RESULT@@HW4FMOD_SOUND_FORMAT@@HHW4FMOD_DSP_RESAMPLER@@@Z", 0, 6},
          {"?setDSPBufferSize@System@FMOD@@QAG?AW4FMOD_RESULT@@IH@Z", 0, 3},
          {"?setSoftwareChannels@System@FMOD@@QAG?AW4FMOD_RESULT@@H@Z", 0, 2},
          {"?getVersion@System@FMOD@@QAG?AW4FMOD_RESULT@@PAI@Z", 0, 2},
          {"?createStream@System@FMOD@@QAG?AW4FMOD_RESULT@@PBDIPAUFMOD_CREATESOUNDEXINFO@@PAPAVSound@2@@Z", 0, 5},
          {"?createSound@System@FMOD@@QAG?AW4FMOD_RESULT@@PBDIPAUFMOD_CREATESOUNDEXINFO@@PAPAVSound@2@@Z", 0, 5},
          {"?playSound@System@FMOD@@QAG?AW4FMOD_RESULT@@W4FMOD_CHANNELINDEX@@PAVSound@2@_NPAPAVChannel@2@@Z", 0, 5},
          {"?getOpenState@Sound@FMOD@@QAG?AW4FMOD_RESULT@@PAW4FMOD_OPENSTATE@@PAIPA_N@Z", 0, 4},
          {"?set3DListenerAttributes@System@FMOD@@QAG?AW4FMOD_RESULT@@HPBUFMOD_VECTOR@@000@Z", 0, 6},
          {"?stop@Channel@FMOD@@QAG?AW4FMOD_RESULT@@XZ", 0, 1},
          {"?setPaused@Channel@FMOD@@QAG?AW4FMOD_RESULT@@_N@Z", 0, 2},
          {"?setVolume@Channel@FMOD@@QAG?AW4FMOD_RESULT@@M@Z", 0, 2},
          {"?setFrequency@Channel@FMOD@@QAG?AW4FMOD_RESULT@@M@Z", 0, 2},
          {"?set3DMinMaxDistance@Channel@FMOD@@QAG?AW4FMOD_RESULT@@MM@Z", 0, 3},
          {"?set3DAttributes@Channel@FMOD@@QAG?AW4FMOD_RESULT@@PBUFMOD_VECTOR@@0@Z", 0, 3}}},
        {"fmod_event.dll", true, 0x638048,
         {{"?start@Event@FMOD@@QAG?AW4FMOD_RESULT@@XZ", 0, 1},
          {"?getState@Event@FMOD@@QAG?AW4FMOD_RESULT@@PAI@Z", 0, 2},
          {"?setPaused@Event@FMOD@@QAG?AW4FMOD_RESULT@@_N@Z", 0, 2},
          {"?setVolume@Event@FMOD@@QAG?AW4FMOD_RESULT@@M@Z", 0, 2},
          {"?setPitch@Event@FMOD@@QAG?AW4FMOD_RESULT@@M@Z", 0, 2},
          {"?stop@Event@FMOD@@QAG?AW4FMOD_RESULT@@_N@Z", 0, 2},
          {"?set3DAttributes@Event@FMOD@@QAG?AW4FMOD_RESULT@@PBUFMOD_VECTOR@@00@Z", 0, 4}}},
    };
    return descriptors;
}

constexpr std::uintptr_t kAddressTablesBegin = 0x638000;
constexpr std::uintptr_t kAddressTablesEnd = 0x638200;
constexpr std::uintptr_t kDescriptorTable = 0x638400;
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
};

std::mutex recordLock;
std::vector<LaidImport> laid;
std::vector<ImportCall> calls;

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

__attribute__((cdecl, force_align_arg_pointer)) std::uint32_t RecordImportCall(std::uint32_t index,
                                                                              const std::uint32_t* arguments,
                                                                              std::uint32_t count)
{
    std::lock_guard<std::mutex> lock(recordLock);
    if (index >= laid.size()) return 0;
    const LaidImport& import = laid[index];
    calls.push_back({import.dll + "!" + import.function, std::vector<std::uint32_t>(arguments, arguments + count)});
    return import.result;
}

// A routine that records the call and returns the import's result,
// removing `stackArguments` words as a stdcall callee does.
void EmitRecordingRoutine(std::uintptr_t at, std::uint32_t index, std::uint8_t stackArguments)
{
    Xbyak::CodeGenerator code(kRoutineSize, reinterpret_cast<void*>(at));
    using namespace Xbyak::util;
    code.lea(eax, ptr[esp + 4]);
    code.push(Xbyak::util::dword, stackArguments);
    code.push(eax);
    code.push(Xbyak::util::dword, index);
    code.call(reinterpret_cast<const void*>(&RecordImportCall));
    code.add(esp, 12);
    if (stackArguments != 0)
        code.ret(stackArguments * 4);
    else
        code.ret();
}

std::uintptr_t AlignUp(std::uintptr_t value, std::uintptr_t alignment)
{
    return (value + alignment - 1) & ~(alignment - 1);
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

std::uintptr_t LayoutEntryAddress(const std::string& dll, const std::string& function)
{
    for (const DescriptorSpec& layout : Descriptors()) {
        if (dll != layout.dll) continue;
        for (std::size_t i = 0; i < layout.imports.size(); ++i)
            if (layout.imports[i].name && function == layout.imports[i].name) return layout.addressTable + i * 4;
    }
    return 0;
}

ImportDirectory LayImports(const ImageOptions& options)
{
    std::vector<LaidImport> fresh;
    std::vector<const DescriptorSpec*> kept;
    for (const DescriptorSpec& layout : Descriptors())
        if (!Omitted(layout, options)) kept.push_back(&layout);

    std::uintptr_t cursor = kDescriptorTable + (kept.size() + 1) * 20;
    std::uintptr_t nextRoutine = kRecordingRoutines;
    auto take = [&](std::size_t size, std::uintptr_t alignment) {
        cursor = AlignUp(cursor, alignment);
        std::uintptr_t at = cursor;
        cursor += size;
        if (cursor > kImportsEnd) std::abort();
        return at;
    };

    ImportDirectory directory;
    directory.rva = kDescriptorTable - kImageBase;
    directory.size = (kept.size() + 1) * 20;
    directory.addressTablesRva = kAddressTablesBegin - kImageBase;
    directory.addressTablesSize = kAddressTablesEnd - kAddressTablesBegin;
    directory.firstDescriptorNameField = kDescriptorTable + 12;

    for (std::size_t d = 0; d < kept.size(); ++d) {
        const DescriptorSpec& layout = *kept[d];
        const std::string dllName = LaidName(layout, options);
        // The loader loaded every DLL the game imports; the stand-in layer
        // answers for those whose functions it exports.
        if (!layout.lookupList) standin::RegisterSystemModule(dllName);
        std::uintptr_t nameAt = take(dllName.size() + 1, 2);
        PutText(nameAt, dllName);
        std::uintptr_t lookup = layout.lookupList ? take((layout.imports.size() + 1) * 4, 4) : 0;

        std::uintptr_t descriptor = kDescriptorTable + d * 20;
        Put<std::uint32_t>(descriptor + 0, lookup ? lookup - kImageBase : 0);   // OriginalFirstThunk
        Put<std::uint32_t>(descriptor + 4, 0);                                   // TimeDateStamp
        Put<std::uint32_t>(descriptor + 8, 0);                                   // ForwarderChain
        Put<std::uint32_t>(descriptor + 12, nameAt - kImageBase);
        Put<std::uint32_t>(descriptor + 16, layout.addressTable - kImageBase);     // FirstThunk

        for (std::size_t i = 0; i < layout.imports.size(); ++i) {
            const ImportSpec& import = layout.imports[i];
            LaidImport record;
            record.dll = dllName;
            record.entry = layout.addressTable + i * 4;
            record.stackArguments = import.stackArguments;
            const std::uint32_t index = static_cast<std::uint32_t>(fresh.size());

            std::uint32_t lookupValue;
            void* standin = nullptr;
            if (import.name == nullptr) {
                record.function = "#" + std::to_string(import.ordinal);
                lookupValue = 0x80000000u | import.ordinal;
            } else {
                record.function = import.name;
                standin = StandinExport(import.name);
                // 16-bit hints, most with a high byte that a one-byte reader would take for the name.
                const std::uint16_t hint = static_cast<std::uint16_t>(0x0137 + 0x0B3 * index);
                std::string recordText(2, '\0');
                recordText += import.name;
                std::uintptr_t at = take(recordText.size() + 1, 2);
                Put<std::uint16_t>(at, hint);
                PutText(at + 2, import.name);
                lookupValue = static_cast<std::uint32_t>(at - kImageBase);
            }

            if (!layout.lookupList) {
                // Before binding this table was the name list; the loader has
                // replaced every value with the routine's address, so only
                // that address identifies the entry now. Windows would not
                // start a game whose import it cannot resolve.
                if (!standin) std::abort();
                record.target = reinterpret_cast<std::uintptr_t>(standin);
            } else {
                Put<std::uint32_t>(lookup + i * 4, lookupValue);
                if (standin) {
                    record.target = reinterpret_cast<std::uintptr_t>(standin);
                } else {
                    if (nextRoutine + kRoutineSize > kRecordingRoutinesEnd) std::abort();
                    EmitRecordingRoutine(nextRoutine, index, import.stackArguments);
                    record.target = nextRoutine;
                    nextRoutine += kRoutineSize;
                }
            }
            Put<std::uint32_t>(record.entry, static_cast<std::uint32_t>(record.target));
            fresh.push_back(std::move(record));
        }
        if (lookup) Put<std::uint32_t>(lookup + layout.imports.size() * 4, 0);
        Put<std::uint32_t>(layout.addressTable + layout.imports.size() * 4, 0);
    }
    // The zero descriptor that ends the table is already zero.

    std::lock_guard<std::mutex> lock(recordLock);
    laid = std::move(fresh);
    calls.clear();
    return directory;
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
    std::lock_guard<std::mutex> lock(detail::recordLock);
    for (detail::LaidImport& import : detail::laid)
        if (detail::SameDll(import.dll, dll) && import.function == function) import.result = result;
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
