// The game's GetVersionExA/W call sites (game_versions.h).

#include "testbed/game/caller_code.h"
#include "testbed/game/game_versions.h"
#include "testbed/game/image_internal.h"

#include <xbyak/xbyak.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace standin_game {
namespace detail {
namespace {

constexpr std::size_t kRoutineSize = 0x100;

// Adds the cell the routine pushes as the import's only argument; Run stores the caller's info
// pointer there just before the call.
struct QueryCells : CallerCells {
    std::uint32_t info = 0;
};

struct Query {
    const char* function;
    std::uintptr_t code;
    // Run holds this for the whole call, because the laid routine reads its argument from the
    // shared info cell and a second thread would overwrite it.
    std::mutex lock;
    QueryCells cells;
};
// Index 0 is the A query and index 1 the W query, the order RunVersionQueryA and RunVersionQueryW
// depend on.
Query queries[2] = {
    {"GetVersionExA", kVersionQueryCodeA, {}, {}},
    {"GetVersionExW", kVersionQueryCodeW, {}, {}},
};

void LayQuery(Query& query)
{
    using namespace Xbyak::util;
    const std::uintptr_t entry = LayoutEntryAddress("KERNEL32.dll", query.function);
    if (entry == 0) {
        std::fprintf(stderr, "stand-in game: no import entry for %s\n", query.function);
        std::abort();
    }
    // Laying a query starts its fault count again from zero.
    query.cells.faults = 0;
    Xbyak::CodeGenerator code(kRoutineSize, reinterpret_cast<void*>(query.code));
    // With the one argument pushed, ESP is 12 bytes more than a multiple of
    // 16 at the call: aligned to 4 bytes only, as the game calls.
    CallerPrologue(code, query.cells, 0);
    code.push(code.dword[CellAddress(&query.cells.info)]);
    code.call(code.ptr[entry]);
    CallerCheck(code, query.cells);
    CallerEpilogue(code, query.cells);
}

BOOL Run(Query& query, void* info)
{
    std::lock_guard<std::mutex> hold(query.lock);
    query.cells.info = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(info));
    // The routine takes no stack arguments; the info pointer reaches it only through the cell.
    auto routine = reinterpret_cast<std::uint32_t(__attribute__((cdecl)) *)()>(query.code);
    return static_cast<BOOL>(routine());
}

} // namespace

void LayVersionQueries()
{
    for (Query& query : queries) {
        // Laying under the query's lock keeps a concurrent Run from executing code that is still
        // being rewritten.
        std::lock_guard<std::mutex> hold(query.lock);
        LayQuery(query);
    }
}

} // namespace detail

BOOL RunVersionQueryA(void* info)
{
    return detail::Run(detail::queries[0], info);
}

BOOL RunVersionQueryW(void* info)
{
    return detail::Run(detail::queries[1], info);
}

std::uint32_t VersionQueryFaults()
{
    std::uint32_t faults = 0;
    for (detail::Query& query : detail::queries) {
        std::lock_guard<std::mutex> hold(query.lock);
        faults += query.cells.faults;
    }
    return faults;
}

} // namespace standin_game
