// The game's audio start-up on a driver that reports no capabilities and a
// mono control panel, the game itself setting no DSP buffer.
#include "testbed/demo/demo_script.h"
#include "testbed/game/game_audio.h"
#include "testbed/game/standin_fmod.h"
#include "testbed/game/standin_game.h"

#include <string>

namespace demo {
namespace {

// Speaker modes as the game's audio library numbers them.
constexpr std::int32_t kMono = 2;
constexpr std::int32_t kStereo = 3;

std::string SpeakerMode(std::int32_t mode)
{
    if (mode == kMono)
        return "mono";
    if (mode == kStereo)
        return "stereo";
    return "mode " + std::to_string(mode);
}

} // namespace

void StartGameAudio(Session& session)
{
    // The driver is made to report no capabilities and a mono control panel before start-up runs,
    // so start-up reads these values rather than any earlier step's.
    Outcome& outcome = session.OutcomeOf(kFreshcoat);
    standin_fmod::DriverCaps driver;
    driver.caps = 0;
    driver.controlPanelSpeakerMode = kMono;
    standin_fmod::SetDriverCaps(driver);
    standin_game::AudioStartupOptions options;
    options.callDspBufferSize = false;

    // Records made before this run are skipped by starting the count here, so only
    // SetDSPBufferSize calls from this start-up are counted.
    const std::size_t mark = standin_game::ImportCallRecords().size();
    const standin_game::AudioStartupOutcome result = standin_game::RunAudioStartup(options);
    const std::vector<standin_game::ImportCall> records = standin_game::ImportCallRecords();
    const std::string dspCall = standin_fmod::CallName(standin_fmod::Method::SetDSPBufferSize);
    int dspCalls = 0;
    for (std::size_t i = mark; i < records.size(); ++i)
        dspCalls += records[i].name == dspCall ? 1 : 0;
    const standin_fmod::SystemState system = standin_fmod::StateOfSystem(standin_fmod::DefaultSystem());

    // A fallback needs two things: start-up chose a mode other than the driver's, and the audio
    // system now holds that chosen mode. For example, the driver's mono (2) becoming stereo (3)
    // with the system at 3 counts; a choice the system never took does not.
    const bool fallback =
        result.cells.speakerMode != driver.controlPanelSpeakerMode && system.speakerMode == result.cells.speakerMode;
    outcome.Did(fallback,
                "audio start-up: the driver's " + SpeakerMode(driver.controlPanelSpeakerMode) + " became " +
                    SpeakerMode(result.cells.speakerMode) + " (fallback)",
                "audio start-up: the driver's " + SpeakerMode(driver.controlPanelSpeakerMode) + " was kept");
    // Both a recorded call in this run and a nonzero buffer length are needed. The options keep
    // the game from asking for a buffer, so any buffer here was not the game's own.
    outcome.Did(dspCalls > 0 && system.dspBufferLength > 0,
                "DSP buffer " + std::to_string(system.dspBufferLength) + "x" + std::to_string(system.dspBufferCount) +
                    " set though the game set none",
                "no DSP buffer was set");
}

} // namespace demo
