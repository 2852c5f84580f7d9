// InitializeASI: which calls it points where, the values it writes, and a
// game it does not recognise left alone.
#include "tests/farsight/farsight_fixture.h"
#include "tests/support/instruction_cache.h"

#include <vector>

// InitializeASI is Farsight's exported entry point, linked into this test program and run
// directly.
PLUGIN_EXPORT void InitializeASI();

namespace farsight_test {
namespace {

using standin_game::HeaderFault;

std::uintptr_t Reached(std::uintptr_t operand)
{
    // A rel32 call lands at the end of its operand (operand + 4) plus the signed displacement; for
    // example, an operand at 0x1001 holding 0x10 reaches 0x1015.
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
    // These are the three call operands and the four camera cells, which cover every address
    // InitializeASI can change.
    for (std::uintptr_t address : {game::kAimApproachOperand, game::kCameraPitchOperand, game::kCrosshairOperand,
                                   game::kCameraWord1, game::kCameraWord2, game::kPitchLowerLimit,
                                   game::kPitchUpperLimit})
        words.push_back(standin_game::ReadDword(address));
    return words;
}

// A place InitializeASI writes: a call's 4-byte operand, whose opened range
// may take in the call's E8 too, or a 4-byte data cell, opened exactly.
struct WriteSite {
    std::uintptr_t address;
    bool operand;
};
WriteSite Operand(std::uintptr_t address) { return {address, true}; }
WriteSite Cell(std::uintptr_t address) { return {address, false}; }

// For an operand, the opened range must cover its four bytes, start no more than one byte earlier
// (the E8), and end exactly at the operand's end. For an operand at 0x1001, (0x1000, 5) and
// (0x1001, 4) pass, while (0x1000, 8) fails.
bool Opens(const standin::VirtualProtectCall& call, const WriteSite& site)
{
    const std::uintptr_t end = call.address + call.size;
    if (!site.operand)
        return call.address == site.address && call.size == 4;
    return call.address <= site.address && site.address + 4 <= end && site.address - 1 <= call.address &&
           end <= site.address + 4;
}

// The sites in order, each opened to PAGE_EXECUTE_READWRITE by itself and
// closed again with the protection the opening reported.
void ExpectEachWriteOpenedAlone(const std::vector<WriteSite>& sites)
{
    const auto calls = standin::VirtualProtectCalls();
    // Every site needs exactly one open and one close, with nothing else in between and no
    // grouping of sites.
    ASSERT_EQ(calls.size(), 2 * sites.size());
    for (std::size_t i = 0; i < sites.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "site " << std::hex << sites[i].address);
        const auto& open = calls[2 * i];
        const auto& close = calls[2 * i + 1];
        EXPECT_TRUE(Opens(open, sites[i])) << std::hex << open.address << " size " << open.size;
        EXPECT_EQ(open.newProtect, static_cast<DWORD>(PAGE_EXECUTE_READWRITE));
        EXPECT_EQ(close.address, open.address);
        EXPECT_EQ(close.size, open.size);
        // The close must restore what the open reported, not a fixed protection.
        EXPECT_EQ(close.newProtect, open.oldProtect);
    }
}

using InstallTest = FarsightTest;

TEST_F(InstallTest, DefaultSettingsPointAllThreeCallsAtFarsight)
{
    // Build has already written to the game's memory; clearing the records leaves only the
    // VirtualProtect calls that InitializeASI makes.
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

    // Each write alone: opened, written, its protection put back.
    ExpectEachWriteOpenedAlone({Operand(game::kAimApproachOperand), Operand(game::kCameraPitchOperand),
                                Operand(game::kCrosshairOperand)});
}

TEST_F(InstallTest, AlternativeCameraWritesItsValuesAndRoutine)
{
    // The alternative camera setting causes four data cells to be written as well as the camera
    // call.
    WriteIni("[Farsight]\ncl_AltCameraYAxis=1\n");
    standin::ClearMemoryRecords();
    InitializeASI();

    EXPECT_EQ(Reached(game::kCameraPitchOperand), Address(reinterpret_cast<const void*>(&CameraPitchAlternative)));
    EXPECT_EQ(Reached(game::kAimApproachOperand), Address(reinterpret_cast<const void*>(&AimApproach)));
    EXPECT_EQ(standin_game::ReadDword(game::kCameraWord1), 0u);
    EXPECT_EQ(standin_game::ReadDword(game::kCameraWord2), 0u);
    EXPECT_EQ(standin_game::ReadDword(game::kPitchLowerLimit), 0xC2480000u);
    EXPECT_EQ(standin_game::ReadDword(game::kPitchUpperLimit), 0x42700000u);

    // The order is part of the check: the aim call first, then the four cells, then the camera and
    // crosshair calls.
    ExpectEachWriteOpenedAlone({Operand(game::kAimApproachOperand), Cell(game::kCameraWord1), Cell(game::kCameraWord2),
                                Cell(game::kPitchLowerLimit), Cell(game::kPitchUpperLimit),
                                Operand(game::kCameraPitchOperand), Operand(game::kCrosshairOperand)});
}

TEST_F(InstallTest, CrosshairCallIsRedirectedOnlyWhenFarsightHasWorkThere)
{
    struct Case {
        const char* settings;
        bool redirected;
    };
    // Only mode 0 with retail rotation on leaves nothing for Farsight to do at the crosshair; mode
    // 0 with rotation off still needs the call, to freeze the rotation.
    const Case cases[] = {
        {"cl_CrosshairMode=0\ncl_RetailCrosshairRotate=1", false},
        {"cl_CrosshairMode=0\ncl_RetailCrosshairRotate=0", true},
        {"cl_CrosshairMode=1\ncl_RetailCrosshairRotate=1", true},
        {"cl_CrosshairMode=2\ncl_RetailCrosshairRotate=1", true},
    };
    for (const Case& c : cases) {
        // Each case needs a freshly built game and default settings, because the previous case's
        // redirects and loaded settings would otherwise carry over.
        standin_game::Build();
        FarsightSettings = FarsightSettingsRecord{};
        WriteIni(std::string("[Farsight]\n") + c.settings + "\n");
        const auto before = standin_game::ReadBytes(game::kCrosshairCall, 5);
        InitializeASI();
        if (c.redirected) {
            EXPECT_EQ(Reached(game::kCrosshairOperand), Address(reinterpret_cast<const void*>(&DrawCrosshair)))
                << c.settings;
        } else {
            // All five bytes of the call, E8 and operand, stay as the game had them.
            EXPECT_EQ(standin_game::ReadBytes(game::kCrosshairCall, 5), before) << c.settings;
            EXPECT_EQ(Reached(game::kCrosshairOperand), game::kRetailCrosshair);
        }
        // The other two calls are Farsight's either way.
        EXPECT_EQ(Reached(game::kAimApproachOperand), Address(reinterpret_cast<const void*>(&AimApproach)));
    }
}

// Ranges opened for writing that no later instruction-cache flush of this
// process covers.
std::vector<std::uintptr_t> UnflushedWrites()
{
    std::vector<std::uintptr_t> unflushed;
    // Only openings for writing count; the matching closes restore the earlier protection and need
    // no flush.
    for (const auto& call : standin::VirtualProtectCalls())
        if (call.newProtect == PAGE_EXECUTE_READWRITE && !FlushedFromInstructionCache(call.address, call.size))
            unflushed.push_back(call.address);
    return unflushed;
}

TEST_F(InstallTest, EveryWriteIsFlushedFromTheInstructionCache)
{
    // These settings exercise the defaults, the alternative camera's extra cell writes, and the
    // crosshair call redirected in mode 0.
    const char* const settings[] = {"", "cl_AltCameraYAxis=1", "cl_CrosshairMode=0\ncl_RetailCrosshairRotate=0"};
    for (const char* text : settings) {
        standin_game::Build();
        FarsightSettings = FarsightSettingsRecord{};
        WriteIni(std::string("[Farsight]\n") + text + "\n");
        standin::ClearMemoryRecords();
        InitializeASI();
        EXPECT_EQ(Reached(game::kAimApproachOperand), Address(reinterpret_cast<const void*>(&AimApproach))) << text;
        EXPECT_FALSE(standin::FlushCalls().empty()) << text;
        EXPECT_EQ(UnflushedWrites(), std::vector<std::uintptr_t>{}) << text;
    }
}

TEST_F(InstallTest, UnrecognisedGameIsLeftUntouched)
{
    struct Case {
        const char* name;
        HeaderFault fault;
        // The NOP is placed after Build, so the image headers still match and only this one site
        // fails its check.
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
        // One unrecognised site must stop every write, including writes to the sites that still
        // match.
        if (c.alteredCall != 0)
            standin_game::WriteBytes(c.alteredCall, {0x90});
        FarsightSettings = FarsightSettingsRecord{};
        WriteIni(std::string("[Farsight]\n") + c.settings + "\n");
        const auto before = WatchedWords();
        // Clearing after the NOP is written keeps the test's own write out of the records, so any
        // VirtualProtect call seen afterwards came from InitializeASI.
        standin::ClearMemoryRecords();

        InitializeASI();

        EXPECT_EQ(WatchedWords(), before) << c.name;
        // No page is opened at all, so every check finishes before anything is written.
        EXPECT_TRUE(standin::VirtualProtectCalls().empty()) << c.name;
    }
}

TEST_F(InstallTest, CrosshairSiteIsNotAskedForWhenItStaysTheGames)
{
    // In mode 0 with rotation left at its default, the crosshair call stays the game's, so its
    // altered site is never checked and the other two calls are still redirected.
    standin_game::WriteBytes(game::kCrosshairCall, {0x90});
    WriteIni("[Farsight]\ncl_CrosshairMode=0\n");
    InitializeASI();
    EXPECT_EQ(Reached(game::kAimApproachOperand), Address(reinterpret_cast<const void*>(&AimApproach)));
    EXPECT_EQ(Reached(game::kCameraPitchOperand), Address(reinterpret_cast<const void*>(&CameraPitchStandard)));
    EXPECT_EQ(standin_game::ReadBytes(game::kCrosshairCall, 1), std::vector<std::uint8_t>{0x90});
}

} // namespace
} // namespace farsight_test
