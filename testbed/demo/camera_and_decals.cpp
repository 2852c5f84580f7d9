// A frame of the game's camera, aim and HUD with the player looking up, and
// two updates of a blood pool's timed decals, one before and one after its
// decal is due.
#include "testbed/demo/demo_script.h"
#include "testbed/game/camera.h"
#include "testbed/game/decals.h"
#include "testbed/game/standin_game.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace demo {
namespace {

namespace camera = standin_game::camera;
namespace decals = standin_game::decals;

// The module a call at `operand - 1` leads to now.
HMODULE ModuleReachedBy(std::uintptr_t operand)
{
    // A rel32 call's displacement counts from the end of its 4-byte operand. For example, operand
    // 0x401001 holding 0x10 leads to 0x401001 + 4 + 0x10 = 0x401015.
    return ModuleAt(operand + 4 + standin_game::ReadDword(operand));
}

// One decimal: 12.345 gives "12.3".
std::string Degrees(float degrees)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(degrees));
    return text;
}

// A time of the game's clock (seconds) in milliseconds.
std::string Ms(float seconds)
{
    // Rounds to the nearest millisecond: 0.25 s gives "250 ms".
    return std::to_string(std::lround(seconds * 1000.0f)) + " ms";
}

// Counts lines that hold '=' as settings. A missing file fails at the first getline and gives 0.
std::size_t SettingLines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    std::size_t count = 0;
    while (std::getline(in, line))
        count += line.find('=') != std::string::npos ? 1 : 0;
    return count;
}

void CameraFrame(Session& session)
{
    Outcome& outcome = session.OutcomeOf(kFarsight);
    const HMODULE farsight = session.PluginOf(kFarsight).module.handle;
    // Without Farsight loaded, no camera finding is noted, and its outcome keeps only what loading
    // recorded.
    if (farsight == nullptr)
        return;
    const std::string ini = session.File("Farsight.ini");
    outcome.Did(std::filesystem::exists(ini), "Farsight.ini written (" + std::to_string(SettingLines(ini)) + " settings)",
                "no Farsight.ini written");

    struct Site {
        const char* name;
        std::uintptr_t operand;
    };
    const Site sites[] = {{"camera pitch", camera::kCameraPitchOperand},
                          {"aim approach", camera::kAimApproachOperand},
                          {"crosshair", camera::kCrosshairOperand}};
    std::string taken;
    std::string left;
    for (const Site& site : sites) {
        // Each site goes to `taken` or `left` by whether its call now leads into Farsight's
        // module. The address shown is operand - 1, where the call instruction starts.
        std::string& list = ModuleReachedBy(site.operand) == farsight ? taken : left;
        list += (list.empty() ? "" : ", ") + std::string(site.name) + " " +
                Address(static_cast<std::uint32_t>(site.operand - 1));
    }
    // The finding needs all three sites taken.
    outcome.Did(left.empty(), "calls taken over: " + taken, "calls left to the game: " + left);

    // The player looks up for one frame at the game's frame-time factor.
    const auto player = std::make_unique<camera::Actor>();
    const float look = 3.0f;
    player->Set<float>(camera::kLookY, look);
    // The actor's address goes into the player cell so the camera update reads this actor's look
    // value (3.0) as the player's.
    standin_game::WriteDword(camera::kPlayerCell, static_cast<std::uint32_t>(player->Address()));
    const camera::Vec4 base{0.0f, 0.0f, 0.0f, 1.0f};
    camera::Matrix frame = camera::Identity();
    camera::Vec4 out{};
    camera::Vec4 out2{};
    // The frame counts only with a balanced stack, preserved registers, at least one view rotation
    // and no call to the game's own pitch routine.
    const camera::CallerReport update = camera::RunCameraUpdate(*player, &out2, &base, &frame, &out);
    const auto rotations = camera::RotationCalls();
    const float pitch = player->Get<float>(camera::kPitch);
    outcome.Did(update.stackDifference == 0 && update.registersKept && !rotations.empty() &&
                    camera::GameCameraPitchCalls().empty(),
                "camera frame with the player looking up: pitch " + Degrees(pitch) + " degrees, view turned by " +
                    Degrees(rotations.empty() ? 0.0f : rotations.front().degrees),
                "the camera frame did not run through Farsight");

    // The HUD must likewise balance the stack and keep registers, draw lines, and leave the game's
    // own crosshair rotation uncalled.
    const camera::CallerReport hud = camera::RunHud();
    const std::size_t lines = camera::LineCalls().size();
    outcome.Did(hud.stackDifference == 0 && hud.registersKept && lines > 0 && camera::RetailCrosshairRotations().empty(),
                "crosshair drawn with " + std::to_string(lines) + " lines", "the game drew its own crosshair");
    // The cell is cleared because the actor it points at is freed when this function returns.
    standin_game::WriteDword(camera::kPlayerCell, 0);
}

void DecalUpdates(Session& session)
{
    Outcome& outcome = session.OutcomeOf(kStainward);
    const HMODULE stainward = session.PluginOf(kStainward).module.handle;
    if (stainward == nullptr)
        return;
    // The decal call counts as taken over when its target lies in Stainward's module.
    const std::uintptr_t target = standin_game::CallTarget(decals::kTimedDecalsCall);
    outcome.Did(ModuleAt(target) == stainward,
                "timed-decal call " + Address(static_cast<std::uint32_t>(decals::kTimedDecalsCall)) + " taken over",
                "the timed-decal call still leads to the game's routine");

    // One decal of the current blood pool, due at 250 ms of the object's
    // clock; the game updates before and after that.
    const float due = 0.25f;
    const float before = 0.1f;
    const float after = 0.5f;
    const int row = decals::Row(0, 0);
    // A single entry in slot 0 of the second table's first row, due at 0.25 s, with the row's
    // count set to 1 so the update sees it.
    decals::SetEntry(decals::Table::Second, row, 0, due, 4.0f, 5.0f);
    decals::SetCount(decals::Table::Second, row, 1);
    decals::SetNow(before);
    // At 0.1 s the decal is not due, so no placement is expected. At 0.5 s exactly one placement
    // in total must exist, which also shows it was not placed twice.
    const bool earlyClean = decals::RunUpdate();
    const std::size_t early = decals::Placements().size();
    decals::SetNow(after);
    const bool lateClean = decals::RunUpdate();
    const std::size_t late = decals::Placements().size();
    bool gameRoutine = false;
    // Any recorded call to kOwnRoutine marks the update as having gone to the game's routine.
    for (const decals::RoutineCall& call : decals::RoutineCalls())
        gameRoutine = gameRoutine || call.routine == decals::kOwnRoutine;
    outcome.Did(earlyClean && lateClean && early == 0 && late == 1 && !gameRoutine,
                "decal due at " + Ms(due) + ": " + std::to_string(early) + " placed at " + Ms(before) + ", " +
                    std::to_string(late) + " at " + Ms(after),
                "decal placements " + std::to_string(early) + " then " + std::to_string(late) +
                    (gameRoutine ? ", the game's routine took the call" : ""));
}

} // namespace

void RunCameraFrameAndDecals(Session& session)
{
    // Camera first, then decals; each step returns early on its own when its plug-in is not
    // loaded.
    CameraFrame(session);
    DecalUpdates(session);
}

} // namespace demo
