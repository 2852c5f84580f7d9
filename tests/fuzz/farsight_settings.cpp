// "Farsight.ini" as a player may have left it: the input is the file's whole
// content, read by LoadFarsightSettingsFrom into a record that starts once
// from the built-in defaults and once from a record whose every field
// differs from them. Whatever the bytes:
// - every field ends in its range (a finite spread of 0 and above, a
//   sensitivity of 0.01 to 10, a crosshair mode of 0 to 2, bools that are
//   bools);
// - each field is either set by the file, and then the same from either
//   start, or left as it was; a field whose key the file does not hold
//   (in any letter case) is left as it was;
// - the file keeps its bytes, and the reader frees every block it takes.
// An empty input stands for a missing file: the default text is written and
// reads back as the built-in defaults. The stand-in's file attributes, the
// only part of it the reader uses, keep nothing between runs.
#include "farsight/settings.h"
#include "tests/fuzz/support/fuzz_support.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Differs from the built-in defaults in every field.
FarsightSettingsRecord OtherStart()
{
    FarsightSettingsRecord record;
    record.dynamicCrosshair = false;
    record.fixedCrosshairSpread = 2.5f;
    record.altCameraYAxis = true;
    record.cameraYSensitivity = 3.0f;
    record.crosshairMode = 2;
    record.retailCrosshairRotate = false;
    record.useRetailAutoAim = true;
    return record;
}

bool IsBool(const bool& field)
{
    unsigned char byte = 0;
    std::memcpy(&byte, &field, 1);
    return byte <= 1;
}

std::string Describe(const FarsightSettingsRecord& r)
{
    char text[200];
    std::snprintf(text, sizeof text, "dyn=%d spread=%a alt=%d sens=%a mode=%d rotate=%d aim=%d",
                  static_cast<int>(r.dynamicCrosshair), static_cast<double>(r.fixedCrosshairSpread),
                  static_cast<int>(r.altCameraYAxis), static_cast<double>(r.cameraYSensitivity),
                  static_cast<int>(r.crosshairMode), static_cast<int>(r.retailCrosshairRotate),
                  static_cast<int>(r.useRetailAutoAim));
    return text;
}

void RequireInRange(const FarsightSettingsRecord& r)
{
    FUZZ_REQUIRE_MSG(IsBool(r.dynamicCrosshair) && IsBool(r.altCameraYAxis) &&
                         IsBool(r.retailCrosshairRotate) && IsBool(r.useRetailAutoAim),
                     "a bool field holds another byte");
    FUZZ_REQUIRE_MSG(std::isfinite(r.fixedCrosshairSpread) && r.fixedCrosshairSpread >= 0.0f,
                     Describe(r));
    FUZZ_REQUIRE_MSG(r.cameraYSensitivity >= 0.01f && r.cameraYSensitivity <= 10.0f, Describe(r));
    FUZZ_REQUIRE_MSG(r.crosshairMode >= 0 && r.crosshairMode <= 2, Describe(r));
}

// Whether the file holds `key` anywhere, in any letter case (ASCII).
bool Holds(const std::string& lowered, const char* key)
{
    return lowered.find(key) != std::string::npos;
}

// One field after both loads: set by the file (same from either start) or
// left alone in both; and left alone when the file cannot name its key.
template <typename T>
void RequireSetOrKept(const char* field, const T& fromDefaults, const T& fromOther,
                      const T& defaultStart, const T& otherStart, bool keyPresent)
{
    const bool kept = fromDefaults == defaultStart && fromOther == otherStart;
    FUZZ_REQUIRE_MSG(fromDefaults == fromOther || kept,
                     std::string(field) + " depends on the record it started from");
    FUZZ_REQUIRE_MSG(keyPresent || kept, std::string(field) + " changed without its key in the file");
}

FarsightSettingsRecord Load(const std::string& path, const FarsightSettingsRecord& start)
{
    FarsightSettingsRecord record = start;
    const long long blocksBefore = fuzz::LiveHeapBlocks();
    LoadFarsightSettingsFrom(path, record);
    FUZZ_REQUIRE_MSG(fuzz::LiveHeapBlocks() == blocksBefore, "the reader kept heap blocks");
    RequireInRange(record);
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = fuzz::ScratchFolder() + "/Farsight.ini";
    const FarsightSettingsRecord defaults{};
    const FarsightSettingsRecord other = OtherStart();

    if (size == 0) {
        // No file: the default text is created and read back.
        std::remove(path.c_str());
        const FarsightSettingsRecord fromOther = Load(path, other);
        const std::vector<std::uint8_t> written = fuzz::FileBytes(path);
        FUZZ_REQUIRE(std::string(written.begin(), written.end()) == kFarsightDefaultFileText);
        FUZZ_REQUIRE_MSG(fromOther == defaults, Describe(fromOther));
        std::remove(path.c_str());
        return 0;
    }

    const std::vector<std::uint8_t> bytes(data, data + size);
    FUZZ_REQUIRE(fuzz::WriteFileBytes(path, bytes));
    const FarsightSettingsRecord fromDefaults = Load(path, defaults);
    const FarsightSettingsRecord fromOther = Load(path, other);
    FUZZ_REQUIRE_MSG(fuzz::FileBytes(path) == bytes, "the settings file was changed");

    std::string lowered(bytes.begin(), bytes.end());
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const bool section = Holds(lowered, "farsight");

    RequireSetOrKept("dynamicCrosshair", fromDefaults.dynamicCrosshair, fromOther.dynamicCrosshair,
                     defaults.dynamicCrosshair, other.dynamicCrosshair,
                     section && Holds(lowered, "cl_dynamiccrosshair"));
    RequireSetOrKept("fixedCrosshairSpread", fromDefaults.fixedCrosshairSpread,
                     fromOther.fixedCrosshairSpread, defaults.fixedCrosshairSpread,
                     other.fixedCrosshairSpread, section && Holds(lowered, "cl_fixedcrosshairspread"));
    RequireSetOrKept("altCameraYAxis", fromDefaults.altCameraYAxis, fromOther.altCameraYAxis,
                     defaults.altCameraYAxis, other.altCameraYAxis,
                     section && Holds(lowered, "cl_altcamerayaxis"));
    RequireSetOrKept("cameraYSensitivity", fromDefaults.cameraYSensitivity,
                     fromOther.cameraYSensitivity, defaults.cameraYSensitivity,
                     other.cameraYSensitivity, section && Holds(lowered, "cl_cameraysensitivity"));
    RequireSetOrKept("crosshairMode", fromDefaults.crosshairMode, fromOther.crosshairMode,
                     defaults.crosshairMode, other.crosshairMode,
                     section && (Holds(lowered, "cl_crosshairmode") ||
                                 Holds(lowered, "cl_enablecrosshairreplacement") ||
                                 Holds(lowered, "cl_nocrosshair")));
    RequireSetOrKept("retailCrosshairRotate", fromDefaults.retailCrosshairRotate,
                     fromOther.retailCrosshairRotate, defaults.retailCrosshairRotate,
                     other.retailCrosshairRotate, section && Holds(lowered, "cl_retailcrosshairrotate"));
    RequireSetOrKept("useRetailAutoAim", fromDefaults.useRetailAutoAim, fromOther.useRetailAutoAim,
                     defaults.useRetailAutoAim, other.useRetailAutoAim,
                     section && (Holds(lowered, "cl_useretailautoaim") ||
                                 Holds(lowered, "cl_retailautoaim")));
    return 0;
}
