// InitializeASI: which calls it points where, the values it writes, and a
// game it does not recognise left alone.
#include "tests/farsight/farsight_fixture.h"

#include <vector>

PLUGIN_EXPORT void InitializeASI();

namespace farsight_test {
namespace {

using standin_game::HeaderFault;

std::uintptr_t Reached(std::uintptr_t operand)
{
    return operand + 4 + standin_game::ReadDword(operand);
}

std::uintptr_t Address(const void* routine)
{
    return reinterpret_cast<std::uintptr_t>(routine);
}

// Everything InitializeASI may write, as the game holds it now.
std::vector<std::uint32_t> WatchedWords()
{
    std::vector<std::uint32_t> words;
    for (std::uintptr_t address : {game::kAimApproachOperand, game::kCameraPitchOperand, game::kCrosshairOperand,
                                   game::kCameraWord1, game::kCameraWord2, game::kPitchLowerLimit,
                                   game::kPitchUpperLimit})
        words.push_back(standin_game::ReadDword(address));
    return words;
}

using InstallTest = FarsightTest;

TEST_F(InstallTest, DefaultSettingsPointAllThreeCallsAtFarsight)
{
    standin::ClearMemoryRecords();
    InitializeASI();

    EXPECT_EQ(Reached(game::kAimApproachOperand), Address(reinterpret_cast<const void*>(&AimApproach)));
    EXPECT_EQ(Reached(game::kCameraPitchOperand), Address(reinterpret_cast<const void*>(&CameraPitchStandard)));
    EXPECT_EQ(Reached(game::kCrosshairOperand), Address(reinterpret_cast<const void*>(&DrawCrosshair)));
    // The standard camera writes no values at start.
    EXPECT_EQ(standin_game::ReadDword(game::kCameraWord1), 0x11111111u);
    EXPECT_EQ(standin_game::ReadDword(game::kCameraWord2), 0x22222222u);
    EXPECT_EQ(game::ReadFloat(game::kPitchLowerLimit), -29.0f);
    EXPECT_EQ(game::ReadFloat(game::kPitchUpperLimit), 42.0f);

    // Each 4-byte write alone: opened, written, its protection put back.
    const auto calls = standin::VirtualProtectCalls();
    const std::uintptr_t sites[] = {game::kAimApproachOperand, game::kCameraPitchOperand, game::kCrosshairOperand};
    ASSERT_EQ(calls.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[2 * i].address, sites[i]);
        EXPECT_EQ(calls[2 * i].size, 4u);
        EXPECT_EQ(calls[2 * i].newProtect, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
        EXPECT_EQ(calls[2 * i + 1].address, sites[i]);
        EXPECT_EQ(calls[2 * i + 1].newProtect, calls[2 * i].oldProtect);
    }
}

TEST_F(InstallTest, AlternativeCameraWritesItsValuesAndRoutine)
{
    WriteIni("[Farsight]\ncl_AltCameraYAxis=1\n");
    standin::ClearMemoryRecords();
    InitializeASI();

    EXPECT_EQ(Reached(game::kCameraPitchOperand), Address(reinterpret_cast<const void*>(&CameraPitchAlternative)));
    EXPECT_EQ(Reached(game::kAimApproachOperand), Address(reinterpret_cast<const void*>(&AimApproach)));
    EXPECT_EQ(standin_game::ReadDword(game::kCameraWord1), 0u);
    EXPECT_EQ(standin_game::ReadDword(game::kCameraWord2), 0u);
    EXPECT_EQ(standin_game::ReadDword(game::kPitchLowerLimit), 0xC2480000u);
    EXPECT_EQ(standin_game::ReadDword(game::kPitchUpperLimit), 0x42700000u);

    std::vector<std::uintptr_t> opened;
    for (const auto& call : standin::VirtualProtectCalls()) {
        EXPECT_EQ(call.size, 4u);
        if (call.newProtect == PAGE_EXECUTE_READWRITE)
            opened.push_back(call.address);
    }
    const std::vector<std::uintptr_t> expected = {game::kAimApproachOperand, game::kCameraWord1, game::kCameraWord2,
                                                  game::kPitchLowerLimit,    game::kPitchUpperLimit,
                                                  game::kCameraPitchOperand, game::kCrosshairOperand};
    EXPECT_EQ(opened, expected);
}

TEST_F(InstallTest, CrosshairCallIsRedirectedOnlyWhenFarsightHasWorkThere)
{
    struct Case {
        const char* settings;
        bool redirected;
    };
    const Case cases[] = {
        {"cl_CrosshairMode=0\ncl_RetailCrosshairRotate=1", false},
        {"cl_CrosshairMode=0\ncl_RetailCrosshairRotate=0", true},
        {"cl_CrosshairMode=1\ncl_RetailCrosshairRotate=1", true},
        {"cl_CrosshairMode=2\ncl_RetailCrosshairRotate=1", true},
    };
    for (const Case& c : cases) {
        standin_game::Build();
        FarsightSettings = FarsightSettingsRecord{};
        WriteIni(std::string("[Farsight]\n") + c.settings + "\n");
        const auto before = standin_game::ReadBytes(game::kCrosshairCall, 5);
        InitializeASI();
        if (c.redirected) {
            EXPECT_EQ(Reached(game::kCrosshairOperand), Address(reinterpret_cast<const void*>(&DrawCrosshair)))
                << c.settings;
        } else {
            EXPECT_EQ(standin_game::ReadBytes(game::kCrosshairCall, 5), before) << c.settings;
            EXPECT_EQ(Reached(game::kCrosshairOperand), game::kRetailCrosshair);
        }
        // The other two calls are Farsight's either way.
        EXPECT_EQ(Reached(game::kAimApproachOperand), Address(reinterpret_cast<const void*>(&AimApproach)));
    }
}

TEST_F(InstallTest, UnrecognisedGameIsLeftUntouched)
{
    struct Case {
        const char* name;
        HeaderFault fault;
        std::uintptr_t alteredCall;   // a call whose E8 becomes a NOP, or 0
        const char* settings;
    };
    const Case cases[] = {
        {"no MZ", HeaderFault::BadDosSignature, 0, ""},
        {"no PE", HeaderFault::BadPeSignature, 0, "cl_AltCameraYAxis=1"},
        {"NT headers outside the image", HeaderFault::LfanewOutsideImage, 0, ""},
        {"aim site", HeaderFault::None, game::kAimApproachCall, "cl_AltCameraYAxis=1"},
        {"camera site", HeaderFault::None, game::kCameraPitchCall, "cl_AltCameraYAxis=1"},
        {"crosshair site", HeaderFault::None, game::kCrosshairCall, "cl_AltCameraYAxis=1"},
    };
    for (const Case& c : cases) {
        standin_game::ImageOptions options;
        options.fault = c.fault;
        standin_game::Build(options);
        if (c.alteredCall != 0)
            standin_game::WriteBytes(c.alteredCall, {0x90});
        FarsightSettings = FarsightSettingsRecord{};
        WriteIni(std::string("[Farsight]\n") + c.settings + "\n");
        const auto before = WatchedWords();
        standin::ClearMemoryRecords();

        InitializeASI();

        EXPECT_EQ(WatchedWords(), before) << c.name;
        EXPECT_TRUE(standin::VirtualProtectCalls().empty()) << c.name;
    }
}

TEST_F(InstallTest, CrosshairSiteIsNotAskedForWhenItStaysTheGames)
{
    standin_game::WriteBytes(game::kCrosshairCall, {0x90});
    WriteIni("[Farsight]\ncl_CrosshairMode=0\n");
    InitializeASI();
    EXPECT_EQ(Reached(game::kAimApproachOperand), Address(reinterpret_cast<const void*>(&AimApproach)));
    EXPECT_EQ(Reached(game::kCameraPitchOperand), Address(reinterpret_cast<const void*>(&CameraPitchStandard)));
    EXPECT_EQ(standin_game::ReadBytes(game::kCrosshairCall, 1), std::vector<std::uint8_t>{0x90});
}

} // namespace
} // namespace farsight_test
