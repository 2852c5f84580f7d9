// The game's image layout as data, shared by the stand-in game and the
// Windows lane's host executable.

#include "testbed/game/image_layout_table.h"

#include <cstring>

namespace standin_game::layout {

// Built once, on the first call, as a function-local static. The returned reference stays valid,
// and LayImports relies on that when it keeps pointers to entries. Each address table has one slot
// per import plus a zero terminator, and the tables do not overlap. For example, fmodex.dll's 17
// entries and terminator run from 0x638000 to 0x638048, exactly where fmod_event.dll's table
// begins, and KERNEL32.dll's terminator sits at 0x638180 + 16 * 4 = 0x6381C0. "KERNEL32.dll" and
// "kernel32.dll" are separate descriptors, and WINMM.dll alone has no lookup list.
const std::vector<DescriptorSpec>& Descriptors()
{
    // USER32's two imports by ordinal use ordinals that the Windows lane's
    // USER32 exports (Wine's run from 1 to 774): a loader refuses an
    // executable whose import it cannot resolve.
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
          {nullptr, 10, 0},
          {"SystemParametersInfoA", 0, 4},
          {"GetForegroundWindow", 0, 0},
          {"SystemParametersInfoW", 0, 4},
          {nullptr, 11, 0},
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

// The DLL spelling is matched case-sensitively, so "KERNEL32.dll" and "kernel32.dll" reach
// different tables. Imports by ordinal have no name and are never found. Example: ("kernel32.dll",
// "GetTickCount") is entry 1, which gives 0x638140 + 1 * 4 = 0x638144.
std::uintptr_t EntryAddress(const char* dll, const char* function)
{
    for (const DescriptorSpec& descriptor : Descriptors()) {
        if (std::strcmp(dll, descriptor.dll) != 0) continue;
        for (std::size_t i = 0; i < descriptor.imports.size(); ++i)
            if (descriptor.imports[i].name && std::strcmp(function, descriptor.imports[i].name) == 0)
                return descriptor.addressTable + i * 4;
    }
    return 0;
}

// names[d] is read for each descriptor, so `names` must have at least as many entries as
// `descriptors`. Every layout address `at` is written at image + (at - kImageBase).
bool LayUnboundImports(std::uint8_t* image, const std::vector<const DescriptorSpec*>& descriptors,
                       const std::vector<std::string>& names)
{
    // Copying through memcpy lets a value land at any alignment in the buffer.
    const auto put32 = [image](std::uintptr_t at, std::uint32_t value) {
        std::memcpy(image + (at - kImageBase), &value, sizeof value);
    };
    const auto putText = [image](std::uintptr_t at, const char* text) {
        // The copy includes the terminating NUL.
        std::memcpy(image + (at - kImageBase), text, std::strlen(text) + 1);
    };
    const auto rva = [](std::uintptr_t at) { return static_cast<std::uint32_t>(at - kImageBase); };
    // Free space starts after the descriptor table and its zero end descriptor, at 20 bytes each.
    // With seven descriptors it starts at 0x638400 + 8 * 20 = 0x6384A0.
    std::uintptr_t cursor = kDescriptorTable + (descriptors.size() + 1) * 20;
    bool fits = true;
    // Rounds the cursor up to `alignment`, which must be a power of two, then reserves `size`
    // bytes. For example, cursor 0x6384A3 with alignment 2 becomes 0x6384A4.
    const auto take = [&](std::size_t size, std::uintptr_t alignment) {
        cursor = (cursor + alignment - 1) & ~(alignment - 1);
        const std::uintptr_t at = cursor;
        cursor += size;
        // Once any reservation passes kImportsEnd, `fits` stays false for every later call.
        fits = fits && cursor <= kImportsEnd;
        return fits ? at : kDescriptorTable;   // nothing is written past the section
    };

    // Counts imports across all descriptors, so the hint values keep rising from one DLL to the
    // next.
    std::uint32_t index = 0;
    for (std::size_t d = 0; d < descriptors.size() && fits; ++d) {
        const DescriptorSpec& spec = *descriptors[d];
        const std::uintptr_t nameAt = take(names[d].size() + 1, 2);
        // The lookup list reserves one extra slot for its zero terminator.
        const std::uintptr_t lookup = spec.lookupList ? take((spec.imports.size() + 1) * 4, 4) : 0;
        // Checked before any write, so an overflowing name or list leaves this descriptor
        // unwritten.
        if (!fits) break;
        putText(nameAt, names[d].c_str());
        const std::uintptr_t descriptor = kDescriptorTable + d * 20;
        put32(descriptor + 0, lookup ? rva(lookup) : 0);   // OriginalFirstThunk
        put32(descriptor + 4, 0);                          // TimeDateStamp
        put32(descriptor + 8, 0);                          // ForwarderChain
        put32(descriptor + 12, rva(nameAt));
        put32(descriptor + 16, rva(spec.addressTable));    // FirstThunk
        for (std::size_t i = 0; i < spec.imports.size(); ++i, ++index) {
            const ImportSpec& import = spec.imports[i];
            // An import by ordinal keeps this value; for example, ordinal 10 becomes 0x8000000A.
            std::uint32_t value = 0x80000000u | import.ordinal;
            if (import.name) {
                // A record is a 2-byte hint, then the name and its NUL, starting on a 2-byte
                // boundary.
                const std::uintptr_t record = take(2 + std::strlen(import.name) + 1, 2);
                // Leaves the inner loop; the outer loop's condition then stops on `fits`.
                if (!fits) break;
                // Truncated to 16 bits: index 0 gives 0x0137, index 1 gives 0x01EA and index 2
                // gives 0x029D.
                const auto hint = static_cast<std::uint16_t>(0x0137 + 0x0B3 * index);
                std::memcpy(image + (record - kImageBase), &hint, sizeof hint);
                putText(record + 2, import.name);
                value = rva(record);
            }
            // Unbound, the lookup list and the address table hold the same value. A loader later
            // rewrites only the address table.
            if (lookup) put32(lookup + i * 4, value);
            put32(spec.addressTable + i * 4, value);
        }
        // Both lists end with a zero entry in the slot reserved for it.
        if (lookup) put32(lookup + spec.imports.size() * 4, 0);
        put32(spec.addressTable + spec.imports.size() * 4, 0);
    }
    // The zero descriptor that ends the table is the image's zero.
    return fits;
}

} // namespace standin_game::layout
