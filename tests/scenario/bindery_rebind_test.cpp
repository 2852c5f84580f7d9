// Bindery loaded into the stand-in game the way the plug-in loader does:
// a key rebound from the menu ends up alike in the game's table, in what
// the menu shows through the patched call, and in the bindings file; and a
// game build Bindery does not know is left untouched.
#include "testbed/game/front_end.h"
#include "testbed/game/player.h"
#include "testbed/game/standin_game.h"
#include "testbed/loader/standin_loader.h"
#include "testbed/win/keyboard_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/thread_pacing_control.h"
#include "tests/bindery/paced_worker.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

std::string CopyModule(const TempDir& dir)
{
    const std::string target = dir.File("Bindery.asi");
    std::filesystem::copy_file(std::string(CORVELLE_MODULE_DIR) + "/Bindery.asi", target);
    return target;
}

// The image's SizeOfImage field, in the PE optional header.
void SetSizeOfImage(std::uint32_t size)
{
    const std::uint32_t lfanew = standin_game::ReadDword(standin_game::kImageBase + 0x3C);
    standin_game::WriteDword(standin_game::kImageBase + lfanew + 0x50, size);
}
// The smallest image that holds every address Bindery uses: the last is the
// 4-byte player cell.
constexpr std::uint32_t kFitsAll = standin_game::player::kPlayerCell + 4 - standin_game::kImageBase;

bool HasLine(const std::string& text, const std::string& line)
{
    return text.find("\r\n" + line + "\r\n") != std::string::npos;
}

class BinderyScenario : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
    }
    void TearDown() override { standin::Reset(); }

    // Loads the module with its worker paced; returns the worker's id, 0
    // when no thread was started.
    DWORD Load()
    {
        standin::PaceNewThreads(true);
        module_ = standin_loader::LoadPlugin(CopyModule(dir_));
        standin::PaceNewThreads(false);
        EXPECT_NE(module_.handle, nullptr) << module_.error;
        EXPECT_TRUE(module_.initializeCalled);
        EXPECT_FALSE(module_.conventionBroken);
        const auto threads = standin::Threads();
        return threads.empty() ? 0 : threads.back().id;
    }

    std::vector<DWORD> Pass() { return bindery_test::WorkerPass(worker_); }

    TempDir dir_;
    standin_loader::LoadedModule module_;
    DWORD worker_ = 0;
};

TEST_F(BinderyScenario, PlayerRebindsKeysEndToEnd)
{
    worker_ = Load();
    ASSERT_NE(worker_, 0u);
    ASSERT_TRUE(standin::WaitUntilParked(worker_));
    EXPECT_TRUE(standin::Threads().back().handleClosed) << "the entry keeps no thread handle";
    EXPECT_EQ(standin::ModuleReferenceCount(module_.handle), 1)
        << "asking for its own handle takes no reference that would keep the module loaded";

    // The game reaches its start page: the file appears beside the module.
    const std::string ini = dir_.File("Bindery.ini");
    EXPECT_FALSE(std::filesystem::exists(ini));
    ASSERT_TRUE(standin_game::ShowPage("start"));
    Pass();
    ASSERT_TRUE(std::filesystem::exists(ini));
    EXPECT_TRUE(HasLine(FileBytes(ini), "21=Q ; PEEK_LEFT"));

    // Options, controls, movement keys: the game opens Bindery's page.
    ASSERT_TRUE(standin_game::ShowPage("controls"));
    ASSERT_TRUE(standin_game::Highlight("mymovementkeys"));
    standin::PressKey(VK_RETURN);
    ASSERT_TRUE(standin_game::FollowHighlightedLink());
    ASSERT_EQ(standin_game::ActivePageName(), "mymovementkeys");
    Pass();
    void* page = standin_game::FindPage("mymovementkeys");
    void* peekLeft = standin_game::EntryNamed(page, "21");
    ASSERT_NE(peekLeft, nullptr);
    EXPECT_EQ(standin_game::EntryKeyText(peekLeft), u"Q");

    // Highlight PEEK LEFT, release Enter, press it again, press E.
    ASSERT_TRUE(standin_game::Highlight("21"));
    standin::ReleaseKey(VK_RETURN);
    Pass();
    standin::AdvanceClockMicroseconds(400 * 1000);
    standin::PressKey(VK_RETURN);
    EXPECT_EQ(Pass(), (std::vector<DWORD>{150, 50}));
    EXPECT_EQ(standin_game::EntryKeyText(peekLeft), u"PRESS A KEY");
    standin::ReleaseKey(VK_RETURN);
    standin::PressKey('E');
    EXPECT_EQ(Pass(), std::vector<DWORD>{50}) << "200 ms after the selection: not yet";
    EXPECT_EQ(Pass(), (std::vector<DWORD>{150, 50}));
    standin::ReleaseKey('E');

    EXPECT_EQ(standin_game::BindingCode(21), 18);
    EXPECT_EQ(standin_game::BindingEntry(21) & 0xFFFFFF00u, 0x5C15A000u) << "the game's other bytes stay";
    EXPECT_EQ(standin_game::EntryKeyText(peekLeft), u"E");
    EXPECT_EQ(standin_game::MenuKeyText(standin_game::BindingCode(21)), u"E");
    EXPECT_TRUE(HasLine(FileBytes(ini), "21=E ; PEEK_LEFT"));

    // The Up arrow has no name of its own: the table holds 200 as a byte,
    // the menu says so, and the file keeps the byte's value.
    standin::AdvanceClockMicroseconds(400 * 1000);
    standin::PressKey(VK_RETURN);
    EXPECT_EQ(Pass(), (std::vector<DWORD>{150, 50}));
    standin::ReleaseKey(VK_RETURN);
    standin::PressKey(VK_UP);
    EXPECT_EQ(Pass(), std::vector<DWORD>{50});
    EXPECT_EQ(Pass(), (std::vector<DWORD>{150, 50}));
    standin::ReleaseKey(VK_UP);
    EXPECT_EQ(static_cast<std::uint8_t>(standin_game::BindingCode(21)), 200);
    EXPECT_EQ(standin_game::EntryKeyText(peekLeft), u"unsupported");
    EXPECT_TRUE(HasLine(FileBytes(ini), "21=-56 ; PEEK_LEFT"));

    // Next game start: the saved binding comes back from the file.
    const std::string saved = FileBytes(ini);
    standin::Reset();
    standin_game::Build();
    EXPECT_EQ(standin_game::BindingCode(21), 16);
    TempDir secondDir;
    std::filesystem::copy_file(ini, secondDir.File("Bindery.ini"));
    standin::PaceNewThreads(true);
    const standin_loader::LoadedModule again = standin_loader::LoadPlugin(CopyModule(secondDir));
    standin::PaceNewThreads(false);
    ASSERT_NE(again.handle, nullptr);
    worker_ = standin::Threads().back().id;
    ASSERT_TRUE(standin::WaitUntilParked(worker_));
    ASSERT_TRUE(standin_game::ShowPage("start"));
    Pass();
    EXPECT_EQ(standin_game::BindingCode(21), -56);
    EXPECT_EQ(FileBytes(secondDir.File("Bindery.ini")), saved) << "an existing file is not rewritten";
}

TEST_F(BinderyScenario, UnknownGameBuildIsLeftUntouched)
{
    struct Case {
        const char* what;
        standin_game::HeaderFault fault;
        bool breakCall;
        std::uint32_t sizeOfImage;   // 0: as built
    };
    const Case cases[] = {
        {"bad MZ signature", standin_game::HeaderFault::BadDosSignature, false, 0},
        {"bad PE signature", standin_game::HeaderFault::BadPeSignature, false, 0},
        {"no call at 0x5602B3", standin_game::HeaderFault::None, true, 0},
        {"an image that ends before the player cell", standin_game::HeaderFault::None, false, kFitsAll - 1},
        {"an image that ends inside the binding table", standin_game::HeaderFault::None, false, 0x36E1D0},
        {"an image that ends before the key-text call", standin_game::HeaderFault::None, false,
         static_cast<std::uint32_t>(standin_game::kKeyTextCall - standin_game::kImageBase)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::Reset();
        standin_game::ImageOptions options;
        options.fault = c.fault;
        standin_game::Build(options);
        if (c.breakCall)
            standin_game::WriteBytes(standin_game::kKeyTextCall, {0x90, 0x90, 0x90, 0x90, 0x90});
        if (c.sizeOfImage != 0)
            SetSizeOfImage(c.sizeOfImage);
        const std::vector<std::uint8_t> before = standin_game::ReadBytes(standin_game::kKeyTextCall, 5);
        standin::ClearMemoryRecords();

        TempDir dir;
        standin::PaceNewThreads(true);
        const standin_loader::LoadedModule module = standin_loader::LoadPlugin(CopyModule(dir));
        standin::PaceNewThreads(false);
        ASSERT_NE(module.handle, nullptr) << module.error;
        EXPECT_TRUE(module.initializeCalled);
        EXPECT_TRUE(standin::Threads().empty()) << "no worker";
        EXPECT_TRUE(standin::VirtualProtectCalls().empty());
        EXPECT_EQ(standin_game::ReadBytes(standin_game::kKeyTextCall, 5), before);
        ASSERT_TRUE(standin_game::ShowPage("start"));
        EXPECT_FALSE(std::filesystem::exists(dir.File("Bindery.ini")));
        EXPECT_EQ(standin_game::FindPage("mymovementkeys"), nullptr);
    }

    // The same image as built is recognised (the check itself is sound),
    // also when it ends right after the last byte Bindery uses.
    standin::Reset();
    standin_game::Build();
    SetSizeOfImage(kFitsAll);
    worker_ = Load();
    EXPECT_NE(worker_, 0u);
    ASSERT_TRUE(standin::WaitUntilParked(worker_));
    EXPECT_NE(standin_game::CallTarget(standin_game::kKeyTextCall), standin_game::kGameKeyNameRoutine)
        << "the worker has patched the call";
}

} // namespace
