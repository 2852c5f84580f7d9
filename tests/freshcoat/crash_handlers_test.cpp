// The crash handlers at work: the dump and its line, the chain to the
// game's filter or the runtime's previous handler, and what happens when
// the dump cannot be written or a handler is entered again.
#include "tests/freshcoat/crash_test_support.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace crash_test;

class CrashHandlersTest : public CrashTest {};

TEST_F(CrashHandlersTest, GameCrashIsDumpedThenTheGamesLastFilterAnswers)
{
    InstallBothRows();
    // The game registers its filter twice; the second registration is the
    // one in force, and both times it is told Freshcoat's filter came first.
    standin_game::RegisterGameExceptionFilter();
    standin_game::RegisterGameExceptionFilter();
    EXPECT_EQ(standin_game::FilterTheGameGotBack(), &CrashFilter);
    EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), &CrashFilter);
    standin_game::SetGameFilterAnswer(EXCEPTION_CONTINUE_EXECUTION);

    AccessViolation crash;
    EXPECT_EQ(standin::RaiseUnhandledException(&crash.pointers), EXCEPTION_CONTINUE_EXECUTION);

    const standin::FilterCallReport call = standin::LastFilterCall();
    EXPECT_TRUE(call.registersKept);
    EXPECT_EQ(call.stackDifference, 0);
    EXPECT_EQ(standin_game::GameFilterCalls(),
              std::vector<const EXCEPTION_POINTERS*>{&crash.pointers});

    const std::optional<standin::MiniDumpContents> dump = standin::ReadMiniDump(DumpFile());
    ASSERT_TRUE(dump.has_value());
    EXPECT_EQ(dump->processId, GetCurrentProcessId());
    EXPECT_EQ(dump->type, static_cast<std::uint32_t>(MiniDumpNormal));
    EXPECT_TRUE(dump->hasException);
    EXPECT_EQ(dump->exceptionThreadId, GetCurrentThreadId());
    EXPECT_EQ(dump->exceptionCode, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(dump->exceptionAddress, standin_game::kCrashAddress);

    const std::vector<standin::MiniDumpCall> calls = standin::MiniDumpCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].exceptionParamNull);
    EXPECT_EQ(calls[0].exceptionParam.ExceptionPointers, &crash.pointers);
    EXPECT_EQ(calls[0].exceptionParam.ClientPointers, FALSE);
    EXPECT_TRUE(calls[0].userStreamNull);
    EXPECT_TRUE(calls[0].callbackNull);
    EXPECT_EQ(standin::OpenFileHandles(), 0u);

    EXPECT_EQ(standin::MessageLines(),
              std::vector<std::string>{DumpLine("Unhandled exception")});
}

// A game that puts back what it got has made Freshcoat's filter the chain:
// it runs once and answers for itself.
TEST_F(CrashHandlersTest, FilterPassedBackRunsOnceAndContinuesTheSearch)
{
    InstallBothRows();
    standin_game::RegisterGameExceptionFilter();
    standin_game::RestorePreviousExceptionFilter();
    EXPECT_EQ(crashHandling.chainedFilter.load(), &CrashFilter);

    AccessViolation crash;
    EXPECT_EQ(standin::RaiseUnhandledException(&crash.pointers), EXCEPTION_CONTINUE_SEARCH);
    EXPECT_TRUE(standin_game::GameFilterCalls().empty());
    EXPECT_EQ(standin::MiniDumpCalls().size(), 1u);
    EXPECT_EQ(standin::MessageLines(),
              std::vector<std::string>{DumpLine("Unhandled exception")});
}

// When the dump cannot be had, the chain still runs; a file that cannot be
// created gives no line, a writer that fails or is missing gives the
// failure line.
TEST_F(CrashHandlersTest, DumpFailuresStillChain)
{
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> arrange;   // before the install
        std::function<void()> arm;                      // after it
        bool failureLine;
    };
    const Case cases[] = {
        {"a folder named Freshcoat.dmp in the way",
         [](const TempDir& d) { std::filesystem::create_directory(d.File("Freshcoat.dmp")); },
         [] {}, false},
        {"a read-only Freshcoat.dmp in the way",
         [](const TempDir& d) {
             d.Write("Freshcoat.dmp", "old");
             ::chmod(d.File("Freshcoat.dmp").c_str(), 0444);
         },
         [] {}, false},
        {"the module's folder is gone",
         [](const TempDir& d) {
             standin::SetModuleFileName(kFreshcoat, d.File("gone/Freshcoat.asi"));
         },
         [] {}, false},
        {"the writer fails",
         [](const TempDir&) {}, [] { standin::FailNextMiniDumpWriteDump(ERROR_DISK_FULL); },
         true},
        {"no dbghelp.dll",
         [](const TempDir&) {
             standin::SetSystemModulePresence("dbghelp.dll", standin::ModulePresence::Absent);
         },
         [] {}, true},
        {"dbghelp.dll without the writer",
         [](const TempDir&) { standin::HideExport("dbghelp.dll", "MiniDumpWriteDump"); }, [] {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        FreshProcess(&folder);
        c.arrange(folder);
        InstallBothRows();
        standin_game::RegisterGameExceptionFilter();
        c.arm();

        AccessViolation crash;
        EXPECT_EQ(standin::RaiseUnhandledException(&crash.pointers), EXCEPTION_EXECUTE_HANDLER);
        EXPECT_EQ(standin_game::GameFilterCalls().size(), 1u);
        EXPECT_EQ(standin::MessageLines(),
                  c.failureLine ? std::vector<std::string>{"Unhandled exception: MiniDumpWriteDump failed"}
                                : std::vector<std::string>{});
        EXPECT_FALSE(standin::ReadMiniDump(folder.File("Freshcoat.dmp")).has_value());
        EXPECT_EQ(standin::OpenFileHandles(), 0u);
        ::chmod(folder.File("Freshcoat.dmp").c_str(), 0644);
    }
}

// The runtime's two reports: a dump without exception information, the
// line, then the handler the runtime had before (with five zero
// arguments), unless that one was Freshcoat's own or none.
TEST_F(CrashHandlersTest, RuntimeReportsAreDumpedThenPassedOn)
{
    enum class Previous { Other, Own, None };
    struct Case {
        const char* name;
        bool purecall;
        Previous previous;
        bool writerFails;
        std::string line;   // reason and outcome; the path is added for a written dump
    };
    const Case cases[] = {
        {"purecall", true, Previous::Other, false, "CRT purecall"},
        {"purecall, own handler before", true, Previous::Own, false, "CRT purecall"},
        {"purecall, none before", true, Previous::None, false, "CRT purecall"},
        {"purecall, writer fails", true, Previous::Other, true, "CRT purecall: MiniDumpWriteDump failed"},
        {"invalid parameter", false, Previous::Other, false, "CRT invalid parameter"},
        {"invalid parameter, own handler before", false, Previous::Own, false, "CRT invalid parameter"},
        {"invalid parameter, none before", false, Previous::None, false, "CRT invalid parameter"},
        {"invalid parameter, writer fails", false, Previous::Other, true,
         "CRT invalid parameter: MiniDumpWriteDump failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshProcess();
        switch (c.previous) {
        case Previous::Other:
            standin::SetRuntimeHandlers("msvcrt.dll", &PreviousRuntimeHandlers::InvalidParameter,
                                        &PreviousRuntimeHandlers::Purecall);
            break;
        case Previous::Own:
            standin::SetRuntimeHandlers("msvcrt.dll", &InvalidParameterHandler, &PurecallHandler);
            break;
        case Previous::None:
            break;
        }
        InstallCrashHandling(kFreshcoat);
        if (c.writerFails)
            standin::FailNextMiniDumpWriteDump();

        EXPECT_TRUE(c.purecall ? standin::RaisePureCall("msvcrt.dll")
                               : standin::RaiseInvalidParameter("msvcrt.dll"));

        const standin::HandlerCallReport call = standin::LastRuntimeHandlerCall();
        EXPECT_TRUE(call.registersKept);
        EXPECT_EQ(call.stackDifference, 0);

        const std::vector<standin::MiniDumpCall> dumps = standin::MiniDumpCalls();
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_TRUE(dumps[0].exceptionParamNull);
        if (!c.writerFails) {
            const std::optional<standin::MiniDumpContents> dump = standin::ReadMiniDump(DumpFile());
            ASSERT_TRUE(dump.has_value());
            EXPECT_FALSE(dump->hasException);
            EXPECT_EQ(dump->threadId, GetCurrentThreadId());
        }
        EXPECT_EQ(standin::MessageLines(),
                  std::vector<std::string>{c.writerFails ? c.line : DumpLine(c.line)});

        const int expectedPrevious = c.previous == Previous::Other ? 1 : 0;
        EXPECT_EQ(PreviousRuntimeHandlers::purecallCalls.load(), c.purecall ? expectedPrevious : 0);
        EXPECT_EQ(PreviousRuntimeHandlers::invalidParameterCalls.load(),
                  c.purecall ? 0 : expectedPrevious);
        if (!c.purecall && expectedPrevious == 1) {
            EXPECT_TRUE(PreviousRuntimeHandlers::argumentsAllZero.load());
        }
    }
}

// The chained filter of the re-entry cases: it sets off the inner event.
struct Inner {
    static inline std::function<LONG()> event;
    static inline std::atomic<int> calls{0};
    static inline std::atomic<LONG> answer{-2};
    static LONG WINAPI Filter(EXCEPTION_POINTERS*)
    {
        calls.fetch_add(1);
        answer.store(event());
        return EXCEPTION_EXECUTE_HANDLER;
    }
};

// A handler entered again on the thread that is already inside one, by the
// chain or by a fault while the dump is written, neither dumps nor chains:
// each crash gives one dump, one line and one call of the chain.
TEST_F(CrashHandlersTest, ReentryOnTheSameThreadStopsAtOnce)
{
    static AccessViolation second;
    struct Case {
        const char* name;
        bool duringWrite;   // else from the chained filter
        std::function<LONG()> event;
        LONG innerAnswer;   // what the inner event's handler gave back
    };
    const Case cases[] = {
        {"the chained filter calls the filter it got back", false,
         [] { return CrashFilter(&second.pointers); }, EXCEPTION_CONTINUE_SEARCH},
        {"a fault while the dump is written", true,
         [] { return standin::RaiseUnhandledException(&second.pointers); },
         EXCEPTION_CONTINUE_SEARCH},
        {"a pure-virtual call in the chained filter", false,
         [] { return standin::RaisePureCall("msvcrt.dll") ? LONG{1} : LONG{0}; }, 1},
        {"an invalid parameter while the dump is written", true,
         [] { return standin::RaiseInvalidParameter("msvcrt.dll") ? LONG{1} : LONG{0}; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshProcess();
        Inner::calls.store(0);
        Inner::answer.store(-2);
        Inner::event = c.event;
        standin::SetRuntimeHandlers("msvcrt.dll", &PreviousRuntimeHandlers::InvalidParameter,
                                    &PreviousRuntimeHandlers::Purecall);
        SetUnhandledExceptionFilter(&Inner::Filter);
        InstallCrashHandling(kFreshcoat);
        if (c.duringWrite) {
            standin::SetMiniDumpWriteHook([] { Inner::answer.store(Inner::event()); });
            crashHandling.chainedFilter.store(&CountingFilter::Filter);
        }

        AccessViolation crash;
        const LONG answer = standin::RaiseUnhandledException(&crash.pointers);

        EXPECT_EQ(Inner::answer.load(), c.innerAnswer);
        EXPECT_EQ(standin::MiniDumpCalls().size(), 1u);
        EXPECT_EQ(standin::MessageLines(),
                  std::vector<std::string>{DumpLine("Unhandled exception")});
        EXPECT_EQ(PreviousRuntimeHandlers::purecallCalls.load(), 0);
        EXPECT_EQ(PreviousRuntimeHandlers::invalidParameterCalls.load(), 0);
        if (c.duringWrite) {
            EXPECT_EQ(CountingFilter::calls.exchange(0), 1);
            EXPECT_EQ(answer, CountingFilter::kAnswer);
        } else {
            EXPECT_EQ(Inner::calls.load(), 1);
            EXPECT_EQ(answer, EXCEPTION_EXECUTE_HANDLER);
        }
        // The thread is free again: a later crash on it is dumped anew.
        standin::SetMiniDumpWriteHook(nullptr);
        Inner::event = [] { return LONG{0}; };
        standin::RaiseUnhandledException(&crash.pointers);
        EXPECT_EQ(standin::MiniDumpCalls().size(), 2u);
    }
    Inner::event = nullptr;
}

} // namespace
