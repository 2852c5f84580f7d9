// Farsight's settings: "Farsight.ini" beside the module file, section
// [Farsight], read once by InitializeASI before anything is written into the
// game, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

struct FarsightSettingsRecord {
    bool dynamicCrosshair = true;
    float fixedCrosshairSpread = 0.1f;      // 0 and above, finite
    bool altCameraYAxis = false;
    float cameraYSensitivity = 1.0f;        // 0.01 to 10.0
    std::int32_t crosshairMode = 1;         // 0 game's, 1 Farsight's, 2 none
    bool retailCrosshairRotate = true;
    bool useRetailAutoAim = false;

    bool operator==(const FarsightSettingsRecord&) const = default;
};

// The one record the routines read; built-in defaults until loaded.
extern FarsightSettingsRecord FarsightSettings;

// The text a missing "Farsight.ini" is created with, CR LF line ends.
extern const char kFarsightDefaultFileText[];

// Full path of "Farsight.ini" beside this module's file; empty when the
// module's own file name cannot be found.
std::string FarsightSettingsPath();

// Creates the default file when the path names no file, then reads it into
// FarsightSettings. Cannot fail: whatever cannot be read keeps its default.
void LoadFarsightSettings();
// The same for an explicit path, into `settings` (which holds the values
// the file does not set).
void LoadFarsightSettingsFrom(const std::string& path, FarsightSettingsRecord& settings);

// "1", "true", "yes", "on" -> true; "0", "false", "no", "off" -> false (after
// trimming, in any letter case); anything else -> `fallback`.
bool ParseBool(const std::string& value, bool fallback);
