// The demo's scripted play, one step per file: the plug-ins loaded into
// the stand-in game, the start page and a key rebound in the controls
// menu, a second of paced frames with mouse motion, the audio start-up, a
// camera frame and a decal update, and a crash at the end. Each step notes
// in the plug-ins' outcomes what their records show.
#pragma once

#include "testbed/demo/demo_report.h"
#include "testbed/loader/standin_loader.h"

#include <cstdint>
#include <string>
#include <vector>

namespace demo {

// In the order the plug-in loader takes them: by file name.
enum PluginIndex { kBindery, kFarsight, kFaultbox, kFreshcoat, kStainward, kPluginCount };

struct Plugin {
    const char* name;
    const char* file;
    standin_loader::LoadedModule module;
    bool Loaded() const { return module.handle != nullptr; }
};

struct Session {
    std::string moduleDir;   // where the built plug-ins are
    std::string folder;      // the game's folder: the copies and what they write
    std::vector<Plugin> plugins;
    std::vector<Outcome> outcomes;   // by PluginIndex
    std::uint32_t binderyWorker = 0; // Bindery's worker thread (paced), 0: none

    std::string File(const std::string& name) const { return folder + "/" + name; }
    Outcome& OutcomeOf(PluginIndex index) { return outcomes[static_cast<std::size_t>(index)]; }
    const Plugin& PluginOf(PluginIndex index) const { return plugins[static_cast<std::size_t>(index)]; }
};

// Copies each built plug-in into the folder and loads it as the plug-in
// loader does; waits for the threads each starts at load, except Bindery's
// worker, which the script paces.
void LoadPlugins(Session& session);
void RebindKeyInControlsMenu(Session& session);
void PlayPacedFramesWithMouseMotion(Session& session);
void StartGameAudio(Session& session);
void RunCameraFrameAndDecals(Session& session);
void CrashTheGame(Session& session);

// The loaded module whose code holds `address` (null: none).
HMODULE ModuleAt(std::uintptr_t address);
// The Freshcoat lines composed so far that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& prefix);

} // namespace demo
