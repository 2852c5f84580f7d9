// Module handles and file names in the stand-in Windows layer.

#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Stands in for a mapped module: its handle is its first byte.
alignas(16) unsigned char fakeModule[256];

HMODULE FakeHandle()
{
    return reinterpret_cast<HMODULE>(fakeModule);
}

// The path is 7 + 9 + 8 + 13 characters, and the truncation table in
// FileNameIsTruncatedAsWindowsDoes is built on that length.
const std::string kPath = "/games/Corvelle/plugins/Freshcoat.asi"; // 37 characters

class Modules : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        // The range is [fakeModule, fakeModule + 256), so any address inside the array, such as
        // fakeModule + 100 or + 8 below, is attributed to this handle.
        standin::RegisterModule(FakeHandle(), kPath, reinterpret_cast<std::uintptr_t>(fakeModule),
                                reinterpret_cast<std::uintptr_t>(fakeModule) + sizeof fakeModule,
                                nullptr);
    }
    void TearDown() override { standin::UnregisterModule(FakeHandle()); }
};

TEST_F(Modules, FileNameIsTruncatedAsWindowsDoes)
{
    const DWORD length = static_cast<DWORD>(kPath.size());
    struct Case {
        DWORD size;
        DWORD result;
        std::string text;
        DWORD error; // 0: last error left alone
    };
    // Traced with length 37: a buffer of 38 or more holds the path and its NUL, so 37 comes back
    // with no error. A buffer of exactly 37 gets 36 characters and a NUL, returns the buffer size
    // and sets ERROR_INSUFFICIENT_BUFFER. Size 5 gives 4 characters, and size 1 gives only the
    // terminator.
    const Case cases[] = {
        {260, length, kPath, 0},
        {length + 1, length, kPath, 0},
        {length, length, kPath.substr(0, length - 1), ERROR_INSUFFICIENT_BUFFER},
        {5, 5, kPath.substr(0, 4), ERROR_INSUFFICIENT_BUFFER},
        {1, 1, "", ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char narrow[260];
        WCHAR wide[260];
        // Filling with '#' means the string comparisons pass only if the call wrote its
        // terminating NUL at the expected place.
        std::memset(narrow, '#', sizeof narrow);
        std::fill(std::begin(wide), std::end(wide), u'#');
        // Clearing the last error before each call lets a 0 in the table show that the success
        // cases leave it untouched.
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameA(FakeHandle(), narrow, c.size), c.result);
        EXPECT_EQ(std::string(narrow), c.text);
        EXPECT_EQ(GetLastError(), c.error);
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(FakeHandle(), wide, c.size), c.result);
        // The wide call must return the same counts and the same text, compared against the
        // widened expected narrow text.
        EXPECT_EQ(std::u16string(wide), standin::Widen(c.text));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(Modules, WideFileNamesCountUtf16Units)
{
    standin::SetModuleFileName(FakeHandle(), "/tmp/caf\xC3\xA9/\xF0\x9F\x8E\xAE.asi");
    WCHAR wide[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(FakeHandle(), wide, MAX_PATH);
    EXPECT_EQ(std::u16string(wide), u"/tmp/caf\u00E9/\U0001F3AE.asi");
    // The length counts UTF-16 units: the two-byte UTF-8 character becomes one unit and the
    // four-byte one a surrogate pair, so 5 + 4 + 1 + 2 + 4 = 16.
    EXPECT_EQ(length, 16u);
}

TEST_F(Modules, UnknownModuleHasNoFileName)
{
    char buffer[16] = "untouched";
    SetLastError(0);
    // 0x1230000 was never registered, so the call fails with a zero length and
    // ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x1230000), buffer, 16), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(Modules, NamesMatchAsTheWindowsLoaderMatchesThem)
{
    standin::RegisterSystemModule("USER32.dll");
    // The module was registered in upper case and is looked up in lower case, so name matching
    // ignores case.
    const HMODULE user32 = GetModuleHandleA("user32.dll");
    ASSERT_NE(user32, nullptr);
    EXPECT_EQ(GetModuleHandleA("User32"), user32);        // ".dll" implied
    EXPECT_EQ(GetModuleHandleW(u"USER32.DLL"), user32);
    EXPECT_EQ(GetModuleHandleA("user32."), nullptr);      // a trailing dot: no extension
    EXPECT_EQ(GetModuleHandleA("freshcoat.ASI"), FakeHandle());
    EXPECT_EQ(GetModuleHandleA("Freshcoat"), nullptr);    // would be Freshcoat.dll
    EXPECT_NE(GetModuleHandleA("kernel32"), nullptr);     // every process has it
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA("absent.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(Modules, AddressesAreAttributedToTheirModule)
{
    // FROM_ADDRESS makes the name argument an address inside a module, and UNCHANGED_REFCOUNT
    // leaves the module's reference count as it is.
    constexpr DWORD kFlags =
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    HMODULE module = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(kFlags, reinterpret_cast<LPCSTR>(fakeModule + 100), &module));
    EXPECT_EQ(module, FakeHandle());

    // A shared object nobody registered is found through the dynamic linker.
    ASSERT_TRUE(GetModuleHandleExA(kFlags, reinterpret_cast<LPCSTR>(&GetLastError), &module));
    char path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(module, path, MAX_PATH), 0u);
    EXPECT_NE(std::string(path).find("standin_windows"), std::string::npos) << path;

    // The output starts non-null so the check below shows that a failed lookup writes null into
    // it.
    module = FakeHandle();
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExA(kFlags, reinterpret_cast<LPCSTR>(0x10), &module));
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST_F(Modules, GetModuleHandleExTakesAReferenceUnlessToldNot)
{
    const auto inside = reinterpret_cast<LPCSTR>(fakeModule + 8);
    // The registration done in SetUp counts as one reference.
    EXPECT_EQ(standin::ModuleReferenceCount(FakeHandle()), 1) << "the loader's reference";
    struct Case {
        DWORD flags;
        LPCSTR name;
        int countAfter;
        bool pinnedAfter;
        BOOL found;
    };
    // Traced in order on one module: unchanged-refcount leaves 1, a plain address lookup makes 2
    // and a plain name lookup makes 3. Unchanged-refcount by name stays at 3, and PIN marks the
    // module pinned without counting. PIN combined with UNCHANGED_REFCOUNT is refused, and the
    // module stays pinned from the case before.
    const Case cases[] = {
        {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, inside, 1, false, TRUE},
        {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, inside, 2, false, TRUE},
        {0, "Freshcoat.asi", 3, false, TRUE},
        {GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, "Freshcoat.asi", 3, false, TRUE},
        {GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN, inside, 3, true, TRUE},
        // Refused: nothing found, nothing counted.
        {GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, "Freshcoat.asi", 3, true, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        HMODULE module = nullptr;
        EXPECT_EQ(GetModuleHandleExA(c.flags, c.name, &module), c.found);
        EXPECT_EQ(standin::ModuleReferenceCount(FakeHandle()), c.countAfter);
        EXPECT_EQ(standin::ModulePinned(FakeHandle()), c.pinnedAfter);
    }
    HMODULE module = nullptr;
    // Plain GetModuleHandle lookups in either width add no references.
    GetModuleHandleA("Freshcoat.asi");
    GetModuleHandleW(u"Freshcoat.asi");
    EXPECT_EQ(standin::ModuleReferenceCount(FakeHandle()), 3) << "only the Ex function counts";
    // An address outside every module fails even when a reference would have been taken.
    EXPECT_FALSE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(0x10), &module));

    // Reset drops the registration, so the count reads 0 exactly as for a handle that was never
    // registered.
    standin::Reset();
    EXPECT_EQ(standin::ModuleReferenceCount(FakeHandle()), 0) << "a fresh process has not loaded it";
    EXPECT_EQ(standin::ModuleReferenceCount(reinterpret_cast<HMODULE>(0x10)), 0);
}

TEST_F(Modules, SystemModulesExportTheStandInFunctionsOnly)
{
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(kernel32, "GetTickCount")),
              reinterpret_cast<void*>(&GetTickCount));
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(kernel32, "malloc"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // Lookups by ordinal resolve to nothing; only the null result is checked here.
    EXPECT_EQ(GetProcAddress(kernel32, reinterpret_cast<LPCSTR>(7)), nullptr); // an ordinal
}

} // namespace
