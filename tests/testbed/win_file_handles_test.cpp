// File handles in the stand-in Windows layer: CreateFileA/W over real
// files, ReadFile, WriteFile, CloseHandle, the last errors Windows gives,
// and the open records and behaviours a test steers.

#include "testbed/win/file_handles_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

// Resetting in both SetUp and TearDown keeps handles, open records and behaviours from leaking
// between tests; dir is a new scratch directory for each test.
class FileHandles : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }

    TempDir dir;
};

// Narrow open with no security attributes or template; share defaults to 0, which shares nothing.
HANDLE OpenA(const std::string& path, DWORD access, DWORD disposition, DWORD share = 0)
{
    return CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE OpenW(const std::string& path, DWORD access, DWORD disposition, DWORD share = 0)
{
    // Widen turns the UTF-8 path into UTF-16 so the W variant opens the same path as OpenA.
    const std::u16string wide = standin::Widen(path);
    return CreateFileW(wide.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A file's bytes; "" for a folder or nothing.
std::string Contents(const std::string& path)
{
    std::error_code ignored;
    // The error_code overload does not throw, so a missing path or a folder gives "" without
    // reading.
    return std::filesystem::is_regular_file(path, ignored) ? FileBytes(path) : std::string();
}

std::uint64_t Counter()
{
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    return static_cast<std::uint64_t>(value.QuadPart);
}

// Builds over-long paths by repetition; a count of 0 or less gives "".
std::string Repeated(const std::string& part, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += part;
    return text;
}

// One refused open: prepare lays out the scratch directory, then opening name with access and
// disposition must fail with error.
struct OpenFailure {
    const char* what;
    std::function<void(const TempDir&)> prepare;
    std::string name;   // below the scratch directory
    DWORD access;
    DWORD disposition;
    DWORD error;
};

TEST_F(FileHandles, RefusedOpensGiveWindowsErrorsInBothVariantsAndMakeNothing)
{
    // file and folder return preparers that capture their names by value, so each case carries its
    // own layout.
    const auto file = [](const char* name, const char* bytes) {
        return [=](const TempDir& d) { d.Write(name, bytes); };
    };
    const auto folder = [](const char* name) {
        return [=](const TempDir& d) { std::filesystem::create_directory(d.File(name)); };
    };
    const auto nothing = [](const TempDir&) {};
    // Repeated("sub/", 65) is 260 characters and "f" makes 261, already at least MAX_PATH (260)
    // before the scratch prefix is added.
    const OpenFailure cases[] = {
        {"missing file", nothing, "absent.txt", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"missing folder", nothing, "no/absent.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"a file in the way of a folder", file("plain", "x"), "plain/inner.txt", GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_PATH_NOT_FOUND},
        {"folder opened for reading", folder("sub"), "sub", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"folder created over", folder("Freshcoat.dmp"), "Freshcoat.dmp", GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_ACCESS_DENIED},
        {"existing file, CREATE_NEW", file("old.txt", "x"), "old.txt", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        {"read-only file for writing", file("ro.txt", "keep"), "ro.txt", GENERIC_WRITE, OPEN_EXISTING,
         ERROR_ACCESS_DENIED},
        {"read-only file truncated", file("ro.txt", "keep"), "ro.txt", GENERIC_READ, CREATE_ALWAYS,
         ERROR_ACCESS_DENIED},
        {"TRUNCATE_EXISTING without write access", file("t.txt", "keep"), "t.txt", GENERIC_READ, TRUNCATE_EXISTING,
         ERROR_INVALID_PARAMETER},
        {"disposition 0", nothing, "zero.txt", GENERIC_WRITE, 0, ERROR_INVALID_PARAMETER},
        {"wildcard in the name", nothing, "a?b.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_INVALID_NAME},
        {"path of MAX_PATH characters or more", nothing, Repeated("sub/", 65) + "f", GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_FILENAME_EXCED_RANGE},
    };
    // Every case runs through both CreateFileA and CreateFileW, each in a new TempDir so no case
    // sees another's files.
    for (const bool wide : {false, true}) {
        for (const OpenFailure& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (wide ? " (W)" : " (A)"));
            standin::Reset();
            TempDir scratch;
            c.prepare(scratch);
            // Both read-only cases use ro.txt, so one chmod after prepare makes the file read-only
            // for them alone.
            if (std::filesystem::exists(scratch.File("ro.txt")))
                ::chmod(scratch.File("ro.txt").c_str(), 0444);
            const std::string path = scratch.File(c.name);
            // Taken before the open so the check below shows a refused open left the file as it
            // was.
            const std::string before = Contents(path);
            // A nonzero value no case expects, so the check below proves the open set the error
            // itself.
            SetLastError(0xDEAD);
            const HANDLE handle = wide ? OpenW(path, c.access, c.disposition) : OpenA(path, c.access, c.disposition);
            EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
            // A refused open must leave no handle counted as open.
            EXPECT_EQ(standin::OpenFileHandles(), 0u);
            EXPECT_EQ(Contents(path), before) << "the refused open changed the file";
            // OPEN_EXISTING does not create, and a path that held bytes was already a file; only
            // the other cases could wrongly make one.
            if (c.disposition != OPEN_EXISTING && before.empty()) {
                std::error_code ignored;
                EXPECT_FALSE(std::filesystem::is_regular_file(path, ignored)) << "the refused open made a file";
            }
            const std::vector<standin::FileOpenCall> calls = standin::FileOpenCalls();
            // Each open leaves exactly one record, holding the same error and
            // INVALID_HANDLE_VALUE.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].error, static_cast<DWORD>(c.error));
            EXPECT_EQ(calls[0].result, INVALID_HANDLE_VALUE);
        }
    }
}

TEST_F(FileHandles, NamesThatAreNoPathFailWithoutCrashing)
{
    const std::u16string huge(32767, u'a');
    const std::string hugeNarrow(32767, 'a');
    // 0xD800 with no low half after it and 0xDC00 with no high half before it are the surrogate
    // cases below; CreateFileW must refuse both.
    const char16_t unpaired[] = {u'x', 0xD800, u'y', 0};
    const char16_t lowAlone[] = {0xDC00, 0};
    struct Case {
        const char* what;
        std::function<HANDLE()> open;
        DWORD error;
        bool nameNull;
    };
    const Case cases[] = {
        {"null (A)", [] { return CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr); },
         ERROR_PATH_NOT_FOUND, true},
        {"null (W)", [] { return CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr); },
         ERROR_PATH_NOT_FOUND, true},
        {"empty (A)", [] { return CreateFileA("", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr); },
         ERROR_PATH_NOT_FOUND, false},
        {"empty (W)", [] { return CreateFileW(u"", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr); },
         ERROR_PATH_NOT_FOUND, false},
        {"32,767 characters (A)",
         [&] { return CreateFileA(hugeNarrow.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr); },
         ERROR_FILENAME_EXCED_RANGE, false},
        {"32,767 characters (W)",
         [&] { return CreateFileW(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr); },
         ERROR_FILENAME_EXCED_RANGE, false},
        {"unpaired high surrogate",
         [&] { return CreateFileW(unpaired, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr); },
         ERROR_INVALID_NAME, false},
        {"lone low surrogate",
         [&] { return CreateFileW(lowAlone, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr); },
         ERROR_INVALID_NAME, false},
    };
    // Kept so the working directory can be restored after the cases.
    const std::filesystem::path home = std::filesystem::current_path();
    // Empty and over-long names resolve against the working directory, so any file they wrongly
    // made would land in dir, where the is_empty check finds it.
    ASSERT_EQ(::chdir(dir.Path().c_str()), 0) << "relative names land in the scratch directory";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::Reset();
        EXPECT_EQ(c.open(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        const std::vector<standin::FileOpenCall> calls = standin::FileOpenCalls();
        ASSERT_EQ(calls.size(), 1u);
        // Null names fail like empty ones, with ERROR_PATH_NOT_FOUND; only nameNull in the record
        // tells them apart.
        EXPECT_EQ(calls[0].nameNull, c.nameNull);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "no file was made from a bad name";
    std::filesystem::current_path(home);
}

TEST_F(FileHandles, WrittenBytesReadBackInPiecesAndTheEndReadsZeroWithTrue)
{
    const std::string path = dir.File("data.bin");
    const HANDLE out = OpenW(path, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u) << "a new file leaves no error";
    // 99 must be overwritten, so the 11 below shows WriteFile set the count.
    DWORD count = 99;
    ASSERT_TRUE(WriteFile(out, "hello world", 11, &count, nullptr));
    EXPECT_EQ(count, 11u);
    EXPECT_FALSE(ReadFile(out, nullptr, 0, &count, nullptr)) << "written only";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(out));
    // The bytes are in the file once the handle is closed.
    EXPECT_EQ(FileBytes(path), "hello world");

    const HANDLE in = OpenA(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    char buffer[32] = {};
    // The position carries on between reads: 5 bytes, then the remaining 6 even though 32 were
    // asked for.
    ASSERT_TRUE(ReadFile(in, buffer, 5, &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), "hello");
    ASSERT_TRUE(ReadFile(in, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), " world");
    // Set to 99 again so the zero below must come from ReadFile.
    count = 99;
    EXPECT_TRUE(ReadFile(in, buffer, sizeof buffer, &count, nullptr)) << "the end is no failure";
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(WriteFile(in, "x", 1, &count, nullptr)) << "read only";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // One handle: out was already closed.
    EXPECT_EQ(standin::OpenFileHandles(), 1u);
    EXPECT_TRUE(CloseHandle(in));
    EXPECT_EQ(standin::OpenFileHandles(), 0u);

    // CREATE_ALWAYS over it truncates and says it existed; OPEN_ALWAYS of a
    // new name says nothing.
    const HANDLE again = OpenA(path, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    // CREATE_ALWAYS over an existing file succeeds, sets ERROR_ALREADY_EXISTS and truncates it to
    // nothing.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(FileBytes(path), "");
    const HANDLE fresh = OpenA(dir.File("new.bin"), GENERIC_READ, OPEN_ALWAYS);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    // OPEN_ALWAYS of a new name leaves error 0, and GENERIC_READ access is enough to create the
    // file.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(fresh));
}

TEST_F(FileHandles, MisusedReadsFailAndMoveNothing)
{
    // dir.Write gives back the full path of the file it wrote.
    const std::string path = dir.Write("data.bin", "abcdef");
    const HANDLE in = OpenA(path, GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    char buffer[8] = {};
    EXPECT_FALSE(ReadFile(in, buffer, 3, nullptr, nullptr)) << "no byte count and no OVERLAPPED";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    DWORD count = 99;
    // A null buffer with a nonzero length fails with ERROR_NOACCESS.
    EXPECT_FALSE(ReadFile(in, nullptr, 3, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // The forced failure sets the given error and zeroes count, and it applies to one read.
    standin::FailNextReadFile(ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(ReadFile(in, buffer, 3, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(ReadFile(in, buffer, 3, &count, nullptr)) << "one failure only";
    // All three refused reads left the position at 0, so this read gets the first three bytes.
    EXPECT_EQ(std::string(buffer, count), "abc") << "the refused reads moved the position";

    EXPECT_TRUE(CloseHandle(in));
    // A closed handle, INVALID_HANDLE_VALUE and null all get ERROR_INVALID_HANDLE from both
    // ReadFile and WriteFile.
    for (const HANDLE bad : {in, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        count = 99;
        EXPECT_FALSE(ReadFile(bad, buffer, 3, &count, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(count, 0u) << "the count is zeroed before any check";
        EXPECT_FALSE(WriteFile(bad, "x", 1, &count, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    EXPECT_FALSE(CloseHandle(in)) << "closed twice";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Closing the process pseudo handle still succeeds after a failed close.
    EXPECT_TRUE(CloseHandle(GetCurrentProcess())) << "other handle kinds still close";
}

TEST_F(FileHandles, SharingModesDecideWhetherASecondOpenJoins)
{
    // The first reader grants FILE_SHARE_READ, so a second reader that grants it too can join.
    const std::string path = dir.Write("shared.bin", "x");
    const HANDLE reader = OpenA(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const HANDLE secondReader = OpenW(path, GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    EXPECT_NE(secondReader, INVALID_HANDLE_VALUE);
    // Writing is refused because the open readers did not grant FILE_SHARE_WRITE.
    EXPECT_EQ(OpenA(path, GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE)
        << "the readers do not share writing";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The readers already hold the file, so a new open sharing nothing is refused even for
    // reading.
    EXPECT_EQ(OpenA(path, GENERIC_READ, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE) << "the new one shares nothing";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Refused for sharing; the check below shows the file was not truncated first.
    EXPECT_EQ(OpenA(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(FileBytes(path), "x") << "a refused CREATE_ALWAYS truncated the file";
    CloseHandle(reader);
    CloseHandle(secondReader);
    // With both readers closed, the same open that was refused above now succeeds.
    const HANDLE writer = OpenA(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_SHARE_READ);
    EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "free again once both are closed";
    CloseHandle(writer);
}

TEST_F(FileHandles, WideNamesBecomeUtf8PathsAndEveryOpenIsRecorded)
{
    // The narrow name carries non-ASCII UTF-8 bytes; after Widen, CreateFileW must make the file
    // under those same bytes.
    const std::u16string name = standin::Widen(dir.File("caf\xC3\xA9.txt"));
    const HANDLE handle =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(std::filesystem::exists(dir.File("caf\xC3\xA9.txt")));
    CloseHandle(handle);
    // A failed narrow open is recorded as the second entry.
    OpenA(dir.File("absent"), GENERIC_READ, OPEN_EXISTING);

    const std::vector<standin::FileOpenCall> calls = standin::FileOpenCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The record keeps the name as the UTF-8 path, the arguments as passed, the returned handle,
    // error 0 and the calling thread.
    EXPECT_EQ(calls[0].name, dir.File("caf\xC3\xA9.txt"));
    EXPECT_TRUE(calls[0].wide);
    EXPECT_FALSE(calls[0].nameNull);
    EXPECT_EQ(calls[0].access, GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(calls[0].share, static_cast<DWORD>(FILE_SHARE_READ));
    EXPECT_EQ(calls[0].disposition, static_cast<DWORD>(CREATE_NEW));
    EXPECT_EQ(calls[0].flags, FILE_FLAG_SEQUENTIAL_SCAN);
    EXPECT_EQ(calls[0].result, handle);
    EXPECT_EQ(calls[0].error, 0u);
    EXPECT_EQ(calls[0].threadId, GetCurrentThreadId());
    EXPECT_FALSE(calls[1].wide);
    EXPECT_EQ(calls[1].error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileHandles, AFolderWithoutWritePermissionRefusesNewFiles)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into any folder whatever its permissions, so there is no refusal to see";
    std::filesystem::create_directory(dir.File("locked"));
    ::chmod(dir.File("locked").c_str(), 0555);
    EXPECT_EQ(OpenA(dir.File("locked/new.txt"), GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ::chmod(dir.File("locked").c_str(), 0755);
}

TEST_F(FileHandles, BehavioursSpendClockTimeOrFailByPathOrBaseName)
{
    const std::string data = dir.Write("GAME.GXT", "text");
    // A bare name matches any path with that base name, ignoring case; 7 is the delay in
    // milliseconds and the open still goes ahead.
    standin::SetFileOpenBehaviour("game.gxt", 7);
    // A full path with delay 0 and an error: opens of exactly this path fail with
    // ERROR_SHARING_VIOLATION.
    standin::SetFileOpenBehaviour(dir.File("Water.fxo"), 0, ERROR_SHARING_VIOLATION);
    const std::uint64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<std::uint64_t>(f.QuadPart);
    }();

    std::uint64_t before = Counter();
    const HANDLE slow = OpenW(data, GENERIC_READ, OPEN_EXISTING);
    // Seven milliseconds in counter ticks: at 10,000,000 ticks per second that is 70,000. Exact
    // equality holds because the counter moves only by this delay between the two readings.
    EXPECT_EQ(Counter() - before, frequency * 7 / 1000) << "the base name matched, ignoring case";
    ASSERT_NE(slow, INVALID_HANDLE_VALUE) << "a delay alone still opens";
    CloseHandle(slow);

    before = Counter();
    EXPECT_EQ(OpenA(dir.File("Water.fxo"), GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // A failing behaviour with delay 0 spends no counter time.
    EXPECT_EQ(Counter(), before);
    EXPECT_FALSE(std::filesystem::exists(dir.File("Water.fxo"))) << "the failed open created the file";
    const HANDLE other = OpenA(dir.File("x.fxo"), GENERIC_WRITE, CREATE_ALWAYS);
    // x.fxo shares the folder and the extension but not the full path, so no behaviour applies and
    // it opens.
    EXPECT_NE(other, INVALID_HANDLE_VALUE) << "a full path matches only itself";
    CloseHandle(other);
    // Three records: the slow open, the refused Water.fxo and x.fxo.
    ASSERT_EQ(standin::FileOpenCalls().size(), 3u);
    EXPECT_EQ(standin::FileOpenCalls()[1].error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    // Reset drops both behaviours, so the same open spends no time.
    standin::Reset();
    before = Counter();
    const HANDLE plain = OpenA(data, GENERIC_READ, OPEN_EXISTING);
    EXPECT_EQ(Counter(), before) << "Reset forgot the behaviour";
    CloseHandle(plain);
}

TEST_F(FileHandles, ResetClosesEveryHandleAndOldHandlesStayUnknown)
{
    const HANDLE handle = OpenA(dir.File("kept.bin"), GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // Reset closes the handle the test still holds and clears the records; the old value is then
    // unknown to WriteFile.
    standin::Reset();
    EXPECT_EQ(standin::OpenFileHandles(), 0u);
    EXPECT_TRUE(standin::FileOpenCalls().empty());
    DWORD count = 0;
    EXPECT_FALSE(WriteFile(handle, "x", 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    const HANDLE next = OpenA(dir.File("kept.bin"), GENERIC_WRITE, OPEN_EXISTING);
    // Reusing the old value would let the stale handle reach the new file.
    EXPECT_NE(next, handle) << "handles are never handed out twice";
    CloseHandle(next);
}

} // namespace
