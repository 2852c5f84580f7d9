// corvelle-demo: the stand-in game with all five built plug-ins loaded by
// the stand-in loader, a short scripted play, and a report of what each
// plug-in did, taken from the stand-in's records and Freshcoat's composed
// lines. Exit status 0 only when all five were seen at work.
//
//   corvelle-demo [MODULE_DIR]
//
// MODULE_DIR holds the test-bed builds of the plug-ins (the build's module
// folder when left out). Time is the stand-in's simulated clock, so the
// second of frames takes far less than a second.
#include "testbed/demo/demo_script.h"
#include "testbed/demo/scratch_folder.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc > 2 || (argc == 2 && std::string(argv[1]).rfind("-", 0) == 0)) {
        std::fprintf(stderr, "usage: corvelle-demo [MODULE_DIR]\n");
        return 3;
    }
    demo::ScratchFolder folder;
    if (!folder.Made()) {
        std::fprintf(stderr, "corvelle-demo: cannot make a folder for the game\n");
        return 2;
    }

    demo::Session session;
    session.moduleDir = argc == 2 ? argv[1] : CORVELLE_MODULE_DIR;
    session.folder = folder.Path();
    session.plugins = {{"Bindery", "Bindery.asi", {}},
                       {"Farsight", "Farsight.asi", {}},
                       {"Faultbox", "Faultbox.asi", {}},
                       {"Freshcoat", "Freshcoat.asi", {}},
                       {"Stainward", "Stainward.dll", {}}};
    for (const demo::Plugin& plugin : session.plugins)
        session.outcomes.push_back({plugin.name, {}, {}});

    standin::Reset();
    standin_game::Build();
    std::printf("Corvelle stand-in game at 0x400000 in %s; plug-ins from %s\n", session.folder.c_str(),
                session.moduleDir.c_str());
    std::printf("Script: load, start page, controls menu rebind, 1 s of frames with mouse motion, audio start-up, "
                "camera and decals, crash\n\n");

    demo::LoadPlugins(session);
    demo::RebindKeyInControlsMenu(session);
    demo::PlayPacedFramesWithMouseMotion(session);
    demo::StartGameAudio(session);
    demo::RunCameraFrameAndDecals(session);
    demo::CrashTheGame(session);
    // Ends Bindery's worker, parked in its Sleep.
    standin::Reset();

    std::fputs(demo::FormatReport(session.outcomes).c_str(), stdout);
    std::fflush(stdout);
    return demo::CountAtWork(session.outcomes) == static_cast<int>(session.outcomes.size()) ? 0 : 1;
}
