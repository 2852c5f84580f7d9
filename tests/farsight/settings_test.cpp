// Farsight.ini: where it lives, the default file, and how each line counts.
#include "tests/farsight/farsight_fixture.h"
#include "tests/support/file_bytes.h"

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <vector>

namespace farsight_test {
namespace {

// The settings a fresh game starts with, written out field by field.
FarsightSettingsRecord BuiltInDefaults()
{
    // Must equal what loading the default file produces: the first test compares against it after
    // the missing file is created and read back, and every HowLinesCount expectation is written as
    // a change applied to a copy of it.
    FarsightSettingsRecord s;
    s.dynamicCrosshair = true;
    s.fixedCrosshairSpread = 0.1f;
    s.altCameraYAxis = false;
    s.cameraYSensitivity = 1.0f;
    s.crosshairMode = 1;
    s.retailCrosshairRotate = true;
    s.useRetailAutoAim = false;
    return s;
}

// Every field away from its default, to see which ones a file sets.
FarsightSettingsRecord Unusual()
{
    // Each of the seven fields differs from BuiltInDefaults, so a key missing from the default
    // file would leave that field at its value from here, and the comparison after loading would
    // fail on it.
    FarsightSettingsRecord s;
    s.dynamicCrosshair = false;
    s.fixedCrosshairSpread = 7.0f;
    s.altCameraYAxis = true;
    s.cameraYSensitivity = 3.0f;
    s.crosshairMode = 2;
    s.retailCrosshairRotate = false;
    s.useRetailAutoAim = true;
    return s;
}

// Streams all seven fields on one line for failure messages; the bools print as 0 or 1, the
// stream's default.
std::string Describe(const FarsightSettingsRecord& s)
{
    std::ostringstream text;
    text << "dynamic=" << s.dynamicCrosshair << " spread=" << s.fixedCrosshairSpread << " alt=" << s.altCameraYAxis
         << " sensitivity=" << s.cameraYSensitivity << " mode=" << s.crosshairMode
         << " rotate=" << s.retailCrosshairRotate << " retailAim=" << s.useRetailAutoAim;
    return text.str();
}

using SettingsTest = FarsightTest;

TEST_F(SettingsTest, MissingFileIsCreatedWithTheDefaultTextAndReadBack)
{
    // The fixture is also what the Windows lane compares the shipped module's file with.
    const std::string expected = FileBytes(CORVELLE_SOURCE_DIR "/tests/farsight/fixtures/Farsight.ini");
    // ASSERT rather than EXPECT: if the fixture is not 912 bytes long the test stops here, before
    // the byte comparison below.
    ASSERT_EQ(expected.size(), 912u);

    // Every key of the default file is read over values that differ.
    FarsightSettings = Unusual();
    // No file exists at IniPath() yet, so this one call must both write the default text and read
    // it.
    LoadFarsightSettings();

    // The written file is compared byte for byte with the fixture.
    EXPECT_EQ(FileBytes(IniPath()), expected);
    // Equality with the defaults shows that each key was read back from the new file, since any
    // field the file did not set would still hold its Unusual() value.
    EXPECT_EQ(FarsightSettings, BuiltInDefaults()) << Describe(FarsightSettings);
}

TEST_F(SettingsTest, AnExistingFileIsNeverWritten)
{
    // The text has one key and no final line end, so any rewrite by the loader, even an added line
    // end, would change the bytes compared below.
    const std::string text = "[Farsight]\ncl_CrosshairMode=2";
    WriteIni(text);
    LoadFarsightSettings();
    EXPECT_EQ(FileBytes(IniPath()), text) << "no line end added, no missing keys completed";
    // The file is kept exactly as it is, yet its one key is still applied.
    EXPECT_EQ(FarsightSettings.crosshairMode, 2);
}

TEST(SettingsPath, BesideTheModuleFile)
{
    // A module file name and the settings path expected beside it.
    struct Case {
        std::string moduleFile;
        std::string expected;
    };
    // Three characters of drive and root plus 240 letters give a 243-character directory. With the
    // separator and a 44-character file name the full name has 288 characters and is cut, while
    // the 244 characters up to and including the last separator fit within 259.
    const std::string longDirectory = "C:\\" + std::string(240, 'd');
    // The directory is everything before the last separator, slash or backslash, and Farsight.ini
    // is always joined to it with a backslash, so a path using forward slashes ends with a mixed
    // one; a name with no separator is kept whole as the directory.
    const Case cases[] = {
        {"C:\\Games\\Corvelle\\scripts\\Farsight.asi", "C:\\Games\\Corvelle\\scripts\\Farsight.ini"},
        {"D:\\Corvelle/plugins/Farsight.asi", "D:\\Corvelle/plugins\\Farsight.ini"},
        {"/opt/corvelle/Farsight.asi", "/opt/corvelle\\Farsight.ini"},
        {"C:\\Farsight.asi", "C:\\Farsight.ini"},
        // No separator at all: the whole name stays, as the module's file
        // name always carries a directory on Windows.
        {"Farsight.asi", "Farsight.asi\\Farsight.ini"},
        // A name longer than 259 characters arrives cut; the directory
        // before the cut is kept.
        {longDirectory + "\\" + std::string(40, 'f') + ".asi", longDirectory + "\\Farsight.ini"},
    };
    // A plain TEST has no fixture, so the recorded module file name is reset here and again after
    // the loop, which keeps it from reaching other tests.
    standin::Reset();
    for (const Case& c : cases) {
        // FarsightSettingsPath() takes its directory from the file name recorded here for
        // OwnModule().
        standin::SetModuleFileName(OwnModule(), c.moduleFile);
        EXPECT_EQ(FarsightSettingsPath(), c.expected) << c.moduleFile;
    }
    standin::Reset();
}

// ParseBool(text, fallback) returns true or false for a recognised word and the fallback for
// anything else.
TEST(ParseBoolWords, RecognisedWordsAndFallback)
{
    struct Case {
        const char* value;
        int result;   // 1 true, 0 false, -1 the fallback
    };
    // Surrounding whitespace of any kind, tab, CR, LF, VT and FF included, is trimmed and letter
    // case is ignored, but only whole words count: "01", "y", "2", inner spaces, a trailing
    // comment, a stray byte or an empty text all take the fallback.
    const Case cases[] = {
        {"1", 1}, {"true", 1}, {"TRUE", 1}, {" Yes ", 1}, {"on", 1}, {"\tOn\r\n", 1},
        {"0", 0}, {"false", 0}, {"No", 0}, {"OFF", 0}, {" 0\v\f", 0},
        {"", -1}, {"   ", -1}, {"maybe", -1}, {"2", -1}, {"01", -1}, {"y", -1},
        {"yes please", -1}, {"1 ; comment", -1}, {"o n", -1}, {"\xff", -1},
    };
    for (const Case& c : cases) {
        // Each value runs under both fallbacks, which shows that a recognised word ignores the
        // fallback and an unrecognised one returns exactly it.
        for (bool fallback : {false, true}) {
            // For example "maybe" (-1) must give false, then true, while "No" (0) must give false
            // both times.
            const bool expected = c.result < 0 ? fallback : c.result == 1;
            EXPECT_EQ(ParseBool(c.value, fallback), expected)
                << "value \"" << c.value << "\" fallback " << fallback;
        }
    }
}

// One HowLinesCount case: a label for the failure message, the file's text, and the edit that
// turns the defaults into the expected result.
struct LineCase {
    const char* name;
    std::string text;
    std::function<void(FarsightSettingsRecord&)> change;   // applied to the built-in defaults
};

// Each case is loaded over fresh defaults and compared field by field. The older crosshair keys
// count only in files without a cl_CrosshairMode line, which outranks them wherever it stands,
// even with a word as its value. Among themselves they apply in file order: replacement 1 then no
// crosshair 1 gives 2, the reverse gives 1, replacement 0 gives 0, an unrecognised replacement
// value gives 1, and a false no-crosshair value leaves the mode alone.
TEST_F(SettingsTest, HowLinesCount)
{
    using R = FarsightSettingsRecord;
    // A header is trimmed and matched without regard to case. One with text after it neither opens
    // the section nor closes it once open, "[]" is skipped, keys above any header or under another
    // name are ignored, and each later matching header reopens the section. Lines without '=' or
    // with an empty key are skipped, ';' and '#' mark a comment only as the first non-blank
    // character, key and value are trimmed, the first '=' splits, and CR LF or a missing final
    // line end still read.
    const LineCase cases[] = {
        {"header with blanks and capitals", "[ FARSIGHT ]\ncl_CrosshairMode=2\n", [](R& s) { s.crosshairMode = 2; }},
        {"header with a note does not open the section", "[Farsight] ; note\ncl_CrosshairMode=2\n", [](R&) {}},
        {"header with a note is skipped inside the section",
         "[Farsight]\ncl_CrosshairMode=0\n[Farsight] ; note\ncl_CrosshairMode=2\n", [](R& s) { s.crosshairMode = 2; }},
        {"too short for a header", "[Farsight]\n[]\ncl_CrosshairMode=2\n", [](R& s) { s.crosshairMode = 2; }},
        {"keys above any header", "cl_CrosshairMode=2\ncl_AltCameraYAxis=1\n[Farsight]\n", [](R&) {}},
        {"keys in another section", "[Farsight]\n[Other]\ncl_CrosshairMode=2\n", [](R&) {}},
        {"several sections all count",
         "[Farsight]\ncl_CrosshairMode=0\n[Other]\ncl_CrosshairMode=2\n[farsight]\ncl_AltCameraYAxis=yes\n",
         [](R& s) { s.crosshairMode = 0; s.altCameraYAxis = true; }},
        {"mode above 2", "[Farsight]\nCL_CROSSHAIRMODE = 7\n", [](R& s) { s.crosshairMode = 2; }},
        {"mode negative", "[Farsight]\ncl_CrosshairMode=-1\n", [](R& s) { s.crosshairMode = 0; }},
        {"mode with a fraction", "[Farsight]\ncl_CrosshairMode=1.9\n", [](R& s) { s.crosshairMode = 1; }},
        {"mode as a word", "[Farsight]\ncl_CrosshairMode=off\n", [](R& s) { s.crosshairMode = 0; }},
        {"mode beyond 32 bits", "[Farsight]\ncl_CrosshairMode=99999999999\n", [](R& s) { s.crosshairMode = 2; }},
        {"mode far below", "[Farsight]\ncl_CrosshairMode=-99999999999\n", [](R& s) { s.crosshairMode = 0; }},
        {"mode followed by a comment", "[Farsight]\ncl_CrosshairMode=0 ; retail\n", [](R& s) { s.crosshairMode = 0; }},
        {"bool followed by a comment", "[Farsight]\ncl_AltCameraYAxis=1 ; on\n", [](R&) {}},
        {"older key before the mode", "[Farsight]\ncl_nocrosshair=yes\ncl_CrosshairMode=1\n", [](R&) {}},
        {"older key after the mode", "[Farsight]\ncl_CrosshairMode=1\ncl_nocrosshair=yes\n", [](R&) {}},
        {"older key after a word mode",
         "[Farsight]\ncl_CrosshairMode=nothing\ncl_enablecrosshairreplacement=1\n", [](R& s) { s.crosshairMode = 0; }},
        {"no crosshair then replacement",
         "[Farsight]\ncl_nocrosshair=1\ncl_enablecrosshairreplacement=1\n", [](R& s) { s.crosshairMode = 1; }},
        {"replacement then no crosshair",
         "[Farsight]\ncl_enablecrosshairreplacement=1\ncl_nocrosshair=1\n", [](R& s) { s.crosshairMode = 2; }},
        {"replacement off", "[Farsight]\ncl_enablecrosshairreplacement=0\n", [](R& s) { s.crosshairMode = 0; }},
        {"replacement unrecognised", "[Farsight]\ncl_enablecrosshairreplacement=0\ncl_enablecrosshairreplacement=maybe\n",
         [](R& s) { s.crosshairMode = 1; }},
        {"no crosshair false changes nothing",
         "[Farsight]\ncl_enablecrosshairreplacement=0\ncl_nocrosshair=no\n", [](R& s) { s.crosshairMode = 0; }},
        {"unrecognised bool takes the fallback over an earlier value",
         "[Farsight]\ncl_DynamicCrosshair=0\ncl_DynamicCrosshair=maybe\n", [](R&) {}},
        {"empty bool takes the fallback", "[Farsight]\ncl_AltCameraYAxis=1\ncl_AltCameraYAxis=\n", [](R&) {}},
        {"unrecognised rotation takes its fallback, true",
         "[Farsight]\ncl_RetailCrosshairRotate=0\ncl_RetailCrosshairRotate=maybe\n", [](R&) {}},
        {"sensitivity 0", "[Farsight]\ncl_CameraYSensitivity=0\n", [](R& s) { s.cameraYSensitivity = 0.01f; }},
        {"sensitivity 50", "[Farsight]\ncl_CameraYSensitivity=50\n", [](R& s) { s.cameraYSensitivity = 10.0f; }},
        {"sensitivity as a word", "[Farsight]\ncl_CameraYSensitivity=fast\n", [](R& s) { s.cameraYSensitivity = 0.01f; }},
        {"sensitivity just under the floor", "[Farsight]\ncl_CameraYSensitivity=0.0099999\n",
         [](R& s) { s.cameraYSensitivity = 0.01f; }},
        {"sensitivity inside", "[Farsight]\ncl_CameraYSensitivity=  2.5x\n", [](R& s) { s.cameraYSensitivity = 2.5f; }},
        {"spread negative", "[Farsight]\ncl_FixedCrosshairSpread=-3\n", [](R& s) { s.fixedCrosshairSpread = 0.0f; }},
        {"spread large", "[Farsight]\ncl_FixedCrosshairSpread=250.5\n", [](R& s) { s.fixedCrosshairSpread = 250.5f; }},
        {"last occurrence wins", "[Farsight]\ncl_CameraYSensitivity=2\ncl_CameraYSensitivity=3\n",
         [](R& s) { s.cameraYSensitivity = 3.0f; }},
        {"two names of the retail aim, later wins (1)", "[Farsight]\ncl_retailautoaim=1\ncl_UseRetailAutoAim=0\n", [](R&) {}},
        {"two names of the retail aim, later wins (2)", "[Farsight]\ncl_UseRetailAutoAim=0\ncl_retailautoaim=on\n",
         [](R& s) { s.useRetailAutoAim = true; }},
        {"line without '=' is skipped", "[Farsight]\ncl_CrosshairMode\ncl_CrosshairMode 2\n", [](R&) {}},
        {"comments only at the start", "[Farsight]\n; cl_CrosshairMode=2\n  # cl_CrosshairMode=0\n", [](R&) {}},
        {"key and value trimmed", "[Farsight]\n \t cl_RetailCrosshairRotate \t=\t off \r\n", [](R& s) { s.retailCrosshairRotate = false; }},
        {"empty key is no key", "[Farsight]\n=2\n", [](R&) {}},
        {"first '=' splits", "[Farsight]\ncl_CrosshairMode==2\ncl_DynamicCrosshair=0=1\n", [](R& s) {
             // The DynamicCrosshair value here is "0=1", which ParseBool does not recognise, so
             // that field keeps its default true.
             s.crosshairMode = 0;   // "=2" starts with no number
         }},
        {"CR LF line ends and no last line end", "[Farsight]\r\ncl_CrosshairMode=0\r\ncl_UseRetailAutoAim=1",
         [](R& s) { s.crosshairMode = 0; s.useRetailAutoAim = true; }},
    };
    // The mode takes the leading whole number, or 0 when there is none, clamped to 0..2, so 1.9
    // gives 1 and a trailing "; retail" is ignored. Sensitivity takes the leading number clamped
    // to 0.01..10, and spread has only a floor of 0. A bool value that ParseBool rejects, a
    // trailing comment included, gives the built-in default rather than an earlier value. The last
    // occurrence of a key wins, also across the two retail-aim names.
    for (const LineCase& c : cases) {
        WriteIni(c.text);
        // Reset before every load, so a value left by the previous case cannot pass as this case's
        // result.
        FarsightSettings = BuiltInDefaults();
        LoadFarsightSettings();
        // A case with an empty change expects every field to stay at its default.
        FarsightSettingsRecord expected = BuiltInDefaults();
        c.change(expected);
        EXPECT_EQ(FarsightSettings, expected) << c.name << "\n  got      " << Describe(FarsightSettings)
                                              << "\n  expected " << Describe(expected);
    }
}

// Values that are no ordinary number still end inside their ranges.
TEST_F(SettingsTest, NumbersAtTheEdges)
{
    // Spread is checked by its bit pattern, so +0 and -0 count as different and FLT_MAX must be
    // matched exactly.
    struct Case {
        const char* value;
        std::uint32_t spreadBits;
        float sensitivity;
    };
    // Values too large for a float (1e39, 1e999) and infinity give FLT_MAX for spread and 10 for
    // sensitivity. NaN of either sign, -0, -1e999, the tiny 1e-50 and an empty value give +0 for
    // spread and the 0.01 floor for sensitivity.
    const Case cases[] = {
        {"1e999", Bits(FLT_MAX), 10.0f},
        {"-1e999", Bits(0.0f), 0.01f},
        {"1e39", Bits(FLT_MAX), 10.0f},
        {"inf", Bits(FLT_MAX), 10.0f},
        {"nan", Bits(0.0f), 0.01f},
        {"-nan", Bits(0.0f), 0.01f},
        {"-0", Bits(0.0f), 0.01f},
        {"1e-50", Bits(0.0f), 0.01f},
        {"", Bits(0.0f), 0.01f},
    };
    for (const Case& c : cases) {
        // Each value goes under both keys in one file, so a single load checks both ranges.
        WriteIni(std::string("[Farsight]\ncl_FixedCrosshairSpread=") + c.value + "\ncl_CameraYSensitivity=" + c.value + "\n");
        FarsightSettings = BuiltInDefaults();
        LoadFarsightSettings();
        EXPECT_EQ(Bits(FarsightSettings.fixedCrosshairSpread), c.spreadBits) << c.value;
        EXPECT_EQ(Bits(FarsightSettings.cameraYSensitivity), Bits(c.sensitivity)) << c.value;
    }
}

TEST_F(SettingsTest, UnreadableFilesLeaveTheBuiltInDefaults)
{
    // A directory where the file should be: not replaced, nothing read.
    std::filesystem::create_directory(IniPath());
    // A directory at the settings path must be neither replaced nor read.
    LoadFarsightSettings();
    EXPECT_TRUE(std::filesystem::is_directory(IniPath()));
    EXPECT_EQ(FarsightSettings, BuiltInDefaults());

    // A folder that cannot hold the default file (its "folder" is a file).
    const std::string blocker = dir.Write("blocker", "not a folder");
    standin::SetModuleFileName(OwnModule(), blocker + "/Farsight.asi");
    LoadFarsightSettings();
    // The blocking file's content must be unchanged.
    EXPECT_EQ(FileBytes(blocker), "not a folder");
    EXPECT_EQ(FarsightSettings, BuiltInDefaults());
}

TEST_F(SettingsTest, HugeLinesAndBinaryBytesAreRead)
{
    std::string text = "[Farsight]\ncl_CameraYSensitivity=";
    // 4 << 20 is 4,194,304 digits, far above the cap, so sensitivity must end at 10.
    text.append(4 << 20, '7');   // a 4 MB number: far above 10
    text += "\n";
    // The length 11 is passed because the bytes include a NUL, where the literal alone would stop.
    // The line has an '=', but its key matches none, so it changes nothing.
    text += std::string("\0\xff\xfe\x1b[0m\x80=\x01\n", 11);
    text += "cl_CrosshairMode=";
    // A mebibyte of spaces before the digit is trimmed, which leaves mode 0.
    text += std::string(1 << 20, ' ');
    text += "0\n";
    // The 24 bytes are the 17 of the key, '=', '1', the NUL, "yes" and the line end. The value
    // "1\0yes" is no recognised word, so altCameraYAxis keeps its default false and the expected
    // record leaves it alone.
    text += std::string("cl_AltCameraYAxis=1\0yes\n", 24);   // a NUL inside the value
    // A 3 MiB line of '[' never ends in ']', so it is no header and does not close the section:
    // the key after it is still read.
    text += std::string(3 << 20, '[');
    text += "\ncl_UseRetailAutoAim=1";   // the last line has no line end
    WriteIni(text);

    LoadFarsightSettings();
    FarsightSettingsRecord expected = BuiltInDefaults();
    expected.cameraYSensitivity = 10.0f;
    expected.crosshairMode = 0;
    expected.useRetailAutoAim = true;
    EXPECT_EQ(FarsightSettings, expected) << Describe(FarsightSettings);
}

// Random and mutated files: whatever they hold, every value ends in range
// and the player's file is left as it was.
TEST_F(SettingsTest, FuzzedFilesKeepEveryValueInRange)
{
    // Real keys, an upper-case spelling, the older keys and one unknown key, so that lines which
    // are read and lines which are ignored mix.
    const std::vector<std::string> keys = {
        "cl_DynamicCrosshair", "cl_FixedCrosshairSpread", "cl_AltCameraYAxis", "cl_CameraYSensitivity",
        "cl_CrosshairMode", "cl_RetailCrosshairRotate", "cl_enablecrosshairreplacement", "cl_nocrosshair",
        "cl_UseRetailAutoAim", "cl_retailautoaim", "CL_CROSSHAIRMODE", "cl_unknown"};
    // Values at each edge the loader clamps: overflow, NaN, signed zero, hex text, words, blanks,
    // stray bytes and extra '='.
    const std::vector<std::string> values = {
        "0", "1", "2", "3", "-1", "1e999", "-1e999", "nan", "-nan", "inf", "-inf", "-0", "0x7fffffff",
        "99999999999", "-2147483649", "1.9", "0.0099", "1e-45", "3.4028236e38", "yes", "on", "maybe", "",
        "  7  ", "\xff\xfe", "1 ; c", "=="};
    const std::vector<std::string> headers = {"[Farsight]", "[ farsight ]", "[Other]", "[Farsight] ; x", "[]", "[="};
    // A fixed seed makes each round's file the same on every run, so a failing round number can be
    // reproduced.
    std::mt19937 random(20240611u);
    auto pick = [&](const std::vector<std::string>& list) { return list[random() % list.size()]; };

    for (int round = 0; round < 400; ++round) {
        std::string text;
        // Each file has 1 to 12 lines.
        const int lines = 1 + static_cast<int>(random() % 12);
        for (int line = 0; line < lines; ++line) {
            // A line is a header one time in six, up to 39 random bytes one time in six, and a key
            // line the other four times.
            switch (random() % 6) {
            case 0: text += pick(headers); break;
            case 1: {
                const int length = static_cast<int>(random() % 40);
                for (int i = 0; i < length; ++i)
                    text.push_back(static_cast<char>(random() & 0xFF));
                break;
            }
            // One key line in eight gets a space instead of '=', which makes a line without '='.
            default: text += pick(keys) + (random() % 8 ? "=" : " ") + pick(values); break;
            }
            // Two lines in three end with LF and one with CR LF.
            text += random() % 3 ? "\n" : "\r\n";
        }
        // Mutations: flipped bytes and a cut end.
        for (int flips = static_cast<int>(random() % 4); flips > 0 && !text.empty(); --flips)
            text[random() % text.size()] ^= static_cast<char>(1u << (random() % 8));
        // One file in four is then cut to a random shorter length, possibly to nothing.
        if (!text.empty() && random() % 4 == 0)
            text.resize(random() % text.size());

        WriteIni(text);
        FarsightSettings = BuiltInDefaults();
        LoadFarsightSettings();
        const FarsightSettingsRecord& s = FarsightSettings;
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_TRUE(s.crosshairMode >= 0 && s.crosshairMode <= 2) << s.crosshairMode;
        // signbit rules out -0 as well as negative values.
        EXPECT_TRUE(std::isfinite(s.fixedCrosshairSpread) && !std::signbit(s.fixedCrosshairSpread))
            << s.fixedCrosshairSpread;
        EXPECT_TRUE(s.cameraYSensitivity >= 0.01f && s.cameraYSensitivity <= 10.0f) << s.cameraYSensitivity;
        // Even a file cut to nothing counts as existing and must not be replaced with the default
        // text.
        EXPECT_EQ(FileBytes(IniPath()), text);
        // The loop stops at the first failing round, so one fault is not reported again for every
        // later round.
        if (HasFailure())
            break;
    }
}

} // namespace
} // namespace farsight_test
