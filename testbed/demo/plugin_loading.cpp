// The plug-ins copied into the game's folder and loaded one after another,
// as the plug-in loader does at the game's start.
#include "testbed/demo/demo_script.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/thread_pacing_control.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace demo {
namespace {

// A thread a plug-in starts at load that never ends would keep the demo
// waiting for ever: it gives up after this much real time.
constexpr auto kThreadPatience = std::chrono::seconds(60);

// Waits until every thread recorded from index `from` on has ended, except
// `paced`; false when one is still running after the patience ran out.
bool WaitForLoadThreads(std::size_t from, DWORD paced)
{
    const auto giveUp = std::chrono::steady_clock::now() + kThreadPatience;
    for (;;) {
        const std::vector<standin::ThreadRecord> threads = standin::Threads();
        bool running = false;
        for (std::size_t i = from; i < threads.size(); ++i)
            running = running || (threads[i].id != paced && !threads[i].finished);
        if (!running)
            return true;
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

HMODULE ModuleAt(std::uintptr_t address)
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(address), &module))
        return nullptr;
    return module;
}

std::vector<std::string> LinesStartingWith(const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : standin::MessageLines())
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

void LoadPlugins(Session& session)
{
    for (std::size_t i = 0; i < session.plugins.size(); ++i) {
        Plugin& plugin = session.plugins[i];
        Outcome& outcome = session.outcomes[i];
        const std::string source = session.moduleDir + "/" + plugin.file;
        const std::string copy = session.File(plugin.file);
        std::error_code error;
        if (!std::filesystem::copy_file(source, copy, error)) {
            outcome.Missed(std::string("no ") + plugin.file + " to load (" + error.message() + ")");
            continue;
        }

        const bool paced = i == kBindery;
        const std::size_t threadsBefore = standin::Threads().size();
        standin::PaceNewThreads(paced);
        plugin.module = standin_loader::LoadPlugin(copy);
        standin::PaceNewThreads(false);
        if (!plugin.Loaded()) {
            outcome.Missed(std::string(plugin.file) + " did not load (" + plugin.module.error + ")");
            continue;
        }
        if (plugin.module.conventionBroken)
            outcome.Missed("its entry broke the loader's calling convention");

        const std::vector<standin::ThreadRecord> threads = standin::Threads();
        if (paced && threads.size() > threadsBefore) {
            session.binderyWorker = threads.back().id;
            if (!standin::WaitUntilParked(session.binderyWorker)) {
                outcome.Missed("its worker ended at start");
                session.binderyWorker = 0;
            }
        }
        if (!WaitForLoadThreads(threadsBefore, session.binderyWorker))
            outcome.Missed("a thread it started at load never ended");
    }
}

} // namespace demo
