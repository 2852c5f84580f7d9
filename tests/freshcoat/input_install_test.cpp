// The input features' installer rows on the stand-in game's import table.
#include "freshcoat/input/cursor_clip.h"
#include "freshcoat/input/direct_input_hooks.h"
#include "freshcoat/input/settings_guard.h"
#include "input_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace input_test;

// One hooked import: DLL and function as named in the game's import table, the variable that keeps
// the entry's earlier target, and the replacement the entry must lead to.
struct Hook {
    const char* dll;
    const char* function;
    void* const* previous;
    const void* replacement;
};

// The order matches the install order and the expected message lines. The missing-import cases
// rely on the three USER32 rows being adjacent, at indexes 1 to 3.
const Hook kHooks[] = {
    {"DINPUT8.dll", "DirectInput8Create", &previousDirectInput8Create,
     reinterpret_cast<const void*>(&DirectInput8CreateHook)},
    {"USER32.dll", "ClipCursor", &previousClipCursor, reinterpret_cast<const void*>(&ClipCursorHook)},
    {"USER32.dll", "SystemParametersInfoA", &previousSystemParametersInfoA,
     reinterpret_cast<const void*>(&SystemParametersInfoAHook)},
    {"USER32.dll", "SystemParametersInfoW", &previousSystemParametersInfoW,
     reinterpret_cast<const void*>(&SystemParametersInfoWHook)},
};

void RunRows(HMODULE image)
{
    // The three features install in this order, and the expected message lines follow it.
    InstallRawMouseInput(image);
    InstallCursorClipHook(image);
    InstallSettingsGuard(image);
}

TEST(InputInstallTest, RowsHookTheGamesImportsInOrder)
{
    // Logging is off, yet every row still emits its "Patched" line.
    StartOver(Switches().Log(false));
    RunRows(standin_game::Image());
    std::vector<std::string> expected;
    for (const Hook& hook : kHooks) {
        SCOPED_TRACE(hook.function);
        // After installation, the import entry holds the replacement and the previous pointer
        // holds the entry's original target.
        const std::uintptr_t entry = standin_game::ImportEntryAddress(hook.dll, hook.function);
        EXPECT_EQ(standin_game::ReadDword(entry), reinterpret_cast<std::uintptr_t>(hook.replacement));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(*hook.previous),
                  standin_game::OriginalImportTarget(hook.dll, hook.function));
        expected.push_back(std::string("Patched ") + hook.dll + "!" + hook.function);
    }
    EXPECT_EQ(standin::MessageLines(), expected);
}

TEST(InputInstallTest, AMissingImportLeavesItsPointerNullAndTheOtherRowsRun)
{
    struct Case {
        const char* omitted;
        std::size_t failedHooks; // leading entries of kHooks that cannot be hooked
        std::size_t firstFailed;
    };
    // Omitting DINPUT8 fails row 0 only; omitting USER32 fails rows 1, 2 and 3.
    const Case cases[] = {{"dinput8.dll", 1, 0}, {"user32.dll", 3, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.omitted);
        StartOver({});
        standin_game::ImageOptions options;
        options.omittedDlls = {c.omitted};
        standin_game::Build(options);
        // Left over from an earlier run: each row clears its pointer first.
        for (const Hook& hook : kHooks)
            *const_cast<void**>(hook.previous) = reinterpret_cast<void*>(0x0BAD0BAD);
        RunRows(standin_game::Image());
        std::vector<std::string> expected;
        for (std::size_t i = 0; i < std::size(kHooks); ++i) {
            const Hook& hook = kHooks[i];
            // A row fails when its index lies in [firstFailed, firstFailed + failedHooks), for
            // example 1 to 3 for the USER32 case.
            const bool failed = i >= c.firstFailed && i < c.firstFailed + c.failedHooks;
            // A failed row must leave its pointer null rather than keep the 0x0BAD0BAD planted
            // above.
            EXPECT_EQ(*hook.previous == nullptr, failed) << hook.function;
            expected.push_back(std::string(failed ? "Failed to patch " : "Patched ") + hook.dll + "!" +
                               hook.function);
        }
        EXPECT_EQ(standin::MessageLines(), expected);
    }
}

} // namespace
