// Installing the crash handlers: the dump path, the process's filter, the C
// runtime module whose handlers are taken, and the two installer rows.
#include "freshcoat/core/installer.h"
#include "tests/freshcoat/crash_test_support.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace crash_test;

class CrashInstallTest : public CrashTest {};

// A path of exactly `length` characters naming Freshcoat.asi in a folder.
std::string ModulePathOfLength(std::size_t length)
{
    const std::string tail = "\\Freshcoat.asi";
    // The tail is 14 characters and "C:\\" is 3, so the folder takes length - 17 'd's. For
    // example, 259 gives 242 'd's and 3 + 242 + 14 = 259. Lengths under 17 wrap the unsigned
    // subtraction.
    return "C:\\" + std::string(length - 3 - tail.size(), 'd') + tail;
}

std::string NarrowOrEmpty(const WCHAR* text)
{
    // A null pointer becomes an empty string, so a missing path shows up as a mismatch in the
    // EXPECT instead of a null dereference.
    return text != nullptr ? standin::Narrow(std::u16string(text)) : std::string();
}

TEST_F(CrashInstallTest, DumpPathSitsBesideTheModuleOrIsNone)
{
    struct Case {
        const char* name;
        std::string modulePath;            // as GetModuleFileNameW reports it
        std::optional<std::string> dumpPath;
    };
    // MAX_PATH - 1 = 259 is the longest path that still fits a MAX_PATH buffer with its
    // terminator. Its case drops the 13 characters of "Freshcoat.asi" and appends "Freshcoat.dmp",
    // which keeps the length at 259.
    const std::string longest = ModulePathOfLength(MAX_PATH - 1);
    // The dump name is always Freshcoat.dmp in the module's folder, whatever the module is called.
    // Either slash counts as the separator. A path of 260 or more, no separator, or an empty path
    // yields no dump path.
    const Case cases[] = {
        {"backslashes", "C:\\Games\\Corvelle\\Freshcoat.asi", "C:\\Games\\Corvelle\\Freshcoat.dmp"},
        {"slashes", "C:/Games/Corvelle/scripts/Freshcoat.asi", "C:/Games/Corvelle/scripts/Freshcoat.dmp"},
        {"other module name", "D:\\x\\fc.dll", "D:\\x\\Freshcoat.dmp"},
        {"not ASCII", "C:\\Spiele\\M\xC3\xBCller\\Freshcoat.asi", "C:\\Spiele\\M\xC3\xBCller\\Freshcoat.dmp"},
        {"259 characters", longest, longest.substr(0, longest.size() - 13) + "Freshcoat.dmp"},
        {"cut at 260", ModulePathOfLength(MAX_PATH), std::nullopt},
        {"cut at 260, far longer", ModulePathOfLength(400), std::nullopt},
        {"no folder", "Freshcoat.asi", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each case clears the handlers itself before
        // installing again.
        ResetCrashHandling();
        standin::SetModuleFileName(kFreshcoat, c.modulePath);
        InstallCrashHandling(kFreshcoat);
        if (c.dumpPath) {
            // The dump path is wide and is narrowed for comparison. The non-ASCII case expects it
            // to come back as the same UTF-8 bytes it was set from.
            EXPECT_EQ(NarrowOrEmpty(crashHandling.dumpPath.load()), *c.dumpPath);
            // The line's text is built now, from the same path.
            const char* const text = crashHandling.dumpPathText.load();
            EXPECT_EQ(text != nullptr ? std::string(text) : std::string("<none>"), *c.dumpPath);
        } else {
            EXPECT_EQ(crashHandling.dumpPath.load(), nullptr);
        }
        // The filter is installed whatever became of the path.
        EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), &CrashFilter);
    }
}

// Without a dump path nothing is ever written, yet the chain still runs.
TEST_F(CrashInstallTest, NoDumpPathMeansNoDumpEver)
{
    struct Case {
        const char* name;
        bool failFileName;
        std::string modulePath;
    };
    const Case cases[] = {
        {"file name unreadable", true, ""},
        {"cut at 260", false, ModulePathOfLength(MAX_PATH)},
        {"no folder", false, "Freshcoat.asi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshProcess();
        if (c.failFileName)
            standin::FailModuleFileName(kFreshcoat);
        else
            standin::SetModuleFileName(kFreshcoat, c.modulePath);
        // This filter is set before the install, so the install takes it as the chain. The crash
        // below must still reach it even though no dump is possible.
        SetUnhandledExceptionFilter(&CountingFilter::Filter);
        InstallCrashHandling(kFreshcoat);

        AccessViolation crash;
        // RaiseUnhandledException reports the top filter's answer. Getting kAnswer therefore shows
        // CrashFilter returned what the chained filter returned.
        EXPECT_EQ(standin::RaiseUnhandledException(&crash.pointers), CountingFilter::kAnswer);
        EXPECT_EQ(CountingFilter::calls.load(), 1);
        EXPECT_TRUE(standin::FileOpenCalls().empty());
        EXPECT_TRUE(standin::MiniDumpCalls().empty());
        EXPECT_TRUE(standin::MessageLines().empty());
        // Nor is the dump writer's library loaded for a dump that cannot be.
        const std::vector<std::string> loads = standin::LoadLibraryCalls();
        // Only dbghelp.dll is counted, because the install may load other libraries, such as the
        // runtime modules.
        EXPECT_EQ(std::count(loads.begin(), loads.end(), "dbghelp.dll"), 0);
    }
}

TEST_F(CrashInstallTest, OwnFilterReplacesTheProcessFilterWhichBecomesTheChain)
{
    // The order matters: the process filter must exist before the install so the install can save
    // it as chainedFilter while putting CrashFilter on top.
    SetUnhandledExceptionFilter(&CountingFilter::Filter);
    InstallCrashHandling(kFreshcoat);

    EXPECT_EQ(crashHandling.ownFilter.load(), &CrashFilter);
    EXPECT_EQ(crashHandling.chainedFilter.load(), &CountingFilter::Filter);
    EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), &CrashFilter);
    // With a dump path, the writer's entry point is resolved at install time, not during the
    // crash.
    EXPECT_NE(crashHandling.miniDumpWriteDump.load(), nullptr);

    AccessViolation crash;
    EXPECT_EQ(standin::RaiseUnhandledException(&crash.pointers), CountingFilter::kAnswer);
    EXPECT_EQ(CountingFilter::calls.load(), 1);
    EXPECT_EQ(CountingFilter::lastPointers.load(), &crash.pointers);
    // One crash gives exactly one dump and one chain call, and both receive the same
    // EXCEPTION_POINTERS.
    EXPECT_EQ(standin::MiniDumpCalls().size(), 1u);
}

// Which C runtime module gets Freshcoat's handlers: the first of the three
// that is loaded, else the first that loads, in the same order.
TEST_F(CrashInstallTest, RuntimeModuleSearchOrder)
{
    using standin::ModulePresence;
    const std::string ucrt = "ucrtbase.dll";
    const std::string apiSet = "api-ms-win-crt-runtime-l1-1-0.dll";
    const std::string msvcrt = "msvcrt.dll";
    struct Case {
        const char* name;
        ModulePresence ucrt, apiSet, msvcrt;
        std::string chosen;                // empty: none
        std::vector<std::string> loads;    // of the three, in order
    };
    // Loaded means already in the process, Loadable means LoadLibrary finds it, and Absent means
    // it is never found.
    const auto L = ModulePresence::Loaded;
    const auto C = ModulePresence::Loadable;
    const auto A = ModulePresence::Absent;
    // Loaded modules are looked at first and nothing is loaded for them. So C, L, L picks apiSet
    // with no loads. Only when none is loaded is each tried in order until one loads: A, C, C
    // loads ucrt, which fails, then apiSet.
    const Case cases[] = {
        {"defaults: msvcrt loaded", C, C, L, msvcrt, {}},
        {"first loaded of several", L, C, L, ucrt, {}},
        {"loaded beats loadable earlier in the order", C, L, L, apiSet, {}},
        {"last one loaded", A, C, L, msvcrt, {}},
        {"none loaded: first that loads", C, C, C, ucrt, {ucrt}},
        {"none loaded: second loads", A, C, C, apiSet, {ucrt, apiSet}},
        {"none loaded: third loads", A, A, C, msvcrt, {ucrt, apiSet, msvcrt}},
        {"none at all", A, A, A, "", {ucrt, apiSet, msvcrt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshProcess();
        standin::SetSystemModulePresence(ucrt, c.ucrt);
        standin::SetSystemModulePresence(apiSet, c.apiSet);
        standin::SetSystemModulePresence(msvcrt, c.msvcrt);

        InstallCrashHandling(kFreshcoat);

        // The load log is filtered to the three runtime names so that other libraries loaded by
        // the install, such as dbghelp.dll, don't upset the order check.
        std::vector<std::string> runtimeLoads;
        for (const std::string& name : standin::LoadLibraryCalls()) {
            if (name == ucrt || name == apiSet || name == msvcrt)
                runtimeLoads.push_back(name);
        }
        EXPECT_EQ(runtimeLoads, c.loads);
        // Every module is checked, not just the chosen one, so handlers placed in a second module
        // would fail too.
        for (const std::string& module : {ucrt, apiSet, msvcrt}) {
            SCOPED_TRACE(module);
            const bool chosen = module == c.chosen;
            EXPECT_EQ(standin::InvalidParameterHandlerOf(module),
                      chosen ? &InvalidParameterHandler : nullptr);
            EXPECT_EQ(standin::PurecallHandlerOf(module), chosen ? &PurecallHandler : nullptr);
        }
        // A chosen module gets one call per setter, two in all. With no module, neither setter is
        // called.
        EXPECT_EQ(standin::RuntimeSetterCalls().size(), c.chosen.empty() ? 0u : 2u);
        // The filter stays installed either way.
        EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), &CrashFilter);
    }
}

TEST_F(CrashInstallTest, MissingSetterIsSkippedAndTheOtherStillSet)
{
    struct Case {
        const char* hidden;
        bool invalidParameterSet;
        bool purecallSet;
    };
    const Case cases[] = {
        {"_set_invalid_parameter_handler", false, true},
        {"_set_purecall_handler", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hidden);
        FreshProcess();
        // Handlers set before the install let the test see that a setter which ran saved them as
        // the previous ones, and that a hidden setter left them in place.
        standin::SetRuntimeHandlers("msvcrt.dll", &PreviousRuntimeHandlers::InvalidParameter,
                                    &PreviousRuntimeHandlers::Purecall);
        standin::HideExport("msvcrt.dll", c.hidden);

        InstallCrashHandling(kFreshcoat);

        EXPECT_EQ(standin::InvalidParameterHandlerOf("msvcrt.dll"),
                  c.invalidParameterSet ? &InvalidParameterHandler
                                        : &PreviousRuntimeHandlers::InvalidParameter);
        EXPECT_EQ(standin::PurecallHandlerOf("msvcrt.dll"),
                  c.purecallSet ? &PurecallHandler : &PreviousRuntimeHandlers::Purecall);
        // A previous handler is stored only when its own setter ran; otherwise the stored value
        // stays null.
        EXPECT_EQ(crashHandling.previousInvalidParameterHandler.load(),
                  c.invalidParameterSet ? &PreviousRuntimeHandlers::InvalidParameter : nullptr);
        EXPECT_EQ(crashHandling.previousPurecallHandler.load(),
                  c.purecallSet ? &PreviousRuntimeHandlers::Purecall : nullptr);
        // No other module was tried for the missing one.
        EXPECT_EQ(standin::RuntimeSetterCalls().size(), 1u);
    }
}

// Rows 11 and 23 through the installer: on by default, and with
// EnableCrashDumps=0 nothing at all, the game's entry untouched.
TEST_F(CrashInstallTest, InstallerRowsFollowEnableCrashDumps)
{
    // This is the game's import slot for SetUnhandledExceptionFilter, which the second row
    // patches.
    const std::uintptr_t entry = standin_game::ImportEntryAddress("KERNEL32.dll",
                                                                  "SetUnhandledExceptionFilter");
    // ASSERT rather than EXPECT, because every later read of the slot would be meaningless at
    // address 0.
    ASSERT_NE(entry, 0u);
    // The target is cut to 32 bits because the slot is compared through ReadDword.
    const std::uint32_t original = static_cast<std::uint32_t>(
        standin_game::OriginalImportTarget("KERNEL32.dll", "SetUnhandledExceptionFilter"));
    // This is the message the installer writes when it patches the slot. It must appear exactly
    // once when enabled and never when disabled.
    const std::string patched = "Patched KERNEL32.dll!SetUnhandledExceptionFilter";
    struct Case {
        const char* ini;
        bool installed;
    };
    const Case cases[] = {
        {"[Freshcoat]\n", true},
        {"[Freshcoat]\nEnableCrashDumps=0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        FreshProcess();
        // The ini is written to the scratch folder that FreshProcess registered as holding
        // Freshcoat.asi.
        dir.Write("Freshcoat.ini", c.ini);

        RunInstaller(kFreshcoat);

        const std::vector<std::string> lines = standin::MessageLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), patched), c.installed ? 1 : 0);
        if (c.installed) {
            EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), &CrashFilter);
            // The slot now points to SetFilterHook, so the game's own calls to
            // SetUnhandledExceptionFilter go through the hook.
            EXPECT_EQ(standin_game::ReadDword(entry),
                      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&SetFilterHook)));
            EXPECT_EQ(standin::InvalidParameterHandlerOf("msvcrt.dll"), &InvalidParameterHandler);
            EXPECT_EQ(standin::PurecallHandlerOf("msvcrt.dll"), &PurecallHandler);
        } else {
            // With EnableCrashDumps=0, neither row does anything: no filter, the slot unchanged,
            // no runtime setter called, no dump path.
            EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), nullptr);
            EXPECT_EQ(standin_game::ReadDword(entry), original);
            EXPECT_TRUE(standin::RuntimeSetterCalls().empty());
            EXPECT_EQ(crashHandling.dumpPath.load(), nullptr);
        }
    }
}

} // namespace
