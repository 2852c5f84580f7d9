#include "farsight/settings.h"

#include "farsight/number_text.h"
#include "farsight/settings_file.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <new>

FarsightSettingsRecord FarsightSettings;

const char kFarsightDefaultFileText[] =
    "[Farsight]\r\n"
    "; 1 = crosshair spread changes with movement\r\n"
    "; 0 = fixed spread (no dynamic change)\r\n"
    "cl_DynamicCrosshair=1\r\n"
    "; Spread multiplier used when cl_DynamicCrosshair=0 (higher = wider)\r\n"
    "cl_FixedCrosshairSpread=0.1\r\n"
    "\r\n"
    "; 0 = use current Farsight Y-axis/camera implementation\r\n"
    "; 1 = use alternative Y-axis implementation (ported from Tollgate snippet)\r\n"
    "cl_AltCameraYAxis=0\r\n"
    "; Multiplier for camera Y-axis sensitivity (pitch speed)\r\n"
    "; 1.0 = default, 0.5 = half speed, 2.0 = double speed\r\n"
    "cl_CameraYSensitivity=1.0\r\n"
    "\r\n"
    "; Crosshair mode:\r\n"
    "; 0 = retail crosshair\r\n"
    "; 1 = Farsight replacement\r\n"
    "; 2 = no crosshair at all\r\n"
    "cl_CrosshairMode=1\r\n"
    "\r\n"
    "; NEW: Retail crosshair (spinning 3 dots) rotation\r\n"
    "; Only applies when cl_CrosshairMode=0\r\n"
    "; 1 = rotate (default), 0 = freeze\r\n"
    "cl_RetailCrosshairRotate=1\r\n"
    "\r\n"
    "; Aim:\r\n"
    "; 0 = snap to target (mod override)\r\n"
    "; 1 = smooth step toward target (retail-ish)\r\n"
    "cl_UseRetailAutoAim=0\r\n"
    "\r\n";

namespace {

// The "C" locale's white space and letters, spelled out: the game may have
// set another locale for the process, and that must not change how the
// file reads.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string Trim(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsSpace(text[begin]))
        ++begin;
    while (end > begin && IsSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// atof's reading of the value; what is no number (NaN included) counts as 0.
double Number(const std::string& value)
{
    const double number = LeadingNumber(value);
    return std::isnan(number) ? 0.0 : number;
}

// atoi's reading, without its undefined overflow: out-of-range values stop
// at the ends of the 32-bit range, which every clamp below handles.
long Integer(const std::string& value)
{
    return LeadingInteger(value);
}

// The larger of 0 and the number. Kept finite, since the crosshair's line
// ends are computed from it: an overflowing value gives the largest float.
float SpreadFrom(const std::string& value)
{
    const double number = Number(value);
    if (!(number > 0.0))
        return 0.0f;   // also turns -0 into +0
    return number >= static_cast<double>(FLT_MAX) ? FLT_MAX : static_cast<float>(number);
}

// Clamped to 0.01 ... 10.0. Bounding in double before the conversion gives
// the float result that clamping the converted value would, without a
// conversion out of the float range.
float SensitivityFrom(const std::string& value)
{
    constexpr float kLowest = 0.01f;
    constexpr float kHighest = 10.0f;
    double number = Number(value);
    if (number < static_cast<double>(kLowest))
        number = kLowest;
    if (number > static_cast<double>(kHighest))
        number = kHighest;
    return static_cast<float>(number);
}

std::int32_t CrosshairModeFrom(const std::string& value)
{
    const long number = Integer(value);
    if (number < 0)
        return 0;
    if (number > 2)
        return 2;
    return static_cast<std::int32_t>(number);
}

struct Reading {
    FarsightSettingsRecord& settings;
    std::string section;
    bool crosshairModeSeen = false;
};

void ApplyKey(Reading& reading, const std::string& key, const std::string& value)
{
    FarsightSettingsRecord& s = reading.settings;
    if (key == "cl_dynamiccrosshair") {
        s.dynamicCrosshair = ParseBool(value, true);
    } else if (key == "cl_fixedcrosshairspread") {
        s.fixedCrosshairSpread = SpreadFrom(value);
    } else if (key == "cl_altcamerayaxis") {
        s.altCameraYAxis = ParseBool(value, false);
    } else if (key == "cl_cameraysensitivity") {
        s.cameraYSensitivity = SensitivityFrom(value);
    } else if (key == "cl_crosshairmode") {
        s.crosshairMode = CrosshairModeFrom(value);
        reading.crosshairModeSeen = true;
    } else if (key == "cl_retailcrosshairrotate") {
        s.retailCrosshairRotate = ParseBool(value, true);
    } else if (key == "cl_enablecrosshairreplacement") {
        if (!reading.crosshairModeSeen)
            s.crosshairMode = ParseBool(value, true) ? 1 : 0;
    } else if (key == "cl_nocrosshair") {
        if (!reading.crosshairModeSeen && ParseBool(value, false))
            s.crosshairMode = 2;
    } else if (key == "cl_useretailautoaim" || key == "cl_retailautoaim") {
        s.useRetailAutoAim = ParseBool(value, false);
    }
}

void ReadLine(Reading& reading, const std::string& rawLine)
{
    const std::string line = Trim(rawLine);
    if (line.empty() || line[0] == ';' || line[0] == '#')
        return;
    if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
        reading.section = Lower(Trim(line.substr(1, line.size() - 2)));
        return;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos)
        return;
    if (reading.section != "farsight")
        return;
    ApplyKey(reading, Lower(Trim(line.substr(0, equals))), Trim(line.substr(equals + 1)));
}

// Every line, each ended by a line feed; a last line without one counts too.
// Lines are held whole whatever their length or bytes.
void ReadLines(std::FILE* file, Reading& reading)
{
    std::string line;
    bool pending = false;
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        if (c == '\n') {
            ReadLine(reading, line);
            line.clear();
            pending = false;
        } else {
            line.push_back(static_cast<char>(c));
            pending = true;
        }
    }
    if (pending)
        ReadLine(reading, line);
}

} // namespace

bool ParseBool(const std::string& value, bool fallback)
{
    const std::string word = Lower(Trim(value));
    if (word == "1" || word == "true" || word == "yes" || word == "on")
        return true;
    if (word == "0" || word == "false" || word == "no" || word == "off")
        return false;
    return fallback;
}

void LoadFarsightSettingsFrom(const std::string& path, FarsightSettingsRecord& settings)
{
    if (path.empty())
        return;
    if (SettingsFileMissing(path))
        WriteDefaultSettingsFile(path, kFarsightDefaultFileText, sizeof kFarsightDefaultFileText - 1);

    std::FILE* file = OpenSettingsFile(path, "r");
    if (file == nullptr)
        return;
    // The file is applied as a whole: should memory run out on an absurd
    // line, the settings stay as they were instead of half read.
    FarsightSettingsRecord read = settings;
    Reading reading{read, {}, false};
    bool complete = true;
    try {
        ReadLines(file, reading);
    } catch (const std::bad_alloc&) {
        complete = false;
    }
    std::fclose(file);
    if (complete)
        settings = read;
}

void LoadFarsightSettings()
{
    LoadFarsightSettingsFrom(FarsightSettingsPath(), FarsightSettings);
}
