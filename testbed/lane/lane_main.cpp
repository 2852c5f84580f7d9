// The lane's runtime: CorvelleHost.exe's start stub calls LaneMain once the
// loader has mapped the game-shaped image; LanePlain.exe calls PlainMain.
// Both take the report file as their one argument and load the plug-ins
// from the folder of the running executable.

#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_game_image.h"
#include "testbed/lane/lane_report.h"
#include "testbed/lane/lane_threads.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string ExecutableFolder()
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder = path;
    return folder.substr(0, folder.find_last_of("\\/"));
}

// The last word of the command line (no spaces in the lane's paths).
std::string ReportPath()
{
    std::string line = GetCommandLineA();
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line.substr(line.find_last_of(' ') + 1);
}

bool Start()
{
    if (!lane::OpenReport(ReportPath().c_str())) {
        std::fprintf(stderr, "lane: cannot open the report %s\n", ReportPath().c_str());
        return false;
    }
    return true;
}

} // namespace

extern "C" __declspec(dllexport) int LaneMain()
{
    if (!Start()) return 2;
    std::string why;
    const bool laid = lane::LayGame(&why);
    lane::Check("host", "the game-shaped image is loaded at 0x400000 and its code laid", laid, why);
    if (!laid) return 1;
    const std::string dir = ExecutableFolder();
    // The image as the game's build holds it: before any plug-in writes.
    lane::CheckCheckerInHost(dir);
    lane::CheckFreshcoatInHost(dir);
    lane::CheckBinderyInHost(dir);
    lane::CheckFarsightInHost(dir);
    lane::CheckStainwardInHost(dir);
    lane::CheckFaultboxInHost(dir);
    std::fprintf(stderr, "lane: host checks done\n");
    return 0;
}

extern "C" __declspec(dllexport) int PlainMain()
{
    if (!Start()) return 2;
    lane::CheckPlugInsInPlainProgram(ExecutableFolder());
    lane::CheckCheckerOnPlainProgram(ExecutableFolder());
    std::fprintf(stderr, "lane: plain checks done\n");
    return 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_THREAD_ATTACH) lane::NoteThreadStart();
    if (reason == DLL_THREAD_DETACH) lane::NoteThreadEnd();
    return TRUE;
}
