// Critical sections and the file functions in the stand-in Windows layer.

#include "testbed/win/standin_control.h"
#include "testbed/win/sync_and_files_control.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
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

// Owner re-entry raises RecursionCount instead of blocking. Another thread's TryEnter fails until
// the count falls back to zero; then OwningThread is cleared and a third thread can take the
// section and release it.
TEST_F(SyncAndFiles, CriticalSectionIsRecursiveAndExcludesOtherThreads)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EXPECT_EQ(section.OwningThread, nullptr);

    EnterCriticalSection(&section);
    EnterCriticalSection(&section);   // the owner may enter again
    EXPECT_EQ(section.OwningThread, ThisThread());
    EXPECT_EQ(section.RecursionCount, 2);

    // otherGot starts at -1, which is neither FALSE nor TRUE, so a helper that never stored a
    // result fails both kinds of expectation; each helper is joined before the check, so its store
    // is visible to the load.
    std::atomic<int> otherGot{-1};
    std::thread([&] { otherGot = TryEnterCriticalSection(&section); }).join();
    EXPECT_EQ(otherGot.load(), FALSE);

    // After one Leave, RecursionCount is 1 and the section is still owned, so another thread's
    // TryEnter must still fail.
    LeaveCriticalSection(&section);
    std::thread([&] { otherGot = TryEnterCriticalSection(&section); }).join();
    EXPECT_EQ(otherGot.load(), FALSE) << "still held once";

    LeaveCriticalSection(&section);
    EXPECT_EQ(section.OwningThread, nullptr);
    EXPECT_EQ(section.RecursionCount, 0);
    // The helper leaves again if it got in, so the section is unowned when DeleteCriticalSection
    // runs.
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
    // join synchronizes with the other thread's end, so its store to entered is visible here.
    EXPECT_TRUE(entered.load());
    DeleteCriticalSection(&section);
}

// EXPECT_DEATH runs each misuse in a child process and expects it to abort with a message
// containing the given text; the parent's section and lock are left as they were.
TEST_F(SyncAndFiles, MisusedSectionStopsTheProcess)
{
    // Zero-filled and never passed to InitializeCriticalSection, which Enter is expected to detect
    // as not initialized.
    CRITICAL_SECTION never{};
    EXPECT_DEATH(EnterCriticalSection(&never), "not initialized");
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // The section is initialized but this thread never entered it, so Leave must report that the
    // caller does not own it.
    EXPECT_DEATH(LeaveCriticalSection(&section), "does not own");
    DeleteCriticalSection(&section);
    SRWLOCK lock = SRWLOCK_INIT;
    // SRWLOCK_INIT gives an unlocked lock, so an exclusive release has nothing to release.
    EXPECT_DEATH(ReleaseSRWLockExclusive(&lock), "not held");
}

// Builds a plain file, a read-only file (mode 0444) and a subdirectory in one temporary directory,
// then checks the attribute mask each path yields or, for INVALID_FILE_ATTRIBUTES, the last error.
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
    // Plain files are expected to report FILE_ATTRIBUTE_ARCHIVE; a trailing slash or a backslash
    // separator still resolves. A missing leaf gives ERROR_FILE_NOT_FOUND, while a missing parent,
    // a regular file used as a parent, or the empty path gives ERROR_PATH_NOT_FOUND.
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
        // The error is seeded with a value no case expects, so a failure path that leaves the last
        // error untouched is caught.
        SetLastError(12345);
        EXPECT_EQ(GetFileAttributesA(c.path.c_str()), c.attributes);
        if (c.attributes == INVALID_FILE_ATTRIBUTES) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    SetLastError(0);
    // A null pointer is a separate case from the empty string: it reports ERROR_INVALID_PARAMETER
    // rather than ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(GetFileAttributesA(nullptr), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Each case gets a fresh TempDir holding a source with "new" and, by target, nothing, a file with
// "old", a read-only file or a directory at the destination; it then checks the result, the files
// left behind and the one recorded call.
TEST_F(SyncAndFiles, MoveFileReplacesAsWindowsDoes)
{
    // The cases accept these two flags alone, together or not at all, and reject
    // MOVEFILE_DELAY_UNTIL_REBOOT and an unknown bit with ERROR_INVALID_PARAMETER.
    constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    struct Case {
        const char* name;
        // What stands at the target before the move: "" nothing, "file",
        // "read-only", "directory".
        std::string target;
        DWORD flags;
        BOOL result;
        DWORD error;
    };
    const Case cases[] = {
        {"new name", "", kReplace, TRUE, 0},
        {"new name, no flags", "", 0, TRUE, 0},
        {"replaces a file", "file", kReplace, TRUE, 0},
        {"replaces a file without write-through", "file", MOVEFILE_REPLACE_EXISTING, TRUE, 0},
        {"will not replace without the flag", "file", MOVEFILE_WRITE_THROUGH, FALSE, ERROR_ALREADY_EXISTS},
        {"will not replace a read-only file", "read-only", kReplace, FALSE, ERROR_ACCESS_DENIED},
        {"will not replace a directory", "directory", kReplace, FALSE, ERROR_ACCESS_DENIED},
        {"no moves at reboot", "", MOVEFILE_DELAY_UNTIL_REBOOT, FALSE, ERROR_INVALID_PARAMETER},
        {"unknown flag", "", 0x100, FALSE, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string from = dir.Write("Bindery.ini.tmp", "new");
        const std::string to = dir.File("Bindery.ini");
        if (c.target == "file" || c.target == "read-only")
            dir.Write("Bindery.ini", "old");
        // A read-only target is first written as an ordinary file above, then made read-only here.
        if (c.target == "read-only") {
            ASSERT_EQ(chmod(to.c_str(), 0444), 0);
        }
        if (c.target == "directory") {
            ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
        }
        // Clears calls recorded by earlier cases, so the size check below sees exactly the one
        // move under test.
        standin::Reset();
        SetLastError(12345);
        EXPECT_EQ(MoveFileExA(from.c_str(), to.c_str(), c.flags), c.result);
        if (c.result) {
            EXPECT_EQ(FileBytes(to), "new");
            EXPECT_FALSE(std::filesystem::exists(from));
        } else {
            // On failure nothing moves: the source keeps "new" and an existing target file keeps
            // "old".
            EXPECT_EQ(GetLastError(), c.error);
            EXPECT_EQ(FileBytes(from), "new") << "the source stays";
            if (c.target == "file" || c.target == "read-only") {
                EXPECT_EQ(FileBytes(to), "old");
            }
        }
        // Failed moves are recorded too, with result FALSE and the flags exactly as passed.
        const auto calls = standin::MoveFileCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].from, from);
        EXPECT_EQ(calls[0].to, to);
        EXPECT_EQ(calls[0].flags, c.flags);
        EXPECT_EQ(calls[0].result, c.result);
    }

    TempDir dir;
    SetLastError(0);
    // A missing source gives ERROR_FILE_NOT_FOUND even with the replace flag set.
    EXPECT_FALSE(MoveFileExA(dir.File("missing").c_str(), dir.File("other").c_str(), kReplace));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(MoveFileExA(nullptr, dir.File("other").c_str(), kReplace));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Backslashes work as separators; a refused move is one the test armed.
    const std::string from = dir.Write("a.tmp", "new");
    // Joins the directory and the name with a backslash; the move below is expected to resolve
    // this to the same file as from.
    const std::string windowsFrom = dir.Path() + "\\a.tmp";
    // The armed failure is one-shot: it makes only the next MoveFileExA return FALSE with the
    // given error and leaves the source in place, so the retry that follows succeeds.
    standin::FailNextMoveFile(ERROR_NOT_SAME_DEVICE);
    EXPECT_FALSE(MoveFileExA(windowsFrom.c_str(), dir.File("b").c_str(), kReplace));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SAME_DEVICE));
    EXPECT_TRUE(std::filesystem::exists(from));
    EXPECT_TRUE(MoveFileExA(windowsFrom.c_str(), dir.File("b").c_str(), kReplace)) << "only the next one fails";
    EXPECT_EQ(FileBytes(dir.File("b")), "new");
}

// The cases run in order against shared files: the first delete removes file, so deleting the same
// path again must report ERROR_FILE_NOT_FOUND.
TEST_F(SyncAndFiles, DeleteFileRefusesDirectoriesAndReadOnlyFiles)
{
    TempDir dir;
    const std::string file = dir.Write("Bindery.ini.tmp", "x");
    const std::string readOnly = dir.Write("locked", "x");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    const std::string sub = dir.File("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    struct Case {
        std::string path;
        BOOL result;
        DWORD error;
    };
    const Case cases[] = {
        {file, TRUE, 0},
        {file, FALSE, ERROR_FILE_NOT_FOUND},
        {readOnly, FALSE, ERROR_ACCESS_DENIED},
        {sub, FALSE, ERROR_ACCESS_DENIED},
        {dir.File("nowhere/x"), FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SetLastError(12345);
        EXPECT_EQ(DeleteFileA(c.path.c_str()), c.result);
        if (!c.result) {
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    // Refused deletes leave the read-only file and the directory in place.
    EXPECT_TRUE(std::filesystem::exists(readOnly));
    EXPECT_TRUE(std::filesystem::is_directory(sub));
    // Every delete is recorded, failed ones included, so the record holds one entry per case, in
    // case order.
    const auto calls = standin::DeleteFileCalls();
    ASSERT_EQ(calls.size(), std::size(cases));
    EXPECT_EQ(calls[0].path, file);
    EXPECT_EQ(calls[0].result, TRUE);
    EXPECT_EQ(calls[1].result, FALSE);
}

// _commit returns 0 on an open descriptor; an armed failure makes only the next call return -1
// with errno EIO; a closed descriptor gives -1 with EBADF. All four calls count, failed ones
// included.
TEST_F(SyncAndFiles, CommitWritesThroughOrFailsWhenArmed)
{
    TempDir dir;
    const std::string path = dir.File("f");
    const int descriptor = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(write(descriptor, "abc", 3), 3);
    EXPECT_EQ(_commit(descriptor), 0);
    standin::FailNextCommit();
    errno = 0;
    EXPECT_EQ(_commit(descriptor), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(_commit(descriptor), 0) << "only the next one fails";
    close(descriptor);
    errno = 0;
    EXPECT_EQ(_commit(descriptor), -1) << "a closed descriptor";
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(standin::CommitCalls(), 4);

    // Both failures are armed and then Reset is called; the commit and the move that follow must
    // both succeed, and the commit count must read zero.
    standin::FailNextCommit();
    standin::FailNextMoveFile();
    standin::Reset();
    EXPECT_EQ(standin::CommitCalls(), 0);
    const int again = open(path.c_str(), O_WRONLY);
    EXPECT_EQ(_commit(again), 0) << "Reset disarms";
    close(again);
    EXPECT_TRUE(MoveFileExA(path.c_str(), dir.File("g").c_str(), MOVEFILE_REPLACE_EXISTING));
    // The rename is a MoveFileEx call, not a delete, so the delete record stays empty.
    EXPECT_TRUE(standin::DeleteFileCalls().empty());
}

} // namespace
