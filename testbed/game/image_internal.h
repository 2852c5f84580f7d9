// Pieces of the stand-in game that its source files share; not for tests.
#pragma once

#include "testbed/game/standin_game.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace standin_game::detail {

constexpr std::uintptr_t kPageSize = 0x1000;
constexpr std::uintptr_t kImageEnd = kImageBase + kSizeOfImage;

// Sections, as the game's linker laid them out: headers, code, the read-only
// import data (address tables, descriptors, names), then writable data.
constexpr std::uintptr_t kHeadersEnd = 0x401000;
constexpr std::uintptr_t kCodeBegin = 0x401000;
constexpr std::uintptr_t kCodeEnd = 0x638000;
constexpr std::uintptr_t kImportsBegin = 0x638000;
constexpr std::uintptr_t kImportsEnd = 0x63B000;
constexpr std::uintptr_t kDataBegin = 0x63B000;
constexpr std::uintptr_t kDataEnd = kImageEnd;

// The code of the "system DLLs" the import entries lead to, outside the
// image as a DLL's code is.
constexpr std::uintptr_t kSystemCodeBegin = 0x230000;
constexpr std::uintptr_t kSystemCodeEnd = 0x240000;

// Address-table entries the game's code calls through; fixed by the layout
// whether or not a variant image lays the descriptor.
constexpr std::uintptr_t kSleepImportEntry = 0x638140;       // "kernel32.dll" Sleep
// The address the layout gives the entry of `function` in the table of the
// default image's descriptor `dll` (exact spelling); 0 when there is none.
std::uintptr_t LayoutEntryAddress(const std::string& dll, const std::string& function);

// Maps the image and the system code on first use; aborts the process when
// the fixed addresses are taken (no test could run without them).
void MapOnce();
// Every page of the image and the system code writable, for laying.
void UnprotectForLaying();
// The protections of a loaded executable, told to the stand-in layer.
void ApplyLoadedProtections();
// The protection the layout gives the page holding `address`.
DWORD LaidProtection(std::uintptr_t address);

struct ImportDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
    std::uint32_t addressTablesRva = 0;
    std::uint32_t addressTablesSize = 0;
    std::uint32_t firstDescriptorNameField = 0;   // absolute address of that field
};
// Lays descriptors, lookup lists, names and address tables, emits the
// routines behind the entries and fills the process-wide import records.
ImportDirectory LayImports(const ImageOptions& options);
void LayHeaders(const ImageOptions& options, const ImportDirectory& imports);
// Machine code at the game's fixed addresses.
void LayGameCode();
void ResetGameState();
// The game's areas that the other plug-ins reach, each laid by its own
// file and put back to its start state by Build().
void LayFrontEnd();      // menus, pages, entries, binding table, key-name call
void ResetFrontEnd();
void LayPlayer();        // player, inventory, weapons, torch and print routines
void ResetPlayer();
void LayCamera();        // camera, aim and crosshair code with their data
void ResetCamera();
void LayDecals();        // timed blood decals
void ResetDecals();

template <typename T>
void Put(std::uintptr_t address, T value)
{
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

inline void PutText(std::uintptr_t address, const std::string& text)
{
    std::memcpy(reinterpret_cast<void*>(address), text.c_str(), text.size() + 1);
}

} // namespace standin_game::detail
