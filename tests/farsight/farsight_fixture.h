// A fresh stand-in game and fresh Farsight state for each unit test, with
// the routines reached through the game's own callers.
#pragma once

#include "farsight/routines.h"
#include "farsight/settings.h"
#include "host/code_writes.h"
#include "testbed/game/camera.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

namespace farsight_test {

namespace game = standin_game::camera;

inline std::uint32_t Bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

inline float FromBits(std::uint32_t bits)
{
    return std::bit_cast<float>(bits);
}

// This test program's own module handle: Farsight's code is linked into it,
// so it is the module whose file name Farsight asks for.
inline HMODULE OwnModule()
{
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&FarsightSettingsPath), &self);
    return self;
}

class FarsightTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        FarsightSettings = FarsightSettingsRecord{};
        standardPitch = 15.0f;
        altPitch = 0.0f;
        altPitchOwner = nullptr;
        // Farsight.ini is looked for beside "the module file".
        standin::SetModuleFileName(OwnModule(), dir.File("Farsight.asi"));
    }
    void TearDown() override { standin::Reset(); }

    std::string IniPath() const { return dir.File("Farsight.ini"); }
    void WriteIni(const std::string& text) const { dir.Write("Farsight.ini", text); }

    // The game's calls pointed at one routine, as InitializeASI would.
    static void RedirectCamera(const void* routine) { host::WriteCallOperand(game::kCameraPitchOperand, routine); }
    static void RedirectAim() { host::WriteCallOperand(game::kAimApproachOperand, reinterpret_cast<const void*>(&AimApproach)); }
    static void RedirectCrosshair()
    {
        host::WriteCallOperand(game::kCrosshairOperand, reinterpret_cast<const void*>(&DrawCrosshair));
    }

    TempDir dir;
};

} // namespace farsight_test
