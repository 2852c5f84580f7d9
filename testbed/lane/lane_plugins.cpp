/*
 * Loads the shipped plug-ins as a loader does and gives the checks instruments to inspect them.
 * LoadPlugin maps a DLL, writes its range to the report and calls InitializeASI through
 * CallLikeTheGame to see whether the registers and stack came back. WaitForModuleThreads relies on
 * the thread records that lane_threads keeps. ModuleImports walks the PE32 import directory of a
 * mapped module, and ReplaceModuleImport uses it to patch one address-table slot. ReadImage
 * snapshots bytes before and after a plug-in acts, and Differences compares the two snapshots.
 */
#include "testbed/lane/lane_plugins.h"

#include "testbed/game/register_marks.h"
#include "testbed/lane/lane_report.h"
#include "testbed/lane/lane_threads.h"


#include <algorithm>
#include <cstring>

namespace lane {
namespace {

// memcpy reads an unaligned address without alignment or aliasing assumptions; an unmapped address
// still faults.
template <typename T>
T At(std::uintptr_t address)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

} // namespace

LoadedPlugin LoadPlugin(const std::string& path, const char* name)
{
    LoadedPlugin loaded;
    loaded.handle = LoadLibraryA(path.c_str());
    if (loaded.handle == nullptr) {
        loaded.error = "LoadLibraryA failed with error " + std::to_string(GetLastError());
        return loaded;
    }
    // The range is written and flushed before InitializeASI runs, so a crash there is still
    // attributed to this module.
    NoteModule(name, loaded.handle);
    FARPROC initialize = GetProcAddress(loaded.handle, "InitializeASI");
    if (initialize) {
        const standin_game::StrictCallOutcome outcome =
            standin_game::CallLikeTheGame(reinterpret_cast<std::uintptr_t>(initialize), false, {});
        // InitializeASI takes no arguments, so any stack left or over-popped counts as broken.
        // Without the export the field stays true.
        loaded.initializeKeptRegisters = outcome.marksKept && outcome.stackLeft == 0;
    }
    return loaded;
}

bool WaitForModuleThreads(HMODULE module, DWORD timeoutMs, std::vector<DWORD>* exitCodes, std::string* why)
{
    // One start time serves both phases, so the first thread and every join share a single timeout
    // budget.
    const DWORD start = GetTickCount();
    if (!WaitUntil([&] { return !ThreadsStartedIn(module).empty(); }, timeoutMs)) {
        *why = "no thread started within " + std::to_string(timeoutMs) + " ms";
        return false;
    }
    exitCodes->clear();
    // The list is read again after the wait, so threads recorded by now are included; later ones
    // are not waited for.
    for (const StartedThread& thread : ThreadsStartedIn(module)) {
        const DWORD spent = GetTickCount() - start;
        // A timeout of 1000 with 400 ms already spent waits 600 ms; once the budget is spent it
        // only polls with 0.
        const DWORD waited = WaitForSingleObject(thread.handle, spent < timeoutMs ? timeoutMs - spent : 0);
        DWORD code = 0;
        // A single unfinished thread fails the call, and exitCodes then holds only the threads
        // before it.
        if (waited != WAIT_OBJECT_0 || !GetExitCodeThread(thread.handle, &code)) {
            *why = "thread " + std::to_string(thread.id) + " still running after " + std::to_string(timeoutMs) + " ms";
            return false;
        }
        exitCodes->push_back(code);
    }
    return true;
}

std::vector<ImportEntry> ModuleImports(HMODULE module)
{
    std::vector<ImportEntry> entries;
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    // The PE header's offset, e_lfanew, sits at 0x3C of the DOS header.
    const std::uintptr_t nt = base + At<std::uint32_t>(base + 0x3C);
    // The optional header starts 0x18 past the signature, and its data directories start at 0x60
    // in the PE32 layout. The import directory is entry 1, 8 bytes in.
    const std::uint32_t importRva = At<std::uint32_t>(nt + 0x18 + 0x60 + 8);
    if (importRva == 0) return entries;
    // Each descriptor is 20 bytes; the list ends at one whose Name RVA at offset 12 is zero.
    // Offset 16 is the address table and offset 0 the lookup list.
    for (std::uintptr_t descriptor = base + importRva; At<std::uint32_t>(descriptor + 12) != 0; descriptor += 20) {
        const std::string dll = reinterpret_cast<const char*>(base + At<std::uint32_t>(descriptor + 12));
        const std::uintptr_t table = base + At<std::uint32_t>(descriptor + 16);
        const std::uint32_t names = At<std::uint32_t>(descriptor);
        for (std::uint32_t i = 0;; ++i) {
            // Without a lookup list the names are gone once the loader bound
            // the table; such entries are listed without a name.
            const std::uint32_t lookup = names ? At<std::uint32_t>(base + names + i * 4) : At<std::uint32_t>(table + i * 4);
            if (lookup == 0) break;
            ImportEntry entry{dll, "", table + i * 4};
            // The high bit marks an import by ordinal, which keeps the empty name. A name record
            // is a 2-byte hint followed by the name.
            if (names && !(lookup & 0x80000000u)) entry.function = reinterpret_cast<const char*>(base + lookup + 2);
            entries.push_back(entry);
        }
    }
    return entries;
}

void* ReplaceModuleImport(HMODULE module, const char* dll, const char* function, void* replacement)
{
    for (const ImportEntry& import : ModuleImports(module)) {
        // The DLL is matched ignoring case and the function exactly; only the first match is
        // replaced.
        if (_stricmp(import.dll.c_str(), dll) != 0 || import.function != function) continue;
        void** entry = reinterpret_cast<void**>(import.entry);
        DWORD old = 0;
        // The address table may lie on a read-only page; 4 bytes is one pointer on this 32-bit
        // target. The old protection is restored after the write.
        if (!VirtualProtect(entry, 4, PAGE_READWRITE, &old)) return nullptr;
        void* previous = *entry;
        *entry = replacement;
        VirtualProtect(entry, 4, old, &old);
        return previous;
    }
    return nullptr;
}

std::vector<std::uint8_t> ReadImage(std::uintptr_t begin, std::uintptr_t end)
{
    // end must not be below begin.
    std::vector<std::uint8_t> bytes(end - begin);
    SIZE_T read = 0;
    // ReadProcessMemory reads what the page protection would not let a
    // plain load read, and fails instead of faulting.
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(begin), bytes.data(), bytes.size(), &read))
        bytes.resize(read);
    return bytes;
}

std::string Differences(std::uintptr_t begin, const std::vector<std::uint8_t>& before,
                        const std::vector<std::uint8_t>& after, std::size_t limit)
{
    std::string text;
    if (before.size() != after.size()) text = "sizes " + std::to_string(before.size()) + " and " +
                                                std::to_string(after.size()) + "; ";
    std::size_t shown = 0;
    for (std::size_t i = 0; i < std::min(before.size(), after.size()); ++i) {
        if (before[i] == after[i]) continue;
        // With limit 8, the ninth difference returns the text so far with "..." appended.
        if (shown++ == limit) return text + "...";
        char line[64];
        std::snprintf(line, sizeof line, "at 0x%08X: was %02X, now %02X; ", static_cast<unsigned>(begin + i),
                      before[i], after[i]);
        text += line;
    }
    return text;
}

} // namespace lane
