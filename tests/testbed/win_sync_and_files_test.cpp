// Critical sections and GetFileAttributesA in the stand-in Windows layer.

#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace {

class SyncAndFiles : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }
};

HANDLE ThisThread()
{
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(GetCurrentThreadId()));
}

TEST_F(SyncAndFiles, CriticalSectionIsRecursiveAndExcludesOtherThreads)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EXPECT_EQ(section.OwningThread, nullptr);

    EnterCriticalSection(&section);
    EnterCriticalSection(&section);   // the owner may enter again
    EXPECT_EQ(section.OwningThread, ThisThread());
    EXPECT_EQ(section.RecursionCount, 2);

    std::atomic<int> otherGot{-1};
    std::thread([&] { otherGot = TryEnterCriticalSection(&section); }).join();
    EXPECT_EQ(otherGot.load(), FALSE);

    LeaveCriticalSection(&section);
    std::thread([&] { otherGot = TryEnterCriticalSection(&section); }).join();
    EXPECT_EQ(otherGot.load(), FALSE) << "still held once";

    LeaveCriticalSection(&section);
    EXPECT_EQ(section.OwningThread, nullptr);
    EXPECT_EQ(section.RecursionCount, 0);
    std::thread([&] {
        otherGot = TryEnterCriticalSection(&section);
        if (otherGot)
            LeaveCriticalSection(&section);
    }).join();
    EXPECT_EQ(otherGot.load(), TRUE);

    DeleteCriticalSection(&section);
}

TEST_F(SyncAndFiles, EnterWaitsForTheOwnerToLeave)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterCriticalSection(&section);
        entered = true;
        LeaveCriticalSection(&section);
    });
    // The other thread cannot get in while we hold the section, however long
    // it tries; once we leave it must get in (join would hang otherwise).
    for (int i = 0; i < 100; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(entered.load());
    LeaveCriticalSection(&section);
    other.join();
    EXPECT_TRUE(entered.load());
    DeleteCriticalSection(&section);
}

TEST_F(SyncAndFiles, MisusedSectionStopsTheProcess)
{
    CRITICAL_SECTION never{};
    EXPECT_DEATH(EnterCriticalSection(&never), "not initialized");
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EXPECT_DEATH(LeaveCriticalSection(&section), "does not own");
    DeleteCriticalSection(&section);
}

TEST_F(SyncAndFiles, FileAttributesAndErrors)
{
    TempDir dir;
    const std::string file = dir.Write("Bindery.ini", "17=W\r\n");
    const std::string readOnly = dir.Write("locked.ini", "");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    const std::string sub = dir.File("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);

    struct Case {
        std::string path;
        DWORD attributes;
        DWORD error;   // checked when attributes is INVALID_FILE_ATTRIBUTES
    };
    const Case cases[] = {
        {file, FILE_ATTRIBUTE_ARCHIVE, 0},
        {readOnly, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 0},
        {sub, FILE_ATTRIBUTE_DIRECTORY, 0},
        {sub + "/", FILE_ATTRIBUTE_DIRECTORY, 0},
        {dir.Path() + "\\Bindery.ini", FILE_ATTRIBUTE_ARCHIVE, 0},
        {dir.File("missing.ini"), INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
        {dir.File("nowhere/missing.ini"), INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {file + "/inside", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
        {"", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SetLastError(12345);
        EXPECT_EQ(GetFileAttributesA(c.path.c_str()), c.attributes);
        if (c.attributes == INVALID_FILE_ATTRIBUTES) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesA(nullptr), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

} // namespace
