// Pieces of the stand-in game that its source files share; not for tests.
#pragma once

#include "testbed/game/image_layout_table.h"
#include "testbed/game/standin_game.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace standin_game::detail {

constexpr std::uintptr_t kPageSize = 0x1000;
using layout::kImageEnd;
using layout::kHeadersEnd;
using layout::kCodeBegin;
using layout::kCodeEnd;
using layout::kImportsBegin;
using layout::kImportsEnd;
using layout::kDataBegin;
using layout::kDataEnd;

// The code of the "system DLLs" the import entries lead to, outside the
// image as a DLL's code is.
constexpr std::uintptr_t kSystemCodeBegin = 0x230000;
constexpr std::uintptr_t kSystemCodeEnd = 0x240000;

// Address-table entries the game's code calls through; fixed by the layout
// whether or not a variant image lays the descriptor.
using layout::kSleepImportEntry;
// The address the layout gives the entry of `function` in the table of the
// default image's descriptor `dll` (exact spelling); 0 when there is none.
inline std::uintptr_t LayoutEntryAddress(const std::string& dll, const std::string& function)
{
    return layout::EntryAddress(dll.c_str(), function.c_str());
}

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
// [kAddressTablesBegin, kAddressTablesEnd) as the last LayImports laid it,
// before binding: what the executable file holds there.
std::vector<std::uint8_t> UnboundAddressTables();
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
void LayVersionQueries(); // the GetVersionExA/W call sites
void LayGameStartup();    // the start-up, window and exception-filter routines with their data
void LayDirect3D();      // the render lookup, creation and frame routines with their cells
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
