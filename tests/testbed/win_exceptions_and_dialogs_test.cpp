// The stand-in's top-level exception filter and message boxes.

#include "testbed/win/exceptions_and_dialogs_control.h"
#include "testbed/win/standin_control.h"
#include "tests/testbed/convention_cases.h"

#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include <functional>

namespace {

// Counts runs of FirstFilter and SecondFilter; SetUp zeroes it so each test sees only its own
// runs.
int filterRuns = 0;

LONG WINAPI FirstFilter(EXCEPTION_POINTERS*)
{
    ++filterRuns;
    return EXCEPTION_CONTINUE_EXECUTION;
}

LONG WINAPI SecondFilter(EXCEPTION_POINTERS* pointers)
{
    ++filterRuns;
    // Gives the low byte of the exception code so the result shows which record reached the
    // filter; EXCEPTION_SINGLE_STEP is 0x80000004, giving 4. A missing record falls back to
    // EXCEPTION_EXECUTE_HANDLER.
    return pointers && pointers->ExceptionRecord ? static_cast<LONG>(pointers->ExceptionRecord->ExceptionCode & 0xFF)
                                                 : EXCEPTION_EXECUTE_HANDLER;
}

// What a filter's own box and one from another thread answered.
struct OverflowBoxes {
    // -1 is no MessageBoxW answer, so a field still at -1 means that box never returned.
    int own = -1;
    // Last error read right after the filter's own box; the stack overflow case expects
    // ERROR_STACK_OVERFLOW here.
    DWORD ownError = 0;
    int other = -1;
};
// Global because the filter and the helper thread take no context; the overflow test clears it
// before each case.
OverflowBoxes overflowBoxes;

DWORD WINAPI BoxFromAnotherThread(LPVOID)
{
    // Runs on a new thread, showing that a refusal on the faulting thread does not reach other
    // threads.
    overflowBoxes.other = MessageBoxW(nullptr, u"other", u"c", MB_OK);
    return 0;
}

LONG WINAPI BoxShowingFilter(EXCEPTION_POINTERS*)
{
    // Clearing the error first makes ownError show only what this box set.
    SetLastError(ERROR_SUCCESS);
    overflowBoxes.own = MessageBoxW(nullptr, u"own", u"c", MB_OK);
    overflowBoxes.ownError = GetLastError();
    HANDLE thread = CreateThread(nullptr, 0, &BoxFromAnotherThread, nullptr, 0, nullptr);
    // Waiting fills overflowBoxes.other before the filter returns and the test reads it.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return EXCEPTION_EXECUTE_HANDLER;
}

class WinExceptionsAndDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset clears the filter, its call log and the message box settings left by earlier
        // tests.
        standin::Reset();
        filterRuns = 0;
    }
};

TEST_F(WinExceptionsAndDialogs, FilterIsReplacedAndThePreviousOneReturned)
{
    EXPECT_EQ(standin::RaiseUnhandledException(nullptr), EXCEPTION_CONTINUE_SEARCH) << "no filter set";
    EXPECT_EQ(SetUnhandledExceptionFilter(&FirstFilter), nullptr);
    // Each call hands back the filter it replaced.
    EXPECT_EQ(SetUnhandledExceptionFilter(&SecondFilter), &FirstFilter);
    EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), &SecondFilter);

    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_SINGLE_STEP;
    EXCEPTION_POINTERS pointers{&record, nullptr};
    // SecondFilter gets this record and returns 0x80000004 & 0xFF, which is 4.
    EXPECT_EQ(standin::RaiseUnhandledException(&pointers), 4);
    EXPECT_EQ(filterRuns, 1) << "only the current filter runs";

    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), &SecondFilter);
    // Every SetUnhandledExceptionFilter call is logged in order, the nullptr one included.
    EXPECT_EQ(standin::UnhandledExceptionFilterCalls(),
              (std::vector<LPTOP_LEVEL_EXCEPTION_FILTER>{&FirstFilter, &SecondFilter, nullptr}));

    // Installing a filter just before Reset shows Reset clears both the current filter and the
    // log.
    SetUnhandledExceptionFilter(&FirstFilter);
    standin::Reset();
    EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), nullptr);
    EXPECT_TRUE(standin::UnhandledExceptionFilterCalls().empty());
}

TEST_F(WinExceptionsAndDialogs, MessageBoxRecordsAndAnswersAsThePlayer)
{
    HWND owner = reinterpret_cast<HWND>(0x1234);
    // The default answer is IDOK whatever buttons the style asks for.
    EXPECT_EQ(MessageBoxW(owner, u"text", u"caption", MB_OKCANCEL | MB_ICONERROR), IDOK);
    standin::SetMessageBoxAnswer(IDNO);
    // Null text and caption are recorded as the textNull and captionNull flags rather than as
    // strings.
    EXPECT_EQ(MessageBoxW(nullptr, nullptr, nullptr, MB_YESNO), IDNO);

    const auto boxes = standin::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].owner, owner);
    EXPECT_EQ(boxes[0].text, u"text");
    EXPECT_EQ(boxes[0].caption, u"caption");
    EXPECT_EQ(boxes[0].type, MB_OKCANCEL | MB_ICONERROR);
    EXPECT_FALSE(boxes[0].textNull);
    EXPECT_TRUE(boxes[1].textNull);
    EXPECT_TRUE(boxes[1].captionNull);
    EXPECT_EQ(boxes[1].answer, IDNO);
}

TEST_F(WinExceptionsAndDialogs, MessageBoxFailuresReturnZeroWithTheReason)
{
    SetLastError(ERROR_SUCCESS);
    // 7 is refused as a style: the result is 0 with ERROR_INVALID_MSGBOX_STYLE, yet the box is
    // still logged.
    EXPECT_EQ(MessageBoxW(nullptr, u"x", u"y", 7), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MSGBOX_STYLE));

    // The count 2 makes the next two boxes fail with ERROR_NOT_ENOUGH_MEMORY; the third one shows.
    standin::FailNextMessageBox(2);
    EXPECT_EQ(MessageBoxW(nullptr, u"x", u"y", MB_OK), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(MessageBoxW(nullptr, u"x", u"y", MB_OK), 0);
    EXPECT_EQ(MessageBoxW(nullptr, u"x", u"y", MB_OK), IDOK);
    // Four entries: the refused style, the two forced failures and the shown box.
    EXPECT_EQ(standin::MessageBoxes().size(), 4u);

    standin::SetMessageBoxAnswer(IDCANCEL);
    standin::FailNextMessageBox();
    // Reset drops the IDCANCEL answer, the pending failure and the log, so the next box answers
    // IDOK and is the only one recorded.
    standin::Reset();
    EXPECT_EQ(MessageBoxW(nullptr, u"x", u"y", MB_OK), IDOK);
    EXPECT_EQ(standin::MessageBoxes().size(), 1u);
}

} // namespace

namespace {

// A thread whose stack overflowed has too little left for a box; only that
// thread, only while its filter runs, and only for that exception.
TEST_F(WinExceptionsAndDialogs, NoBoxOnAThreadOutOfStack)
{
    SetUnhandledExceptionFilter(&BoxShowingFilter);
    struct Case {
        DWORD code;
        int own;
        DWORD ownError;
    };
    // Stack overflow makes the filter's own box return 0 with ERROR_STACK_OVERFLOW; an access
    // violation shows it normally and leaves ERROR_SUCCESS.
    const Case cases[] = {
        {EXCEPTION_STACK_OVERFLOW, 0, static_cast<DWORD>(ERROR_STACK_OVERFLOW)},
        {EXCEPTION_ACCESS_VIOLATION, IDOK, static_cast<DWORD>(ERROR_SUCCESS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        // Cleared between cases so an answer from the first case cannot pass for the second.
        overflowBoxes = {};
        EXCEPTION_RECORD record{};
        record.ExceptionCode = c.code;
        EXCEPTION_POINTERS pointers{&record, nullptr};
        EXPECT_EQ(standin::RaiseUnhandledException(&pointers), EXCEPTION_EXECUTE_HANDLER);
        EXPECT_EQ(overflowBoxes.own, c.own);
        EXPECT_EQ(overflowBoxes.ownError, c.ownError);
        // The other thread's box shows in both cases, so the refusal belongs to the faulting
        // thread alone.
        EXPECT_EQ(overflowBoxes.other, IDOK);
    }
    // Once the filter has returned, the same thread may show boxes again.
    EXPECT_EQ(MessageBoxW(nullptr, u"after", u"c", MB_OK), IDOK) << "the thread has its stack back";
}

} // namespace

namespace {

// Written by the generated filter's first instruction with esp as it was on entry.
std::uint32_t filterEntryEsp = 0;

// The filter is called as the system calls it, and what it gives back is
// looked at: each case is a filter of a few instructions.
TEST_F(WinExceptionsAndDialogs, FilterIsCalledOnAFourByteAlignedStackAndChecked)
{
    using namespace Xbyak::util;
    struct Case {
        const char* name;
        std::function<void(Xbyak::CodeGenerator&)> body;   // before the return
        bool popsArgument;
        bool registersKept;
        std::int32_t stackDifference;
    };
    std::vector<Case> cases = {
        {"keeps everything", [](Xbyak::CodeGenerator&) {}, true, true, 0},
        {"argument left on the stack", [](Xbyak::CodeGenerator&) {}, false, true, -4},
    };
    for (const convention_test::RegisterLoss& loss : convention_test::kRegisterLosses)
        cases.push_back({loss.name, loss.emit, true, false, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting clears the last report, so made starts false for each case.
        standin::Reset();
        EXPECT_FALSE(standin::LastFilterCall().made);
        // 64 bytes hold the store, the body, the mov and the return.
        Xbyak::CodeGenerator code(64);
        code.mov(ptr[reinterpret_cast<std::uintptr_t>(&filterEntryEsp)], esp);
        c.body(code);
        // Every case returns EXCEPTION_EXECUTE_HANDLER, so the raise result checks that the call
        // came back.
        code.mov(eax, EXCEPTION_EXECUTE_HANDLER);
        if (c.popsArgument)
            code.ret(4);
        else
            code.ret();
        SetUnhandledExceptionFilter(code.getCode<LPTOP_LEVEL_EXCEPTION_FILTER>());
        EXCEPTION_RECORD record{};
        EXCEPTION_POINTERS pointers{&record, nullptr};
        EXPECT_EQ(standin::RaiseUnhandledException(&pointers), EXCEPTION_EXECUTE_HANDLER);
        const standin::FilterCallReport report = standin::LastFilterCall();
        EXPECT_TRUE(report.made);
        EXPECT_EQ(report.registersKept, c.registersKept);
        EXPECT_EQ(report.stackDifference, c.stackDifference);
        // At entry esp points at the return address, so esp + 4 is esp at the call; an entry esp
        // of 0x1000 gives 0x1004, which is 4 modulo 16.
        EXPECT_EQ((filterEntryEsp + 4) % 16, 4u) << "4 bytes off a 16-byte boundary at the call";
    }
}

} // namespace
