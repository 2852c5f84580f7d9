// The text Faultbox shows, and its filter as the system calls it.

#include "faultbox/exception_message.h"

#include "testbed/win/exceptions_and_dialogs_control.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

extern "C" LPTOP_LEVEL_EXCEPTION_FILTER InitializeASI();

namespace {

struct TextCase {
    DWORD code;
    DWORD address;
    const char16_t* text;
};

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
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        const std::size_t length = FormatExceptionMessage(buffer, 256, c.code, c.address);
        EXPECT_EQ(std::u16string(buffer), std::u16string(c.text));
        EXPECT_EQ(length, std::u16string(c.text).size());
        EXPECT_LE(length, 52u);
    }
}

TEST(ExceptionMessage, ShortBufferIsCutNeverOverrun)
{
    struct Case {
        std::size_t capacity;
        const char16_t* text;
    };
    const Case cases[] = {{10, u"Unhandled"}, {1, u""}, {30, u"Unhandled exception: c0000005"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        WCHAR buffer[64];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        const std::size_t length = FormatExceptionMessage(buffer, c.capacity, EXCEPTION_ACCESS_VIOLATION, 0x40ABCD);
        EXPECT_EQ(std::u16string(buffer), std::u16string(c.text));
        EXPECT_EQ(length, std::u16string(c.text).size());
        for (std::size_t i = c.capacity; i < 64; ++i) EXPECT_EQ(buffer[i], u'#') << "written at " << i;
    }
    WCHAR untouched = u'#';
    EXPECT_EQ(FormatExceptionMessage(&untouched, 0, 1, 1), 0u);
    EXPECT_EQ(untouched, u'#');
}

class Filter : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }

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
        standin::Reset();
        EXPECT_EQ(Raise(c.code, c.address), EXCEPTION_EXECUTE_HANDLER);
        const auto boxes = standin::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].owner, nullptr);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].caption, u"Unhandled exception");
        EXPECT_EQ(boxes[0].type, MB_OK);
        EXPECT_EQ(boxes[0].threadId, GetCurrentThreadId());
    }
}

TEST_F(Filter, SameResultWhenTheBoxCannotBeShownOrIsAnsweredOtherwise)
{
    standin::FailNextMessageBox();
    EXPECT_EQ(Raise(EXCEPTION_ACCESS_VIOLATION, 0x40ABCD), EXCEPTION_EXECUTE_HANDLER);
    ASSERT_EQ(standin::MessageBoxes().size(), 1u);
    EXPECT_EQ(standin::MessageBoxes()[0].answer, 0);

    standin::SetMessageBoxAnswer(IDCANCEL);
    EXPECT_EQ(Raise(EXCEPTION_ACCESS_VIOLATION, 0x40ABCD), EXCEPTION_EXECUTE_HANDLER);
    EXPECT_EQ(standin::MessageBoxes().size(), 2u);
}

TEST_F(Filter, WithoutAnExceptionRecordTheBoxStillAppears)
{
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

LONG WINAPI EarlierFilter(EXCEPTION_POINTERS*)
{
    ADD_FAILURE() << "Faultbox does not chain to the filter it replaced";
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(Filter, InitializeMakesItTheTopLevelFilterWithoutChaining)
{
    SetUnhandledExceptionFilter(&EarlierFilter);
    EXPECT_EQ(InitializeASI(), &EarlierFilter);
    EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), &ShowUnhandledException);
    EXPECT_EQ(standin::UnhandledExceptionFilterCalls(),
              (std::vector<LPTOP_LEVEL_EXCEPTION_FILTER>{&EarlierFilter, &ShowUnhandledException}));

    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
    record.ExceptionAddress = reinterpret_cast<PVOID>(0x5AD85C);
    EXCEPTION_POINTERS pointers{&record, nullptr};
    EXPECT_EQ(standin::RaiseUnhandledException(&pointers), EXCEPTION_EXECUTE_HANDLER);
    ASSERT_EQ(standin::MessageBoxes().size(), 1u);
    EXPECT_EQ(standin::MessageBoxes()[0].text, u"Unhandled exception: c0000094\nAt address:\t0x5AD85C");
}

} // namespace
