// CreateWindowExA/W in the stand-in Windows layer: the class as a text or an
// atom, the title, the window answered, and armed failures.

#include "testbed/win/libraries_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/window_control.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class WindowCreation : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }
};

HWND CreateA(LPCSTR className, LPCSTR title, HWND parent = nullptr)
{
    return CreateWindowExA(0, className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 640, 480, parent,
                           nullptr, nullptr, nullptr);
}

HWND CreateW(LPCWSTR className, LPCWSTR title, HWND parent = nullptr)
{
    return CreateWindowExW(0, className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 640, 480, parent,
                           nullptr, nullptr, nullptr);
}

TEST_F(WindowCreation, EachCallRecordsClassOrAtomAndTitleAndAnswersARealWindow)
{
    const std::string longText(40000, 'c');
    const std::u16string longWide(40000, u'c');
    struct Case {
        const char* what;
        // The lambdas a and w fit both helpers to this one pointer type, so A and W cases share
        // the table.
        HWND (*create)(const void* className, const void* title);
        const void* className;
        const void* title;
        bool wide;
        bool classIsAtom;
        std::uint16_t atom;
        std::string recordedClass;
        // Set when the title pointer was null, which the recorded title cannot show: it is empty
        // both for a null and for an empty title.
        bool titleNull;
        std::string recordedTitle;
    };
    const auto a = [](const void* c, const void* t) { return CreateA(static_cast<LPCSTR>(c), static_cast<LPCSTR>(t)); };
    const auto w = [](const void* c, const void* t) { return CreateW(static_cast<LPCWSTR>(c), static_cast<LPCWSTR>(t)); };
    // Atoms point into the unmapped first 64 KB: reading one would fault.
    const Case cases[] = {
        {"texts (A)", a, "GameClass", "Corvelle", false, false, 0, "GameClass", false, "Corvelle"},
        {"texts (W)", w, u"GameClass", u"Corvelle \u00e9", true, false, 0, "GameClass", false, "Corvelle \xC3\xA9"},
        {"atom, null title (A)", a, MAKEINTATOM(0xC123), nullptr, false, true, 0xC123, "", true, ""},
        {"atom, empty title (W)", w, reinterpret_cast<LPCWSTR>(MAKEINTATOM(0xFFFF)), u"", true, true, 0xFFFF, "",
         false, ""},
        {"long texts (A)", a, longText.c_str(), longText.c_str(), false, false, 0, longText, false, longText},
        {"long texts (W)", w, longWide.c_str(), longWide.c_str(), true, false, 0, longText, false, longText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset inside the loop so each case finds exactly one logged call.
        standin::Reset();
        const HWND window = c.create(c.className, c.title);
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(standin::WindowExists(window));
        // A created window starts with DefWindowProcW as its procedure.
        EXPECT_EQ(standin::WindowProcedure(window), &DefWindowProcW);
        const std::vector<standin::WindowCreationCall> calls = standin::WindowCreationCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].wide, c.wide);
        EXPECT_EQ(calls[0].classIsAtom, c.classIsAtom);
        EXPECT_EQ(calls[0].atom, c.atom);
        EXPECT_EQ(calls[0].className, c.recordedClass);
        EXPECT_EQ(calls[0].titleNull, c.titleNull);
        EXPECT_EQ(calls[0].title, c.recordedTitle);
        EXPECT_EQ(calls[0].result, window);
        EXPECT_EQ(calls[0].error, 0u);
        EXPECT_EQ(calls[0].threadId, GetCurrentThreadId());
    }
}

TEST_F(WindowCreation, FailuresAnswerNullWithTheirErrorAndAreRecorded)
{
    // The armed failure applies to the next call only.
    standin::FailNextCreateWindow(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateW(u"GameClass", u"Corvelle"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    const HWND next = CreateW(u"GameClass", u"Corvelle");
    EXPECT_NE(next, nullptr) << "one failure only";

    // A null class is logged as atom 0 and refused with ERROR_CANNOT_FIND_WND_CLASS.
    EXPECT_EQ(CreateA(nullptr, "no class"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
    EXPECT_EQ(CreateA("Child", "orphan", reinterpret_cast<HWND>(0x7770)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_NE(CreateA("Child", "child", next), nullptr) << "a window of this process is a parent";

    const std::vector<standin::WindowCreationCall> calls = standin::WindowCreationCalls();
    // Five calls: the armed failure, next, the null class, the orphan and the child.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].result, nullptr);
    EXPECT_EQ(calls[0].error, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_TRUE(calls[2].classIsAtom);
    EXPECT_EQ(calls[2].atom, 0);
    EXPECT_EQ(calls[3].error, static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(WindowCreation, User32ExportsBothVariants)
{
    // GetProcAddress must return the addresses of the very functions called in the tests above.
    const HMODULE user32 = GetModuleHandleA("user32.dll");
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(user32, "CreateWindowExA")),
              reinterpret_cast<void*>(&CreateWindowExA));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(user32, "CreateWindowExW")),
              reinterpret_cast<void*>(&CreateWindowExW));
}

} // namespace
