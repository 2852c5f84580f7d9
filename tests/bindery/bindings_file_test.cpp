#include "bindery/bindings.h"
#include "bindery/bindings_file.h"
#include "bindery/key_names.h"
#include "bindery/module_handle.h"
#include "tests/bindery/binding_table_fixture.h"
#include "testbed/win/sync_and_files_control.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using bindery_test::HostByte;
using bindery_test::kDefaults;

// Splits on CR LF only, so a lone CR or LF stays inside a line. A final CR LF adds no empty last
// line, because the loop ends once start reaches the end: "a\r\nb\r\n" and "a\r\nb" both give
// {"a", "b"}, and empty text gives no lines.
std::vector<std::string> SplitCrLf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// The binding line the file holds for `index`, or "" when there is none.
std::string BindingLine(const std::string& text, std::int32_t index)
{
    // The prefix includes '=' so that index 1 does not match a line for 17, since "1=" is not a
    // prefix of "17=". A line with a space before '=' never matches, and only the first matching
    // line is returned.
    const std::string prefix = std::to_string(index) + "=";
    for (const std::string& line : SplitCrLf(text)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return line;
    }
    return "";
}

// Adds the scratch-directory file names and a way to mark the model, so a test can show that a
// call left the model untouched.
class BindingsFileTest : public bindery_test::BindingsFileFixture {
protected:
    std::string IniPath() const { return dir_.File("Bindery.ini"); }
    std::string TempPath() const { return dir_.File("Bindery.ini.tmp"); }
    void WriteIni(const std::string& bytes) const { dir_.Write("Bindery.ini", bytes); }

    // Fills the model with values no file line could have produced from
    // this test's files, so "unchanged" is visible.
    void MarkModel()
    {
        // Each slot gets 1000 plus its index, so every slot's mark differs and lies outside a
        // byte. Flags are set on every third managed slot, so both set and clear flags are there
        // to compare.
        for (std::size_t i = 0; i < kActionSlots; ++i) {
            customCode[i] = 1000 + static_cast<KeyCode>(i);
            hasCustom[i] = (i % 3) == 0 && IsManagedAction(static_cast<std::int32_t>(i));
        }
        // The copies let ExpectModelUnchanged compare whole arrays after the call under test.
        markedCodes_ = customCode;
        markedFlags_ = hasCustom;
    }
    void ExpectModelUnchanged() const
    {
        EXPECT_EQ(customCode, markedCodes_);
        EXPECT_EQ(hasCustom, markedFlags_);
    }

    // These are only meaningful after MarkModel has filled them.
    std::array<KeyCode, kActionSlots> markedCodes_{};
    std::array<bool, kActionSlots> markedFlags_{};
};

// ---- Path -----------------------------------------------------------------------

TEST_F(BindingsFileTest, PathIsTheModuleNameWithIni)
{
    // The text after the last dot of the last path part becomes "ini", and a last part with no dot
    // gets ".ini" added. Both slash kinds count as separators, and dots in directory names are
    // ignored: "/dir/" gives "/dir/.ini", and "/dir/Bindery." gives "/dir/Bindery.ini".
    const struct {
        std::string moduleFile;
        std::string path;
    } cases[] = {
        {"/games/corvelle/Bindery.asi", "/games/corvelle/Bindery.ini"},
        {"C:\\Games\\Corvelle\\Bindery.asi", "C:\\Games\\Corvelle\\Bindery.ini"},
        {"C:\\Games/mixed\\sub/Bindery.asi", "C:\\Games/mixed\\sub/Bindery.ini"},
        {"C:\\Games\\Bindery", "C:\\Games\\Bindery.ini"},
        {"/dir.with.dots/Bindery", "/dir.with.dots/Bindery.ini"},
        {"/dir/a.b.asi", "/dir/a.b.ini"},
        {"/dir/.asi", "/dir/.ini"},
        {"/dir/Bindery.", "/dir/Bindery.ini"},
        {"/dir/", "/dir/.ini"},
        {"Bindery.asi", "Bindery.ini"},
        {"Bindery", "Bindery.ini"},
        {"/" + std::string(250, 'd') + "/B.asi", "/" + std::string(250, 'd') + "/B.ini"},  // 258 characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moduleFile);
        standin::SetModuleFileName(module_, c.moduleFile);
        // Drops the cached path, so each case is worked out from the name just set.
        ResetBindingsPath();
        EXPECT_EQ(BindingsPath(), c.path);
    }
}

TEST_F(BindingsFileTest, PathIsComputedOnceAndReused)
{
    const std::string first = BindingsPath();
    EXPECT_EQ(first, IniPath());
    // The cached path survives a change of the module's name until ResetBindingsPath is called.
    standin::SetModuleFileName(module_, "/elsewhere/Other.asi");
    EXPECT_EQ(BindingsPath(), first);
    ResetBindingsPath();
    EXPECT_EQ(BindingsPath(), "/elsewhere/Other.ini");
}

TEST_F(BindingsFileTest, PathFallsBackToTheGameExecutable)
{
    // With binderyModule cleared, the name comes from the game image instead.
    binderyModule = nullptr;
    standin::SetModuleFileName(standin_game::Image(), "C:\\Games\\Corvelle\\Corvelle.exe");
    ResetBindingsPath();
    EXPECT_EQ(BindingsPath(), "C:\\Games\\Corvelle\\Corvelle.ini");
}

TEST_F(BindingsFileTest, NoPathWhenTheModuleNameIsUnavailableOrCutShort)
{
    // A name the 260-character buffer cannot hold whole would name some
    // other file; an unknown module has no name at all. Either way nothing
    // is read or written.
    const std::string tooLong = dir_.Path() + "/" + std::string(300 - dir_.Path().size(), 'n') + ".asi";
    // The name is the directory, a slash, enough 'n's to reach 300 characters, and ".asi": 305
    // characters, past the 260 the buffer holds.
    standin::SetModuleFileName(module_, tooLong);
    ResetBindingsPath();
    EXPECT_EQ(BindingsPath(), "");
    // With no path, loading must not touch the marked model and saving must report failure.
    MarkModel();
    LoadBindings();
    EXPECT_FALSE(SaveBindings());
    ExpectModelUnchanged();

    binderyModule = reinterpret_cast<HMODULE>(0x1E000000);  // nothing registered there
    ResetBindingsPath();
    EXPECT_EQ(BindingsPath(), "");
    EXPECT_FALSE(SaveBindings());
    ExpectModelUnchanged();
    // Neither case may create any file in the scratch directory, not even a temporary one.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.Path()));
}

// ---- Writing ----------------------------------------------------------------------

TEST_F(BindingsFileTest, SaveWritesTheExpectedFileByteForByte)
{
    // The shipped defaults give a known table, so the output must equal the checked-in fixture.
    bindery_test::SetHostDefaults();
    ASSERT_TRUE(SaveBindings());
    const std::string expected = FileBytes(CORVELLE_SOURCE_DIR "/tests/bindery/fixtures/Bindery.ini");
    // An empty expected string would mean the fixture was not read, and an empty written file
    // would then pass.
    ASSERT_FALSE(expected.empty());
    const std::string written = FileBytes(IniPath());
    EXPECT_EQ(written, expected);

    const std::vector<std::string> lines = SplitCrLf(written);
    // The CR LF pair count must match the separate '\n' and '\r' counts, so a bare CR or LF
    // anywhere fails even where the pair count alone would not show it.
    EXPECT_EQ(lines.size(), 186u);
    // Every line ends in CR LF, and nothing else in the file is a CR or LF.
    std::size_t crlf = 0;
    for (std::size_t at = written.find("\r\n"); at != std::string::npos; at = written.find("\r\n", at + 2))
        ++crlf;
    EXPECT_EQ(crlf, 186u);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 186);
    EXPECT_EQ(std::count(written.begin(), written.end(), '\r'), 186);
    // This shows that the last line is ended too, which SplitCrLf cannot show, since it gives the
    // same lines either way.
    EXPECT_EQ(written.substr(written.size() - 2), "\r\n");
}

TEST_F(BindingsFileTest, SaveRecordsWhatItWroteAndTouchesOnlyByteZeroOfManagedEntries)
{
    bindery_test::SetHostDefaults();
    WriteHostBinding(21, 200);     // captured Up arrow
    WriteHostBinding(9, 222);      // captured left mouse button
    WriteHostBinding(17, 0x11);
    // Marking before the save lets the loop below tell which slots the save wrote.
    MarkModel();
    const auto before = bindery_test::SnapshotTableArea();
    ASSERT_TRUE(SaveBindings());
    EXPECT_EQ(bindery_test::SnapshotTableArea(), before) << "saving only reads the table";

    const std::string text = FileBytes(IniPath());
    // Byte 200 read as signed is -56, which is written as a number, while 222 reads as -34 and is
    // written as a name.
    EXPECT_EQ(BindingLine(text, 21), "21=-56 ; PEEK_LEFT");
    EXPECT_EQ(BindingLine(text, 9), "9=MOUSE_LEFT ; PUNCH_ATTACK");
    EXPECT_EQ(BindingLine(text, 17), "17=W ; MOVE_FORWARD");
    EXPECT_EQ(BindingLine(text, 12), "12=NONE ; GRAPPLE");
    EXPECT_EQ(BindingLine(text, 39), "39=KEY_1 ; INVENTORY_SLOT_1");

    // Saving copies each managed action's host byte, read as signed, into the model and sets its
    // flag. Unmanaged slots keep their marks.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(kActionSlots); ++i) {
        SCOPED_TRACE(i);
        if (IsManagedAction(i)) {
            EXPECT_TRUE(hasCustom[static_cast<std::size_t>(i)]);
            EXPECT_EQ(customCode[static_cast<std::size_t>(i)], static_cast<std::int8_t>(HostByte(i)));
        } else {
            EXPECT_EQ(hasCustom[static_cast<std::size_t>(i)], markedFlags_[static_cast<std::size_t>(i)]);
            EXPECT_EQ(customCode[static_cast<std::size_t>(i)], markedCodes_[static_cast<std::size_t>(i)]);
        }
    }
    EXPECT_EQ(customCode[21], -56);
    EXPECT_EQ(customCode[9], -34);
}

TEST_F(BindingsFileTest, EverySavedByteReadsBackToTheSameByte)
{
    // Each of the 256 byte values through every step: the token, the file
    // line, and a fresh load of the file.
    for (int byte = 0; byte < 256; ++byte) {
        // Bytes 128 to 255 become codes -128 to -1, and the parsed code must map back to the same
        // byte.
        const KeyCode stored = static_cast<std::int8_t>(byte);
        KeyCode parsed = 12345;
        ASSERT_TRUE(ParseKeyName(IniKeyName(stored), parsed)) << byte;
        EXPECT_EQ(static_cast<std::uint8_t>(parsed), byte) << IniKeyName(stored);
    }
    // Each round fills the managed entries with consecutive bytes starting at round*33. Rounds 0
    // to 7 run, because 7*33 = 231 is below 256, and round 7 wraps from 255 to 0, so every byte
    // value reaches some entry.
    for (int round = 0; round * 33 < 256; ++round) {
        for (std::size_t k = 0; k < managedActions.size(); ++k)
            HostByte(managedActions[k]) = static_cast<std::uint8_t>((round * 33 + k) % 256);
        ASSERT_TRUE(SaveBindings());
        const auto written = bindery_test::SnapshotTableArea();
        const std::string text = FileBytes(IniPath());

        ResetBindingsModel();
        // The model is cleared and the table filled with 0x5A, so each code must come from the
        // load and not from leftover state.
        bindery_test::FillManagedEntries(0x5A);
        LoadBindings();
        for (const std::int32_t action : managedActions) {
            SCOPED_TRACE(BindingLine(text, action));
            const auto slot = static_cast<std::size_t>(action);
            ASSERT_TRUE(hasCustom[slot]);
            EXPECT_EQ(customCode[slot], static_cast<std::int8_t>(written[bindery_test::TableOffset(action)]));
        }
        // Applying must restore the table exactly as it was when saved, the bytes around the
        // entries included.
        ApplyCustomBindings();
        EXPECT_EQ(bindery_test::SnapshotTableArea(), written);
    }
}

TEST_F(BindingsFileTest, SeedingThenSavingCreatesTheFileFromTheHostTable)
{
    ASSERT_FALSE(std::filesystem::exists(IniPath()));
    bindery_test::SetHostDefaults();
    HostByte(17) = 17;   // W
    HostByte(29) = 0xE2; // -30: no name, saved as a number
    customCode[18] = 19; // saved before (R), kept by seeding...
    hasCustom[18] = true;

    LoadBindings();      // missing file: nothing
    SeedBindings();
    EXPECT_EQ(customCode[17], 17);
    EXPECT_EQ(customCode[18], 19);
    EXPECT_EQ(customCode[29], -30);
    ApplyCustomBindings();  // ...and applied over the host's S
    EXPECT_EQ(HostByte(18), 19);
    ASSERT_TRUE(SaveBindings());

    const std::string text = FileBytes(IniPath());
    EXPECT_EQ(BindingLine(text, 17), "17=W ; MOVE_FORWARD");
    EXPECT_EQ(BindingLine(text, 18), "18=R ; MOVE_BACKWARDS");
    EXPECT_EQ(BindingLine(text, 29), "29=-30 ; RUN");
    // After seeding, every managed action is flagged and no unmanaged one is.
    for (std::size_t i = 0; i < kActionSlots; ++i)
        EXPECT_EQ(hasCustom[i], IsManagedAction(static_cast<std::int32_t>(i))) << i;
}

TEST_F(BindingsFileTest, SaveWritesATemporaryFileThroughAndPutsItInPlaceInOneStep)
{
    // The temporary name is the ini path with ".tmp" added.
    EXPECT_EQ(BindingsTempPath(IniPath()), TempPath());
    // An existing file with other text shows that the save replaces it whole.
    WriteIni("17=F\r\n");
    bindery_test::SetHostDefaults();
    ASSERT_TRUE(SaveBindings());

    EXPECT_EQ(FileBytes(IniPath()), FileBytes(CORVELLE_SOURCE_DIR "/tests/bindery/fixtures/Bindery.ini"));
    EXPECT_FALSE(std::filesystem::exists(TempPath()));
    EXPECT_EQ(standin::CommitCalls(), 1) << "the text is on the disk before the file takes its place";
    const auto moves = standin::MoveFileCalls();
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].from, TempPath());
    EXPECT_EQ(moves[0].to, IniPath());
    // MOVEFILE_REPLACE_EXISTING lets the move replace the old ini, and MOVEFILE_WRITE_THROUGH
    // makes the move return only once it is on the disk.
    EXPECT_EQ(moves[0].flags, static_cast<DWORD>(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
    // The temporary file goes away by being moved, not by being deleted.
    EXPECT_TRUE(standin::DeleteFileCalls().empty());
}

TEST_F(BindingsFileTest, StaleTemporaryFileFromACrashIsWrittenOver)
{
    dir_.Write("Bindery.ini.tmp", std::string(20000, 'J'));   // longer than the new text
    WriteIni("17=F\r\n");
    bindery_test::SetHostDefaults();
    ASSERT_TRUE(SaveBindings());
    // The result must equal the fixture exactly, so no tail of the 20000-byte leftover may survive
    // past the new text.
    EXPECT_EQ(FileBytes(IniPath()), FileBytes(CORVELLE_SOURCE_DIR "/tests/bindery/fixtures/Bindery.ini"));
    EXPECT_FALSE(std::filesystem::exists(TempPath()));
}

// Every way a save can fail on the way: the old file keeps its bytes, no
// temporary file is left, and the model stays as it was. Where there was
// no file, there still is none, so the next start creates it.
TEST_F(BindingsFileTest, FailedSaveKeepsTheOldFileByteForByte)
{
    // An irregular hand-written file, so any rewrite of it shows in the byte comparison.
    const std::string old = "# mine\r\n17=F\r\n29 = MOUSE_X1 ; run\r\n";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    // The process may write only so many bytes into any one file: the
    // write stops part-way into the text, as on a full disk.
    rlimit previous{};
    // The current limits are kept so the part-way case can lower them and restore them.
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    const Case cases[] = {
        {"the flush to the disk fails", [] { standin::FailNextCommit(); }, nullptr},
        {"the replace is refused", [] { standin::FailNextMoveFile(ERROR_ACCESS_DENIED); },
         nullptr},
        {"a directory stands where the temporary file goes",
         [this] { std::filesystem::create_directory(TempPath()); },
         [this] { std::filesystem::remove(TempPath()); }},
        {"the write stops part-way",
         [previous] {
             // Going past RLIMIT_FSIZE raises SIGXFSZ, which would end the test process. Once the
             // signal is ignored, the write fails with an error instead.
             std::signal(SIGXFSZ, SIG_IGN);
             rlimit small = previous;
             // Only the soft limit is lowered and the hard limit stays, so the undo can raise it
             // back.
             small.rlim_cur = 1000;
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         [previous] {
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
             std::signal(SIGXFSZ, SIG_DFL);
         }},
    };
    // Each of the four faults runs both over an existing file and with none, eight runs in all.
    for (const bool oldFileThere : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (oldFileThere ? ", over a file" : ", no file yet"));
            std::filesystem::remove(IniPath());
            if (oldFileThere)
                WriteIni(old);
            standin::Reset();
            standin::SetModuleFileName(module_, dir_.File("Bindery.asi"));
            bindery_test::SetHostDefaults();
            HostByte(17) = 30;   // a rebind the save would have written
            MarkModel();
            c.arrange();
            const bool saved = SaveBindings();
            // Undo runs before the checks: the temporary-file check would fail while the blocking
            // directory is still there, and FileBytes reads with the normal size limit back.
            if (c.undo)
                c.undo();
            EXPECT_FALSE(saved);
            ExpectModelUnchanged();
            if (oldFileThere) {
                EXPECT_EQ(FileBytes(IniPath()), old);
            } else {
                EXPECT_FALSE(std::filesystem::exists(IniPath()));
            }
            EXPECT_FALSE(std::filesystem::exists(TempPath()));
        }
    }
    // And the next save, with nothing in the way, writes the whole file.
    ASSERT_TRUE(SaveBindings());
    EXPECT_EQ(BindingLine(FileBytes(IniPath()), 17), "17=A ; MOVE_FORWARD");
}

TEST_F(BindingsFileTest, DirectoryInPlaceOfTheFile)
{
    // A directory at the ini path: loading finds no bindings and saving cannot replace it.
    std::filesystem::create_directory(IniPath());
    bindery_test::SetHostDefaults();
    MarkModel();
    LoadBindings();
    ExpectModelUnchanged();
    EXPECT_FALSE(SaveBindings());
    ExpectModelUnchanged();
    EXPECT_TRUE(std::filesystem::is_directory(IniPath()));
    EXPECT_FALSE(std::filesystem::exists(TempPath()));
}

TEST_F(BindingsFileTest, UnwritableFileLeavesFileAndModelAsTheyWere)
{
    // Windows will not replace a read-only file, whoever asks; the stand-in
    // refuses it to root as well.
    WriteIni("17=F\r\n");
    // 0444 makes the file read-only for everyone.
    ASSERT_EQ(::chmod(IniPath().c_str(), 0444), 0);
    bindery_test::SetHostDefaults();
    MarkModel();
    EXPECT_FALSE(SaveBindings());
    ExpectModelUnchanged();
    EXPECT_EQ(FileBytes(IniPath()), "17=F\r\n");
    EXPECT_FALSE(std::filesystem::exists(TempPath()));
}

// ---- Reading ------------------------------------------------------------------------

TEST_F(BindingsFileTest, LoadRules)
{
    using Loaded = std::map<std::int32_t, KeyCode>;
    // 10 << 20 is 10 * 1048576 bytes. The long-line cases use it to show that a huge line neither
    // breaks its own binding nor swallows the next line.
    const std::string tenMegabytes(10u << 20, ' ');
    // The index is read as decimal up to the first non-digit, so "17abc" gives 17 and "0x11" gives
    // 0. 4294967313, which is 2^32 + 17, is refused rather than wrapped to 17. A second '=' as in
    // "W=X" refuses the line, and a failing later line keeps the earlier value.
    const struct {
        const char* name;
        std::string file;
        Loaded loaded;
    } cases[] = {
        {"single line", "17=F", {{17, 33}}},
        {"spaces and comment", "17 = w ; whatever\r\n", {{17, 17}}},
        {"lower case", "17=w\r\n", {{17, 17}}},
        {"number", "17=17\n", {{17, 17}}},
        {"hex number", "17=0x11\n", {{17, 17}}},
        {"negative number", "17=-56\n", {{17, -56}}},
        {"number out of byte range kept whole", "17=1000\n", {{17, 1000}}},
        {"empty value", "17=\n", {}},
        {"unknown name", "17=BOGUS\n", {}},
        {"unmanaged index", "6=W\n", {}},
        {"index 59 unmanaged", "59=W\n", {}},
        {"index 60", "60=W\n", {}},
        {"negative index", "-1=W\n", {}},
        {"index of 4 billion", "4294967313=W\n", {}},
        {"index of 2^32", "4294967296=W\n", {}},
        {"index 2^31 overflows", "2147483648=W\n", {}},
        {"non-numeric index", "abc=W\n", {}},
        {"index followed by text", "17abc=W\n", {{17, 17}}},
        {"signed index", "+17=W\n", {{17, 17}}},
        {"sign then space", "- 17=W\n", {}},
        {"hex index reads as 0", "0x11=W\n", {{0, 17}}},
        {"later line wins", "17=W\n17=S\n", {{17, 31}}},
        {"later failing line does not undo", "17=W\n17=BOGUS\n", {{17, 17}}},
        {"comment lines", ";17=W\n#17=W\n  # 17=W\n", {}},
        {"section header and empty lines", "[Bindings]\n\n\r\n\t\n18=S\n", {{18, 31}}},
        {"no line end at the end", "18=S\n17=W", {{18, 31}, {17, 17}}},
        {"CR LF everywhere", "17=W\r\n18=S\r\n", {{17, 17}, {18, 31}}},
        {"a lone CR does not end a line", "17=W\r18=S\n", {}},
        {"tabs and vertical space", "\t17\t=\tW\t\v\r\n", {{17, 17}}},
        {"value 0x", "17=0x\n", {}},
        {"value minus", "17=-\n", {}},
        {"value too large", "17=9999999999999\n", {}},
        {"value just above long", "17=2147483648\n", {}},
        {"second equals", "17=W=X\n", {}},
        {"NUL inside the value", std::string("17=W\0junk\n", 10), {}},
        {"NUL after the index", std::string("17\0=W\n", 6), {{17, 17}}},
        {"NUL after the value", std::string("17=W\0\n18=S\n", 11), {{17, 17}, {18, 31}}},
        {"binary before the index", "\xFF\xFE" "17=W\n18=S\n", {{18, 31}}},
        {"high bytes in the value are dropped", "17=\xC3W\xA0\n", {{17, 17}}},
        {"torch and last action", "48=MOUSE_X1\n53=KEY_0\n", {{48, -28}, {53, 11}}},
        {"aliases", "29=LALT\n28=capslock\n0=Enter\n14=PRESS A KEY\n",
         {{29, 56}, {28, 58}, {0, 28}, {14, -1}}},
        {"a 10 MB line of spaces inside a binding", "17=" + tenMegabytes + "W\n18=S\n", {{17, 17}, {18, 31}}},
        {"a 10 MB comment after a binding", "17=W ;" + tenMegabytes + "x\n18=S", {{17, 17}, {18, 31}}},
        {"a 10 MB line of junk", std::string(10u << 20, 'Z') + "\n18=S\n", {{18, 31}}},
        {"a 10 MB number as index", "1" + std::string(10u << 20, '7') + "=W\n18=S\n", {{18, 31}}},
        {"the file it writes", "", {}},  // filled below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = c.file;
        Loaded loaded = c.loaded;
        // The last case reads the checked-in fixture, so it must yield every default in kDefaults.
        if (std::string(c.name) == "the file it writes") {
            file = FileBytes(CORVELLE_SOURCE_DIR "/tests/bindery/fixtures/Bindery.ini");
            for (const auto& [index, code] : kDefaults)
                loaded[index] = code;
        }
        WriteIni(file);
        ResetBindingsModel();
        // The 777 marks show that a slot the file did not load keeps its code, and not only that
        // its flag is clear.
        for (std::size_t i = 0; i < kActionSlots; ++i)
            customCode[i] = 777;
        LoadBindings();
        for (std::size_t i = 0; i < kActionSlots; ++i) {
            const auto found = loaded.find(static_cast<std::int32_t>(i));
            if (found == loaded.end()) {
                EXPECT_FALSE(hasCustom[i]) << i;
                EXPECT_EQ(customCode[i], 777) << i;
            } else {
                EXPECT_TRUE(hasCustom[i]) << i;
                EXPECT_EQ(customCode[i], found->second) << i;
            }
        }
    }
}

TEST_F(BindingsFileTest, MissingFileLoadsNothing)
{
    MarkModel();
    LoadBindings();
    ExpectModelUnchanged();
    EXPECT_FALSE(std::filesystem::exists(IniPath())) << "loading never creates the file";
}

TEST_F(BindingsFileTest, LoadedBindingsApplyOnlyToTheirActions)
{
    // A file holding only '17=F': index 17 gets F, every other action keeps
    // the host's code.
    WriteIni("17=F\r\n");
    bindery_test::SetHostDefaults();
    const auto before = bindery_test::SnapshotTableArea();
    LoadBindings();
    ApplyCustomBindings();
    auto expected = before;
    // Code 33 is F, as the single-line case of LoadRules shows, and only that one byte of the
    // snapshot may change.
    expected[bindery_test::TableOffset(17)] = 33;
    EXPECT_EQ(bindery_test::SnapshotTableArea(), expected);
    for (std::size_t i = 0; i < kActionSlots; ++i)
        EXPECT_EQ(hasCustom[i], i == 17) << i;
}

} // namespace
