// InitializeASI: reads the settings and points the game's three calls at
// Farsight's routines.
#include "farsight/routines.h"
#include "farsight/settings.h"
#include "host/code_writes.h"
#include "host/farsight.h"
#include "winapi/winapi.h"

#include <cstdint>

namespace hf = host::farsight;

namespace {

struct DataValue {
    std::uintptr_t address;
    std::uint32_t value;
};

// What the alternative camera wants of the game: the two camera words
// cleared and its own pitch limits.
constexpr DataValue kAltCameraValues[] = {
    {hf::kCameraWord1, 0},
    {hf::kCameraWord2, 0},
    {hf::kPitchLowerLimit, hf::kAltPitchLowerBits},
    {hf::kPitchUpperLimit, hf::kAltPitchUpperBits},
};

bool RedirectsCrosshair(const FarsightSettingsRecord& settings)
{
    return settings.crosshairMode != 0 || !settings.retailCrosshairRotate;
}

// A game build other than the one these addresses belong to is left alone:
// every site must be a call and every cell must be there, or nothing is
// written at all.
bool GameRecognised(const FarsightSettingsRecord& settings)
{
    if (!host::HostImageRecognised())
        return false;
    if (!host::IsCallOperand(hf::kAimApproachOperand) || !host::IsCallOperand(hf::kCameraPitchOperand))
        return false;
    if (RedirectsCrosshair(settings) && !host::IsCallOperand(hf::kCrosshairOperand))
        return false;
    if (settings.altCameraYAxis)
        for (const DataValue& cell : kAltCameraValues)
            if (!host::IsReadable(cell.address, sizeof cell.value))
                return false;
    return true;
}

} // namespace

PLUGIN_EXPORT void InitializeASI()
{
    LoadFarsightSettings();
    const FarsightSettingsRecord& settings = FarsightSettings;
    if (!GameRecognised(settings))
        return;

    host::WriteCallOperand(hf::kAimApproachOperand, reinterpret_cast<const void*>(&AimApproach));
    if (settings.altCameraYAxis) {
        for (const DataValue& cell : kAltCameraValues)
            host::WriteCodeValue(cell.address, &cell.value, sizeof cell.value);
        host::WriteCallOperand(hf::kCameraPitchOperand, reinterpret_cast<const void*>(&CameraPitchAlternative));
    } else {
        host::WriteCallOperand(hf::kCameraPitchOperand, reinterpret_cast<const void*>(&CameraPitchStandard));
    }
    if (RedirectsCrosshair(settings))
        host::WriteCallOperand(hf::kCrosshairOperand, reinterpret_cast<const void*>(&DrawCrosshair));
}
