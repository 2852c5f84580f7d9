// The host's own image is the game: the loader mapped CorvelleHost.exe at
// 0x400000 with the layout's sections and filled its import table; here the
// stand-in game's code and data are laid into it, and the access the checks
// use to read and alter it regardless of page protection.

#include "testbed/lane/lane_game_image.h"

#include "testbed/game/game_input_internal.h"
#include "testbed/game/image_internal.h"

#include <windows.h>

namespace standin_game {
namespace {

// Runs `access` with the pages of [address, address + count) writable and
// executable, then gives each page its protection back.
template <typename Access>
void WithPagesOpen(std::uintptr_t address, std::size_t count, Access access)
{
    if (count == 0) return;
    const std::uintptr_t first = address & ~(detail::kPageSize - 1);
    const std::uintptr_t end = (address + count + detail::kPageSize - 1) & ~(detail::kPageSize - 1);
    std::vector<DWORD> saved;
    for (std::uintptr_t page = first; page < end; page += detail::kPageSize) {
        DWORD old = 0;
        VirtualProtect(reinterpret_cast<void*>(page), detail::kPageSize, PAGE_EXECUTE_READWRITE, &old);
        saved.push_back(old);
    }
    access();
    for (std::uintptr_t page = first, i = 0; page < end; page += detail::kPageSize, ++i) {
        DWORD old = 0;
        VirtualProtect(reinterpret_cast<void*>(page), detail::kPageSize, saved[i], &old);
    }
    FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(first), end - first);
}

} // namespace

void WriteDword(std::uintptr_t address, std::uint32_t value)
{
    WithPagesOpen(address, 4, [&] { std::memcpy(reinterpret_cast<void*>(address), &value, 4); });
}

std::uint32_t ReadDword(std::uintptr_t address)
{
    std::uint32_t value = 0;
    WithPagesOpen(address, 4, [&] { std::memcpy(&value, reinterpret_cast<const void*>(address), 4); });
    return value;
}

std::uintptr_t CallTarget(std::uintptr_t callAddress)
{
    return static_cast<std::uint32_t>(callAddress + 5 + ReadDword(callAddress + 1));
}

} // namespace standin_game

namespace lane {

bool LayGame(std::string* why)
{
    namespace layout = standin_game::layout;
    if (GetModuleHandleA(nullptr) != reinterpret_cast<HMODULE>(layout::kImageBase)) {
        *why = "the host is not at 0x400000";
        return false;
    }
    // Code and data sections writable while the pieces are laid; the
    // import data stays as the loader left it.
    struct Range {
        std::uintptr_t begin, end;
        DWORD laid;
    };
    const Range ranges[] = {{layout::kCodeBegin, layout::kCodeEnd, PAGE_EXECUTE_READ},
                            {layout::kDataBegin, layout::kDataEnd, PAGE_READWRITE}};
    DWORD old = 0;
    for (const Range& range : ranges)
        if (!VirtualProtect(reinterpret_cast<void*>(range.begin), range.end - range.begin, PAGE_EXECUTE_READWRITE, &old)) {
            *why = "VirtualProtect failed with error " + std::to_string(GetLastError());
            return false;
        }
    standin_game::detail::LayGameCode();
    standin_game::detail::LayGameInput();
    standin_game::detail::ResetGameState();
    standin_game::detail::ResetGameInput();
    for (const Range& range : ranges)
        VirtualProtect(reinterpret_cast<void*>(range.begin), range.end - range.begin, range.laid, &old);
    FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(layout::kCodeBegin),
                          layout::kCodeEnd - layout::kCodeBegin);
    return true;
}

} // namespace lane
