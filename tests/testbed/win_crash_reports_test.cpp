// The stand-in's minidump writer ("dbghelp.dll") and the C runtime modules'
// handler setters, with the runtime's way of calling a handler.

#include "testbed/win/crash_reports_control.h"
#include "testbed/win/file_handles_control.h"
#include "testbed/win/libraries_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/testbed/convention_cases.h"

#include <gtest/gtest.h>

#include <xbyak/xbyak.h>

#include <functional>
#include <string>

namespace {

// Resets the layer before and after each test, so that handlers, armed failures and call records
// never carry from one test to the next. Each fixture owns a TempDir for its dump file.
class CrashReports : public ::testing::Test {
protected:
    void SetUp() override { standin::Reset(); }
    void TearDown() override { standin::Reset(); }

    // CREATE_ALWAYS truncates the file on every call. FILE_SHARE_READ lets the path be read while
    // this handle is still open, as the write hook below does.
    HANDLE OpenDump(DWORD access = GENERIC_WRITE)
    {
        return CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }

    // Must stay declared before path, because path is initialised from dir and members initialise
    // in declaration order.
    TempDir dir;
    const std::string path = dir.File("Freshcoat.dmp");
};

TEST_F(CrashReports, TheWriterIsDbghelpsAndLoadsOnDemand)
{
    // Loadable only: GetModuleHandleA finds nothing until LoadLibrary runs.
    EXPECT_EQ(GetModuleHandleA("dbghelp.dll"), nullptr) << "Loadable: not there before a load";
    const HMODULE dbghelp = LoadLibraryW(u"dbghelp.dll");
    ASSERT_NE(dbghelp, nullptr);
    // The export resolves to this process's own MiniDumpWriteDump. kernel32 does not export it.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")),
              reinterpret_cast<void*>(&MiniDumpWriteDump));
    EXPECT_EQ(GetProcAddress(GetModuleHandleA("kernel32.dll"), "MiniDumpWriteDump"), nullptr);
}

TEST_F(CrashReports, TheDumpHoldsTheExceptionOrNoneAndParsesBack)
{
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = reinterpret_cast<PVOID>(0x00401A2Cu);
    EXCEPTION_POINTERS pointers{&record, nullptr};
    // The fields are thread id 0x1234, the pointers and ClientPointers FALSE. The dump must report
    // 0x1234 as the exception thread, separate from the writing thread.
    MINIDUMP_EXCEPTION_INFORMATION information{0x1234, &pointers, FALSE};

    for (const bool withException : {true, false}) {
        SCOPED_TRACE(withException ? "with an exception" : "without one");
        // Reset each pass so the records hold only this pass's call. OpenDump truncates the
        // previous pass's dump.
        standin::Reset();
        const HANDLE file = OpenDump();
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                                      withException ? &information : nullptr, nullptr, nullptr));
        EXPECT_TRUE(CloseHandle(file));

        // ReadMiniDump parses the file back. threadId is the writer's own thread, while
        // exceptionThreadId comes from the information argument.
        const std::optional<standin::MiniDumpContents> dump = standin::ReadMiniDump(path);
        ASSERT_TRUE(dump.has_value());
        EXPECT_EQ(dump->processId, GetCurrentProcessId());
        EXPECT_EQ(dump->threadId, GetCurrentThreadId());
        EXPECT_EQ(dump->type, static_cast<std::uint32_t>(MiniDumpNormal));
        EXPECT_EQ(dump->hasException, withException);
        // With no exception argument, every exception field of the dump reads 0.
        EXPECT_EQ(dump->exceptionThreadId, withException ? 0x1234u : 0u);
        EXPECT_EQ(dump->exceptionCode, withException ? EXCEPTION_ACCESS_VIOLATION : 0u);
        EXPECT_EQ(dump->exceptionAddress, withException ? 0x00401A2Cu : 0u);

        const std::vector<standin::MiniDumpCall> calls = standin::MiniDumpCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].process, GetCurrentProcess());
        EXPECT_EQ(calls[0].file, file);
        EXPECT_EQ(calls[0].exceptionParamNull, !withException);
        // The record keeps the pointers exactly as the caller passed them, not copies of what they
        // point to.
        EXPECT_EQ(calls[0].exceptionParam.ExceptionPointers, withException ? &pointers : nullptr);
        EXPECT_TRUE(calls[0].userStreamNull && calls[0].callbackNull);
        EXPECT_EQ(calls[0].callingThread, GetCurrentThreadId());
        EXPECT_EQ(calls[0].result, TRUE);
    }
}

TEST_F(CrashReports, ArgumentsTheWriterCannotUseFailAndWriteNothing)
{
    EXCEPTION_RECORD record{};
    EXCEPTION_POINTERS pointers{&record, nullptr};
    EXCEPTION_POINTERS noRecord{nullptr, nullptr};
    MINIDUMP_EXCEPTION_INFORMATION good{1, &pointers, FALSE};
    MINIDUMP_EXCEPTION_INFORMATION nullPointers{1, nullptr, FALSE};
    MINIDUMP_EXCEPTION_INFORMATION nullRecord{1, &noRecord, FALSE};
    // Only the address of streams is used, to make the user-stream argument non-null.
    int streams = 0;
    struct Case {
        const char* what;
        std::function<BOOL(HANDLE file, HANDLE readOnly)> call;
        DWORD error;
    };
    const HANDLE process = GetCurrentProcess();
    const DWORD id = GetCurrentProcessId();
    // Each case breaks exactly one rule and names the error code the writer must set for it.
    const Case cases[] = {
        {"another process handle",
         [&](HANDLE f, HANDLE) { return MiniDumpWriteDump(reinterpret_cast<HANDLE>(0x1234), id, f, MiniDumpNormal, &good, nullptr, nullptr); },
         ERROR_INVALID_HANDLE},
        {"another process id",
         [&](HANDLE f, HANDLE) { return MiniDumpWriteDump(process, id + 4, f, MiniDumpNormal, &good, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"no file handle",
         [&](HANDLE, HANDLE) { return MiniDumpWriteDump(process, id, INVALID_HANDLE_VALUE, MiniDumpNormal, &good, nullptr, nullptr); },
         ERROR_INVALID_HANDLE},
        {"a file opened for reading",
         [&](HANDLE, HANDLE r) { return MiniDumpWriteDump(process, id, r, MiniDumpNormal, &good, nullptr, nullptr); },
         ERROR_ACCESS_DENIED},
        {"unknown type bits",
         [&](HANDLE f, HANDLE) { return MiniDumpWriteDump(process, id, f, static_cast<MINIDUMP_TYPE>(0x80000000u), &good, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"user streams",
         [&](HANDLE f, HANDLE) {
             return MiniDumpWriteDump(process, id, f, MiniDumpNormal, &good,
                                      reinterpret_cast<PMINIDUMP_USER_STREAM_INFORMATION>(&streams), nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"null exception pointers",
         [&](HANDLE f, HANDLE) { return MiniDumpWriteDump(process, id, f, MiniDumpNormal, &nullPointers, nullptr, nullptr); },
         ERROR_NOACCESS},
        {"null exception record",
         [&](HANDLE f, HANDLE) { return MiniDumpWriteDump(process, id, f, MiniDumpNormal, &nullRecord, nullptr, nullptr); },
         ERROR_NOACCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::Reset();
        const HANDLE file = OpenDump();
        // A second file opened with GENERIC_READ only, so one case can pass a handle the writer
        // cannot write through.
        const HANDLE readOnly = CreateFileA(dir.File("other").c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
        // Cleared so the comparison below sees only the error set by this call.
        SetLastError(0);
        EXPECT_FALSE(c.call(file, readOnly));
        EXPECT_EQ(GetLastError(), c.error);
        CloseHandle(file);
        CloseHandle(readOnly);
        // A refused call writes nothing to either file.
        EXPECT_EQ(FileBytes(path), "");
        EXPECT_EQ(FileBytes(dir.File("other")), "");
        ASSERT_EQ(standin::MiniDumpCalls().size(), 1u);
        // Refused calls are still recorded, each with the error it set.
        EXPECT_EQ(standin::MiniDumpCalls()[0].error, c.error);
    }
}

TEST_F(CrashReports, ArmedFailuresCountDownAndTheHookRunsBeforeTheWrite)
{
    DWORD hookThread = 0;
    std::string seenByHook = "unset";
    // Captures the thread and the file's bytes at the moment the hook runs, so the test can tell
    // when that was relative to the write.
    standin::SetMiniDumpWriteHook([&] {
        hookThread = GetCurrentThreadId();
        seenByHook = FileBytes(path);
    });
    // Two armed ERROR_DISK_FULL failures. The third call writes the dump.
    standin::FailNextMiniDumpWriteDump(ERROR_DISK_FULL, 2);
    const HANDLE file = OpenDump();
    for (int call = 0; call < 2; ++call) {
        EXPECT_FALSE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, nullptr,
                                       nullptr, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
        // A failure armed this way leaves the file empty as well.
        EXPECT_EQ(FileBytes(path), "");
    }
    EXPECT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, nullptr, nullptr,
                                  nullptr));
    CloseHandle(file);
    EXPECT_EQ(hookThread, GetCurrentThreadId());
    // An empty file seen by the hook proves it ran before the bytes were written. The message is
    // shown only when that fails.
    EXPECT_EQ(seenByHook, "") << "the hook ran after the write";
    EXPECT_TRUE(standin::ReadMiniDump(path).has_value());
    // All three calls are recorded, the two armed failures included.
    EXPECT_EQ(standin::MiniDumpCalls().size(), 3u);
}

TEST_F(CrashReports, OnlyTheStandInsOwnDumpParses)
{
    const HANDLE file = OpenDump();
    ASSERT_TRUE(MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, nullptr, nullptr,
                                  nullptr));
    CloseHandle(file);
    const std::string dump = FileBytes(path);
    // The layer's dump is exactly 36 bytes. The variants below break this size or single bytes of
    // it.
    ASSERT_EQ(dump.size(), 36u);
    std::string wrongMagic = dump;
    wrongMagic[0] = 'M';
    std::string exceptionFlagTwo = dump;
    // Sets byte 20 to 2, a value the parser must refuse.
    exceptionFlagTwo[20] = 2;
    // The variants are empty, one byte short, one byte extra, a wrong first byte, and byte 20 set
    // to 2. None may parse, so the reader checks the exact length as well as the content.
    const std::string variants[] = {"", dump.substr(0, 35), dump + "x", wrongMagic, exceptionFlagTwo};
    for (const std::string& bytes : variants) {
        SCOPED_TRACE(bytes.size());
        EXPECT_FALSE(standin::ReadMiniDump(dir.Write("variant.dmp", bytes)).has_value());
    }
    EXPECT_FALSE(standin::ReadMiniDump(dir.File("absent.dmp")).has_value());
    // A directory path fails like a missing file.
    EXPECT_FALSE(standin::ReadMiniDump(dir.Path()).has_value()) << "a folder";
}

// ---- C runtime modules -------------------------------------------------------

constexpr const char* kRuntimes[] = {"ucrtbase.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "msvcrt.dll"};

using InvalidParameterSetter =
    standin::RuntimeInvalidParameterHandler(__attribute__((cdecl))*)(standin::RuntimeInvalidParameterHandler);
using PurecallSetter = standin::RuntimePurecallHandler(__attribute__((cdecl))*)(standin::RuntimePurecallHandler);

// Turns a FARPROC into a typed setter pointer by way of void*. A null export stays null.
template <class To>
To As(FARPROC export_)
{
    return reinterpret_cast<To>(reinterpret_cast<void*>(export_));
}

int invalidParameterCalls = 0;
// Starts at 1, not 0, so a handler call whose five arguments are all zero shows as a drop to 0.
std::uintptr_t invalidParameterArguments = 1;   // all five or-ed together
int purecallCalls = 0;

void __attribute__((cdecl)) NoteInvalidParameter(const WCHAR* expression, const WCHAR* function, const WCHAR* file,
                                                  unsigned line, std::uintptr_t reserved)
{
    ++invalidParameterCalls;
    // The OR is 0 only when all three text pointers are null and both line and reserved are 0. One
    // call therefore checks all five arguments.
    invalidParameterArguments = reinterpret_cast<std::uintptr_t>(expression) |
                                reinterpret_cast<std::uintptr_t>(function) |
                                reinterpret_cast<std::uintptr_t>(file) | line | reserved;
}

void __attribute__((cdecl)) NotePurecall()
{
    ++purecallCalls;
}

// A second, distinct purecall handler, so a setter's return value can be told apart from the
// handler just set.
void __attribute__((cdecl)) OtherPurecall() {}

// Besides the layer's reset, clears the globals that the free handler functions write, since these
// outlive each test.
class RuntimeModules : public CrashReports {
protected:
    void SetUp() override
    {
        CrashReports::SetUp();
        invalidParameterCalls = purecallCalls = 0;
        invalidParameterArguments = 1;
    }
};

TEST_F(RuntimeModules, PresenceDefaultsAndEachModuleItsOwnSetters)
{
    // msvcrt.dll is present from the start. The other two runtimes appear only after LoadLibrary.
    EXPECT_NE(GetModuleHandleA("msvcrt.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("ucrtbase.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("api-ms-win-crt-runtime-l1-1-0.dll"), nullptr);

    std::vector<FARPROC> seen;
    for (const char* runtime : kRuntimes) {
        SCOPED_TRACE(runtime);
        const HMODULE module = LoadLibraryA(runtime);
        ASSERT_NE(module, nullptr);
        for (const char* name : {"_set_invalid_parameter_handler", "_set_purecall_handler"}) {
            const FARPROC setter = GetProcAddress(module, name);
            ASSERT_NE(setter, nullptr) << name;
            // Six setters over three modules, and every address is distinct: no module shares a
            // setter with another.
            EXPECT_EQ(std::count(seen.begin(), seen.end(), setter), 0) << name << " shared with another module";
            seen.push_back(setter);
        }
    }

    const auto setUcrt = As<PurecallSetter>(
        GetProcAddress(GetModuleHandleA("ucrtbase.dll"), "_set_purecall_handler"));
    const auto setMsvcrt = As<PurecallSetter>(
        GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_set_purecall_handler"));
    const auto setUcrtInvalid = As<InvalidParameterSetter>(
        GetProcAddress(GetModuleHandleA("ucrtbase.dll"), "_set_invalid_parameter_handler"));
    // Each setter returns the handler it replaces: null the first time, then the handler set
    // before.
    EXPECT_EQ(setUcrt(&NotePurecall), nullptr);
    EXPECT_EQ(setUcrt(&OtherPurecall), &NotePurecall) << "the previous handler comes back";
    EXPECT_EQ(setMsvcrt(&NotePurecall), nullptr) << "msvcrt keeps its own";
    EXPECT_EQ(setUcrtInvalid(&NoteInvalidParameter), nullptr);
    // The module-name lookup ignores case, so "UCRTBASE.DLL" finds ucrtbase's handler.
    EXPECT_EQ(standin::PurecallHandlerOf("UCRTBASE.DLL"), &OtherPurecall);
    EXPECT_EQ(standin::PurecallHandlerOf("msvcrt.dll"), &NotePurecall);
    // The api-ms module keeps handler state of its own, not ucrtbase's.
    EXPECT_EQ(standin::PurecallHandlerOf("api-ms-win-crt-runtime-l1-1-0.dll"), nullptr);
    EXPECT_EQ(standin::InvalidParameterHandlerOf("ucrtbase.dll"), &NoteInvalidParameter);
    EXPECT_EQ(standin::InvalidParameterHandlerOf("msvcrt.dll"), nullptr);

    const std::vector<standin::RuntimeSetterCall> calls = standin::RuntimeSetterCalls();
    // Records follow call order: ucrt purecall twice, msvcrt purecall, then ucrt invalid
    // parameter.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].module, "ucrtbase.dll");
    EXPECT_TRUE(calls[1].purecall);
    EXPECT_EQ(calls[1].handler, reinterpret_cast<void*>(&OtherPurecall));
    EXPECT_EQ(calls[1].returned, reinterpret_cast<void*>(&NotePurecall));
    EXPECT_EQ(calls[2].module, "msvcrt.dll");
    EXPECT_FALSE(calls[3].purecall);

    // Reset clears the installed handlers and the setter records.
    standin::Reset();
    EXPECT_EQ(standin::PurecallHandlerOf("ucrtbase.dll"), nullptr);
    EXPECT_TRUE(standin::RuntimeSetterCalls().empty());
}

TEST_F(RuntimeModules, AHiddenSetterIsNotFoundAndTheOtherStays)
{
    // Hidden before the load. Only that export of that module goes missing, and looking it up
    // fails with ERROR_PROC_NOT_FOUND.
    standin::HideExport("ucrtbase.dll", "_set_purecall_handler");
    const HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
    EXPECT_EQ(GetProcAddress(ucrt, "_set_purecall_handler"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_NE(GetProcAddress(ucrt, "_set_invalid_parameter_handler"), nullptr);
    EXPECT_NE(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_set_purecall_handler"), nullptr);
}

TEST_F(RuntimeModules, RaisingCallsTheCurrentHandlerWithZerosOrReportsNone)
{
    // With no handler installed, Raise returns false, calls nothing and leaves no handler-call
    // report. An unknown module is treated the same way.
    EXPECT_FALSE(standin::RaiseInvalidParameter("msvcrt.dll")) << "no handler: the runtime would end the process";
    EXPECT_FALSE(standin::RaisePureCall("msvcrt.dll"));
    EXPECT_FALSE(standin::RaisePureCall("unknown.dll"));
    EXPECT_FALSE(standin::LastRuntimeHandlerCall().made);

    // Installs both handlers for one module directly, without going through the setter exports.
    standin::SetRuntimeHandlers("msvcrt.dll", &NoteInvalidParameter, &NotePurecall);
    EXPECT_TRUE(standin::RaiseInvalidParameter("msvcrt.dll"));
    EXPECT_EQ(invalidParameterCalls, 1);
    EXPECT_EQ(invalidParameterArguments, 0u) << "null texts, line 0, reserved 0";
    EXPECT_TRUE(standin::LastRuntimeHandlerCall().made);
    EXPECT_TRUE(standin::RaisePureCall("msvcrt.dll"));
    EXPECT_EQ(purecallCalls, 1);
    // ucrtbase has no handler of its own, and msvcrt's is never borrowed for it.
    EXPECT_FALSE(standin::RaisePureCall("ucrtbase.dll")) << "another module's handler is not used";
    EXPECT_EQ(purecallCalls, 1);
}

// Written by the generated handler through an absolute address, so it must be a global.
std::uint32_t handlerEntryEsp = 0;

TEST_F(RuntimeModules, HandlersAreCalledCdeclOnAFourByteAlignedStackAndChecked)
{
    struct Case {
        const char* name;
        void (*body)(Xbyak::CodeGenerator&);
        std::uint16_t popped;   // bytes the handler removes (cdecl: none)
        bool registersKept;
        std::int32_t stackDifference;
    };
    std::vector<Case> cases = {
        {"keeps everything", [](Xbyak::CodeGenerator&) {}, 0, true, 0},
        {"removes its arguments as stdcall would", [](Xbyak::CodeGenerator&) {}, 20, true, 20},
    };
    // Each register-loss case from the shared table emits code that clobbers a register. The
    // report must show registers not kept.
    for (const convention_test::RegisterLoss& loss : convention_test::kRegisterLosses)
        cases.push_back({loss.name, loss.emit, 0, false, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Reset();
        Xbyak::CodeGenerator code(64);
        // The first instruction stores esp at entry, when it points at the return address.
        code.mov(code.ptr[reinterpret_cast<std::uintptr_t>(&handlerEntryEsp)], code.esp);
        c.body(code);
        if (c.popped != 0)
            code.ret(c.popped);
        else
            code.ret();
        // The generated code becomes ucrtbase's invalid-parameter handler; purecall stays null.
        standin::SetRuntimeHandlers("ucrtbase.dll", code.getCode<standin::RuntimeInvalidParameterHandler>(), nullptr);
        ASSERT_TRUE(standin::RaiseInvalidParameter("ucrtbase.dll"));
        const standin::HandlerCallReport report = standin::LastRuntimeHandlerCall();
        EXPECT_TRUE(report.made);
        EXPECT_EQ(report.registersKept, c.registersKept);
        EXPECT_EQ(report.stackDifference, c.stackDifference);
        // esp + 4 is the stack pointer at the call, before the return address was pushed. It must
        // be 12 modulo 16, so 4-byte aligned but never 16-byte aligned. For example, entry esp
        // 0x0019FF08 gives 0x0019FF0C.
        EXPECT_EQ((handlerEntryEsp + 4) % 16, 12u) << "4-byte aligned only at the call";
    }
}

} // namespace
