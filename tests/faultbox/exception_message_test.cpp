// The text Faultbox shows, and its filter as the system calls it.

#include "faultbox/exception_message.h"

#include "testbed/win/exceptions_and_dialogs_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

// Declared here with C linkage; the last test shows it installing ShowUnhandledException as the
// top-level filter and returning the filter it replaced.
extern "C" LPTOP_LEVEL_EXCEPTION_FILTER InitializeASI();

namespace {

// An exception code and address, with the exact text the box must show for them.
struct TextCase {
    DWORD code;
    DWORD address;
    const char16_t* text;
};

// The code is written in lower-case hex without "0x" or leading zeros, the address with "0x" and
// upper-case hex, also without leading zeros: 0x0040ABCD gives "0x40ABCD", code 1 gives "1" and
// address 0 gives "0x0".
const TextCase kTexts[] = {
    {EXCEPTION_ACCESS_VIOLATION, 0x0040ABCD, u"Unhandled exception: c0000005\nAt address:\t0x40ABCD"},
    {EXCEPTION_BREAKPOINT, 0, u"Unhandled exception: 80000003\nAt address:\t0x0"},
    {0xFFFFFFFF, 0xFFFFFFFF, u"Unhandled exception: ffffffff\nAt address:\t0xFFFFFFFF"},
    {0x1, 0xA, u"Unhandled exception: 1\nAt address:\t0xA"},
    {EXCEPTION_STACK_OVERFLOW, 0x7FFE0000, u"Unhandled exception: c00000fd\nAt address:\t0x7FFE0000"},
};

TEST(ExceptionMessage, CodeInLowerCaseAndAddressInUpperCaseOnTwoLines)
{
    for (const TextCase& c : kTexts) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " at " << c.address);
        WCHAR buffer[256];
        // Filling with '#' first means a missing terminator would show up as extra characters in
        // the string compared below.
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        // The capacity passed counts the terminator; the length returned does not.
        const std::size_t length = FormatExceptionMessage(buffer, 256, c.code, c.address);
        EXPECT_EQ(std::u16string(buffer), std::u16string(c.text));
        EXPECT_EQ(length, std::u16string(c.text).size());
        // 52 is the longest possible text: 21 characters of "Unhandled exception: ", 8 code
        // digits, the line end, 12 for "At address:" and its tab, and the 10 of "0xFFFFFFFF".
        EXPECT_LE(length, 52u);
    }
}

TEST(ExceptionMessage, ShortBufferIsCutNeverOverrun)
{
    struct Case {
        std::size_t capacity;
        const char16_t* text;
    };
    // The text is cut to one character less than the capacity, plus a terminator: 10 keeps the 9
    // of "Unhandled", 30 keeps 29, and 1 leaves only the terminator.
    const Case cases[] = {{10, u"Unhandled"}, {1, u""}, {30, u"Unhandled exception: c0000005"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        WCHAR buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        const std::size_t length = FormatExceptionMessage(buffer, c.capacity, EXCEPTION_ACCESS_VIOLATION, 0x40ABCD);
        EXPECT_EQ(std::u16string(buffer), std::u16string(c.text));
        EXPECT_EQ(length, std::u16string(c.text).size());
        // Every slot from the capacity on must still hold '#'.
        for (std::size_t i = c.capacity; i < 64; ++i) EXPECT_EQ(buffer[i], u'#') << "written at " << i;
    }
    WCHAR untouched = u'#';
    // With capacity 0 nothing at all is written, not even a terminator, and the length is 0.
    EXPECT_EQ(FormatExceptionMessage(&untouched, 0, 1, 1), 0u);
    EXPECT_EQ(untouched, u'#');
}

class Filter : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }

    // Calls ShowUnhandledException directly on the current thread with a zeroed context; only the
    // code and the address are set.
    static LONG Raise(DWORD code, std::uintptr_t address)
    {
        EXCEPTION_RECORD record{};
        record.ExceptionCode = code;
        record.ExceptionAddress = reinterpret_cast<PVOID>(address);
        CONTEXT context{};
        EXCEPTION_POINTERS pointers{&record, &context};
        return ShowUnhandledException(&pointers);
    }
};

TEST_F(Filter, ShowsOneOkBoxAndLetsTheSystemEndTheProcess)
{
    for (const TextCase& c : kTexts) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " at " << c.address);
        // Reset for each case, so the box list starts empty and exactly one box is expected.
        standin::Reset();
        // Whatever the exception, the filter answers EXCEPTION_EXECUTE_HANDLER.
        EXPECT_EQ(Raise(c.code, c.address), EXCEPTION_EXECUTE_HANDLER);
        const auto boxes = standin::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].owner, nullptr);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, u"Unhandled exception");
        EXPECT_EQ(boxes[0].type, MB_OK);
        // A stack overflow's box comes from a thread of its own (below).
        if (c.code == EXCEPTION_STACK_OVERFLOW)
            EXPECT_NE(boxes[0].threadId, GetCurrentThreadId());
        else
            EXPECT_EQ(boxes[0].threadId, GetCurrentThreadId());
    }
}

TEST_F(Filter, SameResultWhenTheBoxCannotBeShownOrIsAnsweredOtherwise)
{
    // The failed box is still recorded, with answer 0, and the filter's result does not depend on
    // it.
    standin::FailNextMessageBox();
    EXPECT_EQ(Raise(EXCEPTION_ACCESS_VIOLATION, 0x40ABCD), EXCEPTION_EXECUTE_HANDLER);
    ASSERT_EQ(standin::MessageBoxes().size(), 1u);
    EXPECT_EQ(standin::MessageBoxes()[0].answer, 0);

    // A box answered with Cancel gives the same result as one answered with OK.
    standin::SetMessageBoxAnswer(IDCANCEL);
    EXPECT_EQ(Raise(EXCEPTION_ACCESS_VIOLATION, 0x40ABCD), EXCEPTION_EXECUTE_HANDLER);
    EXPECT_EQ(standin::MessageBoxes().size(), 2u);
}

TEST_F(Filter, WithoutAnExceptionRecordTheBoxStillAppears)
{
    // A missing record, or missing pointers altogether, is formatted as code 0 at address 0 and
    // not read.
    EXCEPTION_POINTERS noRecord{nullptr, nullptr};
    EXPECT_EQ(ShowUnhandledException(&noRecord), EXCEPTION_EXECUTE_HANDLER);
    EXPECT_EQ(ShowUnhandledException(nullptr), EXCEPTION_EXECUTE_HANDLER);
    const auto boxes = standin::MessageBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    for (const auto& box : boxes) {
        EXPECT_EQ(box.text, u"Unhandled exception: 0\nAt address:\t0x0");
        EXPECT_EQ(box.caption, u"Unhandled exception");
        EXPECT_EQ(box.type, MB_OK);
    }
}

// The system's way: Faultbox's filter installed, the exception raised on
// this thread, which for a stack overflow has no stack left for a box.
class StackOverflow : public Filter {
protected:
    // Each StackOverflow test starts from reset records, with Faultbox's filter installed.
    void SetUp() override
    {
        Filter::SetUp();
        InitializeASI();
    }

    // Unlike Raise, this goes through standin::RaiseUnhandledException, which reaches the filter
    // that InitializeASI installed, and then checks the report of that call.
    static LONG RaiseUnhandled(DWORD code, std::uintptr_t address)
    {
        EXCEPTION_RECORD record{};
        record.ExceptionCode = code;
        record.ExceptionAddress = reinterpret_cast<PVOID>(address);
        CONTEXT context{};
        EXCEPTION_POINTERS pointers{&record, &context};
        const LONG answer = standin::RaiseUnhandledException(&pointers);
        // Called as the system calls it, the filter gave back what it must.
        const standin::FilterCallReport call = standin::LastFilterCall();
        // Every raise below, including those that give up on a thread, must pass all three checks.
        EXPECT_TRUE(call.made);
        EXPECT_TRUE(call.registersKept);
        EXPECT_EQ(call.stackDifference, 0);
        return answer;
    }
};

TEST_F(StackOverflow, BoxComesFromANewThreadThatTheFilterWaitsFor)
{
    // The filter has already returned here, so the box on the other thread was shown and answered
    // before it did.
    EXPECT_EQ(RaiseUnhandled(EXCEPTION_STACK_OVERFLOW, 0x5AD85C), EXCEPTION_EXECUTE_HANDLER);

    const auto boxes = standin::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"Unhandled exception: c00000fd\nAt address:\t0x5AD85C");
    EXPECT_EQ(boxes[0].caption, u"Unhandled exception");
    EXPECT_EQ(boxes[0].type, MB_OK);
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_EQ(boxes[0].answer, IDOK) << "shown, not refused for want of stack";
    EXPECT_NE(boxes[0].threadId, GetCurrentThreadId());

    // The box's thread had ended, and its handle was closed, by the time
    // the filter returned.
    const auto threads = standin::Threads();
    // One overflow leaves exactly one thread on record, and it is the thread that showed the box.
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads[0].id, boxes[0].threadId);
    EXPECT_TRUE(threads[0].finished);
    EXPECT_TRUE(threads[0].handleClosed);
    EXPECT_FALSE(threads[0].conventionBroken);

    // Again, and with the player closing the box some other way.
    standin::SetMessageBoxAnswer(IDCANCEL);
    // After a Cancel answer the second overflow still gets a thread of its own and the same
    // result.
    EXPECT_EQ(RaiseUnhandled(EXCEPTION_STACK_OVERFLOW, 0x401000), EXCEPTION_EXECUTE_HANDLER);
    ASSERT_EQ(standin::MessageBoxes().size(), 2u);
    EXPECT_EQ(standin::MessageBoxes()[1].text, u"Unhandled exception: c00000fd\nAt address:\t0x401000");
    EXPECT_NE(standin::MessageBoxes()[1].threadId, GetCurrentThreadId());
}

TEST_F(StackOverflow, OtherExceptionsShowTheBoxOnTheFaultingThread)
{
    // Only EXCEPTION_STACK_OVERFLOW moves the box to another thread; the guard-page and
    // floating-point stack exceptions are shown on the faulting thread.
    for (DWORD code : {EXCEPTION_ACCESS_VIOLATION, EXCEPTION_BREAKPOINT, EXCEPTION_GUARD_PAGE,
                       EXCEPTION_FLT_STACK_CHECK}) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        standin::Reset();
        // The filter is installed again after Reset, so each code runs through a newly installed
        // filter.
        InitializeASI();
        EXPECT_EQ(RaiseUnhandled(code, 0x40ABCD), EXCEPTION_EXECUTE_HANDLER);
        const auto boxes = standin::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].threadId, GetCurrentThreadId());
        EXPECT_EQ(boxes[0].answer, IDOK);
        // No thread is created for these codes.
        EXPECT_TRUE(standin::Threads().empty());
    }
}

// Without a thread the box is still tried where the exception happened: on
// Windows it may then fail as before, and the result stays the same.
TEST_F(StackOverflow, WithoutANewThreadTheFaultingThreadTriesItself)
{
    // With thread creation failing once, the filter shows the box on the faulting thread itself.
    standin::FailNextCreateThread();
    EXPECT_EQ(RaiseUnhandled(EXCEPTION_STACK_OVERFLOW, 0x5AD85C), EXCEPTION_EXECUTE_HANDLER);
    const auto boxes = standin::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].threadId, GetCurrentThreadId());
    EXPECT_EQ(boxes[0].text, u"Unhandled exception: c00000fd\nAt address:\t0x5AD85C");
    EXPECT_TRUE(standin::Threads().empty());

    // The next overflow has its thread again.
    EXPECT_EQ(RaiseUnhandled(EXCEPTION_STACK_OVERFLOW, 0x5AD85C), EXCEPTION_EXECUTE_HANDLER);
    // One failure does not disable the thread path: the next overflow shows its box from a new
    // thread.
    ASSERT_EQ(standin::MessageBoxes().size(), 2u);
    EXPECT_NE(standin::MessageBoxes()[1].threadId, GetCurrentThreadId());
    EXPECT_EQ(standin::MessageBoxes()[1].answer, IDOK);
}

// A faulting thread that holds the loader lock keeps every new thread from
// starting: the filter gives up on its thread after a while instead of
// waiting for ever, and that thread, once it can run, shows nothing.
TEST_F(StackOverflow, AThreadThatCannotStartIsGivenUp)
{
    // Holding the loader lock during the raise keeps the box's thread from starting until the lock
    // is released, which is after the filter has returned.
    standin::EnterLoaderLock();
    const LONG result = RaiseUnhandled(EXCEPTION_STACK_OVERFLOW, 0x5AD85C);
    standin::LeaveLoaderLock();
    EXPECT_EQ(result, EXCEPTION_EXECUTE_HANDLER);
    // Lets the late thread run to its end now that the lock is free, so its records are final
    // before they are checked.
    standin::JoinAllThreads();

    const auto boxes = standin::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u) << "only the faulting thread's own attempt";
    EXPECT_EQ(boxes[0].threadId, GetCurrentThreadId());
    ASSERT_EQ(standin::Threads().size(), 1u);
    // The late thread ends with exit code 0 and adds no box.
    EXPECT_EQ(standin::Threads()[0].exitCode, 0u);

    // Given up once, the way is free for the next overflow.
    EXPECT_EQ(RaiseUnhandled(EXCEPTION_STACK_OVERFLOW, 0x5AD85C), EXCEPTION_EXECUTE_HANDLER);
    ASSERT_EQ(standin::MessageBoxes().size(), 2u);
    EXPECT_NE(standin::MessageBoxes()[1].threadId, GetCurrentThreadId());
    EXPECT_EQ(standin::MessageBoxes()[1].answer, IDOK);
}

// Installed before InitializeASI so that its replacement can be checked; any call to it fails the
// test.
LONG WINAPI EarlierFilter(EXCEPTION_POINTERS*)
{
    ADD_FAILURE() << "Faultbox does not chain to the filter it replaced";
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(Filter, InitializeMakesItTheTopLevelFilterWithoutChaining)
{
    SetUnhandledExceptionFilter(&EarlierFilter);
    // InitializeASI hands back the filter it replaced, and the recorded
    // SetUnhandledExceptionFilter calls are the test's own followed by Faultbox's.
    EXPECT_EQ(InitializeASI(), &EarlierFilter);
    EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), &ShowUnhandledException);
    EXPECT_EQ(standin::UnhandledExceptionFilterCalls(),
              (std::vector<LPTOP_LEVEL_EXCEPTION_FILTER>{&EarlierFilter, &ShowUnhandledException}));

    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
    record.ExceptionAddress = reinterpret_cast<PVOID>(0x5AD85C);
    // A null context record is enough for the filter.
    EXCEPTION_POINTERS pointers{&record, nullptr};
    // Raised through the system path, the exception reaches only ShowUnhandledException, so
    // EarlierFilter's failure never fires.
    EXPECT_EQ(standin::RaiseUnhandledException(&pointers), EXCEPTION_EXECUTE_HANDLER);
    ASSERT_EQ(standin::MessageBoxes().size(), 1u);
    EXPECT_EQ(standin::MessageBoxes()[0].text, u"Unhandled exception: c0000094\nAt address:\t0x5AD85C");
}

} // namespace
