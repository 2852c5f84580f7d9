// Key capture: the key scan, what a captured key binds, and where the new
// binding shows (entry, game table, bindings file).
#include "bindery/key_capture.h"
#include "bindery/bindings.h"
#include "bindery/bindings_file.h"
#include "bindery/key_names.h"
#include "bindery/module_handle.h"
#include "bindery/pages.h"
#include "bindery/worker.h"
#include "tests/bindery/binding_table_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/keyboard_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using bindery_test::HostByte;

// Byte offsets inside Entry::bytes. The name pointer sits at kEntryName, its length 4 bytes after
// it, then the entry kind, and the key code that the capture fills in.
constexpr std::uint32_t kEntryName = 0x4;
constexpr std::uint32_t kEntryKind = 0x74;
constexpr std::uint32_t kEntryCode = 0x80;

// A key-binding entry of the game's menu as Bindery made it, waiting for a
// key ("PRESS A KEY").
struct Entry {
    // A null name stores a null pointer and length 0 rather than pointing at an empty string, so
    // the capture sees an entry with no name at all. The code starts at -1, the waiting value.
    explicit Entry(const char* entryName) : name(entryName ? entryName : "")
    {
        const char* namePointer = entryName ? name.c_str() : nullptr;
        const std::uint32_t length = static_cast<std::uint32_t>(name.size());
        const std::int32_t kind = 19;
        const std::int32_t waiting = -1;
        std::memcpy(bytes.data() + kEntryName, &namePointer, sizeof namePointer);
        std::memcpy(bytes.data() + kEntryName + 4, &length, sizeof length);
        std::memcpy(bytes.data() + kEntryKind, &kind, sizeof kind);
        std::memcpy(bytes.data() + kEntryCode, &waiting, sizeof waiting);
    }
    // memcpy reads the field without accessing the byte array through an int pointer.
    std::int32_t Code() const
    {
        std::int32_t code = 0;
        std::memcpy(&code, bytes.data() + kEntryCode, sizeof code);
        return code;
    }
    std::string name;
    alignas(16) std::array<std::uint8_t, 0x100> bytes{};
};

// The file's binding line for `index` without its line end, or "".
std::string BindingLine(const std::string& text, std::int32_t index)
{
    // Lines are split on CRLF only. A line matches when it starts with the index followed by '=':
    // for 17 the prefix is "17=", so "170=" and "1=" never match.
    const std::string prefix = std::to_string(index) + "=";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, prefix.size(), prefix) == 0)
            return text.substr(start, end - start);
        // Skips the two-byte CRLF. On the last line end equals the size, so start passes the size
        // and the loop ends.
        start = end + 2;
    }
    return "";
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        ResetBindingsModel();
        bindery_test::SetHostDefaults();
        // The critical section is initialised once per process, because SetUp runs again for each
        // loop case below.
        static const bool lockReady = [] {
            InitializeCriticalSection(&bindingsLock);
            return true;
        }();
        (void)lockReady;
        module_ = reinterpret_cast<HMODULE>(0x1F100000);
        standin::SetModuleFileName(module_, dir_.File("Bindery.asi"));
        binderyModule = module_;
        // Clears the cached path so that it is derived again from this test's module file.
        ResetBindingsPath();
        capturePending = false;
        capturedEntry = nullptr;
    }
    void TearDown() override
    {
        capturePending = false;
        capturedEntry = nullptr;
        binderyModule = nullptr;
        ResetBindingsPath();
        ResetBindingsModel();
        standin::Reset();
    }

    // What ActivateSelectedEntry leaves behind for a capture.
    void Wait(Entry& entry)
    {
        // The entry must outlive the capture step, which writes the code through this pointer.
        capturedEntry = entry.bytes.data();
        capturePending = true;
    }
    std::string IniPath() const { return dir_.File("Bindery.ini"); }

    TempDir dir_;
    HMODULE module_ = nullptr;
};

TEST_F(CaptureTest, APressedKeyOrButtonShowsOnTheEntryGoesIntoTheTableAndIsSaved)
{
    // DirectInput scan codes as published (DIK_ values); mouse codes as the
    // bindings file documents them.
    struct Case {
        int virtualKey;
        std::int32_t action;
        KeyCode code;            // on the entry
        const char* shown;
        std::uint8_t hostByte;
        const char* token;       // in the file
        KeyCode saved;           // customCode after saving (the byte read back)
    };
    // code is what the entry shows, hostByte is its low byte in the table, and saved is that byte
    // sign-extended (222 gives 0xDE gives -34). Keys without a row bind 0 and are saved as NONE.
    // Codes without a name are saved as their signed number, so 0xC8 is written as "-56".
    const Case cases[] = {
        {VK_LBUTTON, 9, 222, "MOUSE LEFT", 0xDE, "MOUSE_LEFT", -34},
        {VK_RBUTTON, 25, 224, "MOUSE RIGHT", 0xE0, "MOUSE_RIGHT", -32},
        {VK_XBUTTON1, 29, -28, "MOUSE X1", 0xE4, "MOUSE_X1", -28},
        {VK_XBUTTON2, 29, -29, "MOUSE X2", 0xE3, "MOUSE_X2", -29},
        {VK_UP, 21, 0xC8, "unsupported", 0xC8, "-56", -56},
        {VK_OEM_MINUS, 17, 0, "*No Keybind Set*", 0x00, "NONE", 0},
        {VK_OEM_7, 18, 0, "*No Keybind Set*", 0x00, "NONE", 0},
        {VK_MBUTTON, 12, 0, "*No Keybind Set*", 0x00, "NONE", 0},
        {VK_ESCAPE, 24, 0x01, "ESCAPE", 0x01, "ESCAPE", 1},
        {VK_RETURN, 0, 0x1C, "RETURN", 0x1C, "RETURN", 28},
        {'W', 17, 0x11, "W", 0x11, "W", 17},
        {'1', 39, 0x02, "1", 0x02, "KEY_1", 2},
        // Shift, Control and Alt are capturable, each side as its own key.
        {VK_LSHIFT, 29, 0x2A, "LSHIFT", 0x2A, "LSHIFT", 42},
        {VK_RSHIFT, 29, 0x36, "RSHIFT", 0x36, "RSHIFT", 54},
        {VK_LCONTROL, 46, 0x1D, "LCONTROL", 0x1D, "LCONTROL", 29},
        {VK_RCONTROL, 46, 0x9D, "RCONTROL", 0x9D, "-99", -99},
        {VK_LMENU, 2, 0x38, "LMENU", 0x38, "LMENU", 56},
        {VK_RMENU, 2, 0xB8, "unsupported", 0xB8, "-72", -72},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token + std::string(" from virtual key ") + std::to_string(c.virtualKey));
        // SetUp and TearDown are called by hand around each case, so every key starts from a fresh
        // game, table and file. The fixture's own calls still run once around the whole test.
        SetUp();
        const std::string name = std::to_string(c.action);
        Entry entry(name.c_str());
        Wait(entry);

        standin::PressKey(c.virtualKey);
        // The scan must report exactly the pressed virtual key before CaptureStep translates it.
        const std::optional<std::uint32_t> found = ScanPressedKey();
        ASSERT_EQ(found, std::optional<std::uint32_t>(static_cast<std::uint32_t>(c.virtualKey)));
        CaptureStep(*found);

        // A finished capture clears both the pending flag and the entry pointer.
        EXPECT_FALSE(capturePending);
        EXPECT_EQ(capturedEntry, nullptr);
        EXPECT_EQ(entry.Code(), c.code);
        EXPECT_STREQ(DisplayKeyName(entry.Code()), c.shown);
        EXPECT_EQ(HostByte(c.action), c.hostByte);
        // The saved line has the form index=token ; action name, for example 17=W ; MOVE_FORWARD.
        EXPECT_EQ(BindingLine(FileBytes(IniPath()), c.action),
                  name + "=" + c.token + " ; " + ActionName(c.action));
        EXPECT_EQ(customCode[static_cast<std::size_t>(c.action)], c.saved);
        EXPECT_TRUE(hasCustom[static_cast<std::size_t>(c.action)]);
        TearDown();
    }
}

TEST_F(CaptureTest, GenericModifierCodesKeepTheirOwnRows)
{
    // Met only when the side-specific codes do not report the key.
    EXPECT_EQ(CapturedKeyCode(VK_SHIFT), 42);
    EXPECT_EQ(CapturedKeyCode(VK_CONTROL), 29);
    EXPECT_EQ(CapturedKeyCode(VK_MENU), 0) << "the generic Alt key has no row";
    EXPECT_EQ(CapturedKeyCode(0xA6), 0) << "past the six side-specific keys";
    EXPECT_EQ(CapturedKeyCode(0x9F), 0);
}

TEST_F(CaptureTest, NoEntryWaitingEndsTheCaptureWithoutEffect)
{
    // Pending with no entry: the step must clear the flag and write nothing to the table, the file
    // or hasCustom.
    capturePending = true;
    capturedEntry = nullptr;
    const auto before = bindery_test::SnapshotTableArea();
    CaptureStep(VK_LBUTTON);
    EXPECT_FALSE(capturePending);
    EXPECT_EQ(bindery_test::SnapshotTableArea(), before);
    EXPECT_FALSE(std::filesystem::exists(IniPath()));
    for (bool flag : hasCustom)
        EXPECT_FALSE(flag);
}

TEST_F(CaptureTest, TheEntryNameDecidesWhichActionIsWrittenAndWhetherTheFileIsSaved)
{
    struct Case {
        const char* name;        // null: the entry has no name
        std::int32_t written;    // action whose host byte changes, -1 for none
        bool saved;
    };
    // The name is read as a leading number. Leading blanks, a plus sign and trailing text are
    // accepted. Negative, too large or overflowing values write nothing. 6 and 59 fit the table,
    // so their byte changes, but they are unmanaged and nothing is saved.
    const Case cases[] = {
        {nullptr, -1, false},
        {"60", -1, false},
        {"-1", -1, false},
        {"4294967313", -1, false},   // 2^32 + 17: no wrap-around onto 17
        {"99999999999", -1, false},
        {"6", 6, false},              // in the table but not managed
        {"59", 59, false},
        {" 17", 17, true},
        {"17abc", 17, true},
        {"+53", 53, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        SetUp();
        // Every byte starts at 0x55, so the write of 17 for 'W' shows up in exactly one place.
        bindery_test::FillManagedEntries(0x55);
        for (std::int32_t unmanaged : {6, 59})
            HostByte(unmanaged) = 0x55;
        const auto before = bindery_test::SnapshotTableArea();
        Entry entry(c.name);
        Wait(entry);

        CaptureStep('W');

        // The entry gets the code even when its name is rejected.
        EXPECT_EQ(entry.Code(), 17) << "the entry always shows the key";
        auto expected = before;
        if (c.written >= 0)
            expected[bindery_test::TableOffset(c.written)] = 17;
        EXPECT_EQ(bindery_test::SnapshotTableArea(), expected);
        EXPECT_EQ(std::filesystem::exists(IniPath()), c.saved);
        if (c.written >= 0 && !c.saved) {
            EXPECT_FALSE(hasCustom[static_cast<std::size_t>(c.written)]) << "unmanaged actions are not kept";
        }
        TearDown();
    }
}

TEST_F(CaptureTest, ScanFindsTheHighestCodeDownAndMouseButtonsOnlyWithoutKeys)
{
    struct Case {
        std::vector<int> down;
        std::optional<std::uint32_t> found;
    };
    // The highest code that is down wins. Pressing Shift also sets VK_LSHIFT (0xA0), which ranks
    // above VK_SHIFT (0x10).
    const Case cases[] = {
        {{}, std::nullopt},
        {{VK_LBUTTON}, VK_LBUTTON},
        {{VK_RBUTTON, VK_XBUTTON2}, VK_XBUTTON2},
        {{VK_LBUTTON, 'A'}, 'A'},
        {{VK_XBUTTON1, VK_SPACE}, VK_SPACE},
        {{'A', VK_OEM_MINUS}, VK_OEM_MINUS},
        {{VK_F1, 'Z'}, VK_F1},
        {{VK_SHIFT}, VK_LSHIFT},     // Shift reports 0xA0 as well as 0x10
        {{VK_RCONTROL, 'Q'}, VK_RCONTROL},
        {{VK_RMENU}, VK_RMENU},
        {{0xFE}, 0xFE},
    };
    for (const Case& c : cases) {
        SetUp();
        for (int key : c.down)
            standin::PressKey(key);
        EXPECT_EQ(ScanPressedKey(), c.found) << "first key down " << (c.down.empty() ? 0 : c.down[0]);
        TearDown();
    }
}

TEST_F(CaptureTest, ScanAsksEachCodeTwiceBeforeGoingLower)
{
    standin::ClearKeyQueries();
    EXPECT_EQ(ScanPressedKey(), std::nullopt);
    // With nothing down, every code from 254 down to 0 is queried twice and 255 never.
    for (int key = 0; key <= 254; ++key)
        EXPECT_EQ(standin::KeyQueryCount(key), 2u) << key;
    EXPECT_EQ(standin::KeyQueryCount(255), 0u);

    standin::ClearKeyQueries();
    standin::PressKey('M');
    EXPECT_EQ(ScanPressedKey(), std::optional<std::uint32_t>('M'));
    // The scan stops at 'M'. Codes above it were asked twice, 'M' once because it was down at the
    // first ask, and codes below not at all.
    EXPECT_EQ(standin::KeyQueryCount('M' + 1), 2u);
    EXPECT_EQ(standin::KeyQueryCount('M'), 1u) << "a key seen down is not asked again";
    EXPECT_EQ(standin::KeyQueryCount('M' - 1), 0u);
}

} // namespace
