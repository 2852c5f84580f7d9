// The game's start-up, window and exception-filter code: each call leaves
// through its import entry with the game's arguments, on a stack aligned to
// 4 bytes only, and a walk of the frame chain from inside the callee finds
// exactly the game frames the header lists.

#include "testbed/game/game_startup.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/exceptions_and_dialogs_control.h"
#include "testbed/win/file_handles_control.h"
#include "testbed/win/libraries_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"
#include "tests/testbed/convention_cases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using standin_game::StartupCall;

// Truncates a pointer to the 32-bit word that the game's stack slots hold, so pointer arguments
// compare as numbers.
std::uint32_t Word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// What the last replacement saw.
struct Seen {
    // Counts every replacement call since `seen` was last reset. A two-step start-up therefore
    // gives 2.
    int calls = 0;
    // Arguments in parameter order, with pointers and integers alike as 32-bit words.
    std::vector<std::uint32_t> arguments;
    std::string narrow;       // text of the name argument, when it is a text
    std::u16string wide;
    std::vector<std::uint32_t> frames;   // offsets from the image base, innermost first
    // The address of the first argument, which is the game's ESP just before its call pushed the
    // return address.
    std::uint32_t espAtCall = 0;
};
// Kept global because the replacements are plain functions that the game's code calls, with no way
// to hand them a context.
Seen seen;

// Fixed answers from the replacements. A later Read or Close receiving kHandle shows the game
// passed on what the open returned.
constexpr std::uint32_t kHandle = 0x4C0DE;
constexpr std::uint32_t kModule = 0x7A500000;

// Notes the frame chain as seen from the replacement that calls it.
// `firstArgument`: where the caller's ESP pointed at the call (the
// replacement's own frame may be realigned).
__attribute__((noinline)) void NoteCall(const void* replacementFrame, const void* firstArgument,
                                        std::vector<std::uint32_t> arguments)
{
    ++seen.calls;
    seen.arguments = std::move(arguments);
    seen.narrow.clear();
    seen.wide.clear();
    seen.espAtCall = Word(firstArgument);
    // The walk keeps at most 16 return addresses.
    PVOID frames[16] = {};
    // The walk starts at the replacement's own frame, so the first return address is the one back
    // into the game's code.
    const USHORT count =
        standin::WalkFramePointers(reinterpret_cast<std::uintptr_t>(replacementFrame), 0, 16, frames);
    seen.frames.clear();
    for (USHORT i = 0; i < count; ++i)
        seen.frames.push_back(Word(frames[i]) - static_cast<std::uint32_t>(standin_game::kImageBase));
}

void NoteText(const char* text)
{
    // A null name leaves the text empty, which is why the null-name cases expect "".
    if (text != nullptr) seen.narrow = text;
}

void NoteText(const WCHAR* text)
{
    if (text != nullptr) seen.wide = text;
}

HANDLE WINAPI RecordCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile)
{
    // __builtin_frame_address(0) is this replacement's frame, where the walk starts. &name is the
    // stack slot of the first argument.
    NoteCall(__builtin_frame_address(0), &name,
             {Word(name), access, share, Word(security), disposition, flags, Word(templateFile)});
    NoteText(name);
    return reinterpret_cast<HANDLE>(kHandle);
}

HANDLE WINAPI RecordCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile)
{
    NoteCall(__builtin_frame_address(0), &name,
             {Word(name), access, share, Word(security), disposition, flags, Word(templateFile)});
    NoteText(name);
    return reinterpret_cast<HANDLE>(kHandle);
}

BOOL WINAPI RecordReadFile(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD count, LPOVERLAPPED overlapped)
{
    NoteCall(__builtin_frame_address(0), &file, {Word(file), Word(buffer), bytes, Word(count), Word(overlapped)});
    // Reports one byte fewer than asked. A 2048-byte request thus shows up as 2047 bytes read only
    // if the game takes the count from this out-parameter. With no count pointer, nothing is
    // written.
    if (count != nullptr) *count = bytes - 1;   // a short read
    return TRUE;
}

BOOL WINAPI RecordCloseHandle(HANDLE handle)
{
    NoteCall(__builtin_frame_address(0), &handle, {Word(handle)});
    return TRUE;
}

HMODULE WINAPI RecordLoadLibraryA(LPCSTR name)
{
    NoteCall(__builtin_frame_address(0), &name, {Word(name)});
    NoteText(name);
    return reinterpret_cast<HMODULE>(kModule);
}

HMODULE WINAPI RecordLoadLibraryW(LPCWSTR name)
{
    NoteCall(__builtin_frame_address(0), &name, {Word(name)});
    NoteText(name);
    return reinterpret_cast<HMODULE>(kModule);
}

HWND WINAPI RecordCreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR title, DWORD style, int x, int y,
                                  int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                  LPVOID parameter)
{
    NoteCall(__builtin_frame_address(0), &exStyle,
             {exStyle, Word(className), Word(title), style, static_cast<std::uint32_t>(x),
              static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
              Word(parent), Word(menu), Word(instance), Word(parameter)});
    // A class below 0x10000 is an atom made by MAKEINTATOM, not a pointer, so it must not be read
    // as text.
    if (reinterpret_cast<std::uintptr_t>(className) >= 0x10000) seen.narrow = className;
    // The A title is widened one byte to one unit, so the A and W cases compare the same field.
    if (title != nullptr) seen.wide = std::u16string(title, title + std::char_traits<char>::length(title));
    return reinterpret_cast<HWND>(0x1DD0);
}

HWND WINAPI RecordCreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y,
                                  int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                  LPVOID parameter)
{
    NoteCall(__builtin_frame_address(0), &exStyle,
             {exStyle, Word(className), Word(title), style, static_cast<std::uint32_t>(x),
              static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
              Word(parent), Word(menu), Word(instance), Word(parameter)});
    if (reinterpret_cast<std::uintptr_t>(className) >= 0x10000) {
        const std::u16string wideClass = className;
        // The wide class is narrowed unit by unit into seen.narrow, so class names from both
        // window calls compare as narrow text.
        seen.narrow.assign(wideClass.begin(), wideClass.end());
    }
    if (title != nullptr) seen.wide = title;
    return reinterpret_cast<HWND>(0x1DD0);
}

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI RecordSetFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter)
{
    NoteCall(__builtin_frame_address(0), &filter, {Word(reinterpret_cast<const void*>(filter))});
    // A fixed value handed back as the previous filter. The game must pass exactly this value back
    // when it restores.
    return reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(static_cast<std::uintptr_t>(0x7E57F17));
}

void Hook(const char* dll, const char* function, const void* replacement)
{
    const std::uintptr_t entry = standin_game::ImportEntryAddress(dll, function);
    // A fatal assertion inside a helper ends only the helper, so SetUp goes on to install the
    // remaining hooks.
    ASSERT_NE(entry, 0u) << function;
    // Overwrites the import slot, so the game's indirect call lands in the replacement.
    standin_game::WriteDword(entry, Word(replacement));
}

// The return offset lies right after `call dword ptr [entry]` of that import.
void ExpectImportCallBefore(std::uint32_t returnOffset, const char* dll, const char* function)
{
    const std::uintptr_t returnAddress = standin_game::kImageBase + returnOffset;
    // `call dword ptr [abs32]` is FF 15 followed by a 4-byte slot address, six bytes in all. So
    // the opcode begins 6 bytes before the return address and the slot address 4 bytes before it.
    EXPECT_EQ(standin_game::ReadBytes(returnAddress - 6, 2), (std::vector<std::uint8_t>{0xFF, 0x15}));
    EXPECT_EQ(standin_game::ReadDword(returnAddress - 4), standin_game::ImportEntryAddress(dll, function));
}

class GameStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        seen = Seen{};
        Hook("KERNEL32.dll", "CreateFileA", reinterpret_cast<const void*>(&RecordCreateFileA));
        Hook("KERNEL32.dll", "CreateFileW", reinterpret_cast<const void*>(&RecordCreateFileW));
        Hook("KERNEL32.dll", "ReadFile", reinterpret_cast<const void*>(&RecordReadFile));
        Hook("KERNEL32.dll", "CloseHandle", reinterpret_cast<const void*>(&RecordCloseHandle));
        Hook("KERNEL32.dll", "LoadLibraryA", reinterpret_cast<const void*>(&RecordLoadLibraryA));
        Hook("KERNEL32.dll", "LoadLibraryW", reinterpret_cast<const void*>(&RecordLoadLibraryW));
        Hook("USER32.dll", "CreateWindowExA", reinterpret_cast<const void*>(&RecordCreateWindowExA));
        Hook("USER32.dll", "CreateWindowExW", reinterpret_cast<const void*>(&RecordCreateWindowExW));
    }
};

TEST_F(GameStartup, EachCallLeavesThroughItsEntryWithTheGamesArgumentsAndFrames)
{
    struct Case {
        const char* name;
        StartupCall call;
        const char* function;
        // Reading the cases below, the four outcome numbers run opens, reads, loads and bytes
        // read. For example, the read case expects one open, one read and 2047 bytes.
        std::vector<standin_game::StartupStep> steps;   // the last step is the one checked
        std::string narrow;
        std::u16string wide;
        standin_game::StartupOutcome outcome;
    };
    const Case cases[] = {
        {"open A", StartupCall::OpenA, "CreateFileA", {{StartupCall::OpenA, "data/Water.fxo"}},
         "data/Water.fxo", u"", {1, 0, 0, 0}},
        {"open W, text beyond one byte and an unpaired surrogate", StartupCall::OpenW, "CreateFileW",
         {{StartupCall::OpenW, "d/\xC3\xA9\xF0\x9F\x98\x80\xED\xA0\x80"}}, "", u"d/\u00E9\U0001F600\xD800",
         {1, 0, 0, 0}},
        {"open A of a null name", StartupCall::OpenA, "CreateFileA",
         {{StartupCall::OpenA, "unused", 0, true}}, "", u"", {1, 0, 0, 0}},
        {"read", StartupCall::Read, "ReadFile",
         {{StartupCall::OpenA, "GAME.GXT"}, {StartupCall::Read, "", 2048}}, "", u"", {1, 1, 0, 2047}},
        {"read without a byte count", StartupCall::Read, "ReadFile",
         {{StartupCall::OpenA, "GAME.GXT"}, {StartupCall::Read, "", 64, false, true}}, "", u"", {1, 1, 0, 0}},
        {"close", StartupCall::Close, "CloseHandle",
         {{StartupCall::OpenA, "GAME.GXT"}, {StartupCall::Close, ""}}, "", u"", {1, 0, 0, 0}},
        {"load A", StartupCall::LoadA, "LoadLibraryA", {{StartupCall::LoadA, "user32.dll"}}, "user32.dll",
         u"", {0, 0, 1, 0}},
        {"load W", StartupCall::LoadW, "LoadLibraryW",
         {{StartupCall::LoadW, "C:\\Windows\\System32\\D3D9.DLL"}}, "", u"C:\\Windows\\System32\\D3D9.DLL",
         {0, 0, 1, 0}},
        {"load W of a null name", StartupCall::LoadW, "LoadLibraryW", {{StartupCall::LoadW, "x", 0, true}}, "",
         u"", {0, 0, 1, 0}},
    };
    std::vector<std::uint32_t> returnOffsets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen = Seen{};
        const standin_game::StartupOutcome outcome = standin_game::RunGameStartup(c.steps);
        // Each step makes exactly one hooked call, so the number of calls equals the number of
        // steps.
        EXPECT_EQ(seen.calls, static_cast<int>(c.steps.size()));
        EXPECT_EQ(outcome.opens, c.outcome.opens);
        EXPECT_EQ(outcome.reads, c.outcome.reads);
        EXPECT_EQ(outcome.loads, c.outcome.loads);
        EXPECT_EQ(outcome.bytesRead, c.outcome.bytesRead);

        const standin_game::StartupStep& step = c.steps.back();
        const std::vector<std::uint32_t>& a = seen.arguments;
        switch (c.call) {
        case StartupCall::OpenA:
        case StartupCall::OpenW:
            ASSERT_EQ(a.size(), 7u);
            // A null-name step must reach the callee as a 0 argument, and any other step as a
            // non-zero pointer.
            EXPECT_EQ(a[0] == 0, step.nullText);
            // The six arguments after the name are the fixed ones the game passes on every open.
            EXPECT_EQ(std::vector<std::uint32_t>(a.begin() + 1, a.end()),
                      (std::vector<std::uint32_t>{GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING,
                                                  FILE_ATTRIBUTE_NORMAL, 0}));
            break;
        case StartupCall::Read:
            ASSERT_EQ(a.size(), 5u);
            EXPECT_EQ(a[0], kHandle);   // the open's answer
            EXPECT_NE(a[1], 0u);
            EXPECT_EQ(a[2], step.bytes);
            // A step without a byte count must pass a null count pointer. That is why that case
            // expects 0 bytes read.
            EXPECT_EQ(a[3] == 0, step.noByteCount);
            EXPECT_EQ(a[4], 0u);
            break;
        case StartupCall::Close:
            EXPECT_EQ(a, std::vector<std::uint32_t>{kHandle});
            break;
        case StartupCall::LoadA:
        case StartupCall::LoadW:
            ASSERT_EQ(a.size(), 1u);
            EXPECT_EQ(a[0] == 0, step.nullText);
            break;
        }
        // For W calls, narrow stays empty and wide holds the UTF-16 form of the step's text,
        // including the lone surrogate unit that the case name mentions.
        EXPECT_EQ(seen.narrow, c.narrow);
        EXPECT_EQ(seen.wide, c.wide);

        // Called as the game calls: ESP 4-byte aligned, never on a 16-byte boundary.
        EXPECT_EQ(seen.espAtCall % 16, 12u);
        const std::vector<std::uint32_t> frames = standin_game::StartupCallFrames(c.call);
        EXPECT_EQ(seen.frames, frames);   // the walk ends after the game's own frames
        // Three game frames: the call's own return point and two callers above it.
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0], standin_game::StartupCallReturnOffset(c.call));
        // Every case here calls a KERNEL32.dll import, so the slot is looked up there.
        ExpectImportCallBefore(frames[0], "KERNEL32.dll", c.function);
        returnOffsets.push_back(frames[0]);
    }
    // The WINAPI replacements remove their own arguments and keep registers, so the game counts no
    // fault.
    EXPECT_EQ(standin_game::StartupCallerFaults(), 0u);
    // Each kind of call returns to its own place in the game's code.
    for (StartupCall a : {StartupCall::OpenA, StartupCall::OpenW, StartupCall::Read, StartupCall::Close,
                          StartupCall::LoadA, StartupCall::LoadW})
        for (StartupCall b : {StartupCall::OpenA, StartupCall::OpenW, StartupCall::Read, StartupCall::Close,
                              StartupCall::LoadA, StartupCall::LoadW})
            if (a != b) {
                // With six kinds, this checks all 30 ordered pairs.
                EXPECT_NE(standin_game::StartupCallReturnOffset(a), standin_game::StartupCallReturnOffset(b));
            }
}

TEST_F(GameStartup, WindowCallPassesClassAtomTitleAndNullAsGiven)
{
    struct Case {
        const char* name;
        bool wide;
        const char* className;
        const char* title;
        std::string seenClass;
        std::u16string seenTitle;
    };
    const Case cases[] = {
        {"A, class and title", false, "GameWnd", "Corvelle", "GameWnd", u"Corvelle"},
        {"W, class and title", true, "GameWnd", "Corvelle \xC3\xA9", "GameWnd", u"Corvelle \u00E9"},
        {"A, atom and null title", false, MAKEINTATOM(0xC123), nullptr, "", u""},
        {"W, atom and null title", true, MAKEINTATOM(0xC123), nullptr, "", u""},
        {"W, null class", true, nullptr, "T", "", u"T"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        seen = Seen{};
        EXPECT_EQ(standin_game::CreateMainWindow(c.wide, c.className, c.title), reinterpret_cast<HWND>(0x1DD0));
        ASSERT_EQ(seen.calls, 1);
        const std::vector<std::uint32_t>& a = seen.arguments;
        ASSERT_EQ(a.size(), 12u);
        // Only an atom or a null class is compared as a raw word. A text class is checked through
        // seen.narrow.
        if (reinterpret_cast<std::uintptr_t>(c.className) < 0x10000) {
            EXPECT_EQ(a[1], Word(c.className));
        }
        EXPECT_EQ(seen.narrow, c.seenClass);
        // A null title must arrive as 0, and a given title as a non-zero pointer.
        EXPECT_EQ(a[2] == 0, c.title == nullptr);
        EXPECT_EQ(seen.wide, c.seenTitle);
        // The game passes extended style 0, the overlapped-window style and its image base as the
        // instance.
        EXPECT_EQ(a[0], 0u);
        EXPECT_EQ(a[3], static_cast<std::uint32_t>(WS_OVERLAPPEDWINDOW));
        EXPECT_EQ(a[10], static_cast<std::uint32_t>(standin_game::kImageBase));
        EXPECT_EQ(seen.espAtCall % 16, 12u);
        EXPECT_EQ(seen.frames, standin_game::MainWindowCallFrames(c.wide));
        ASSERT_EQ(seen.frames.size(), 3u);
        EXPECT_EQ(seen.frames[0], standin_game::MainWindowCallReturnOffset(c.wide));
        ExpectImportCallBefore(seen.frames[0], "USER32.dll", c.wide ? "CreateWindowExW" : "CreateWindowExA");
    }
    // The A and W window calls return to different places in the game's code.
    EXPECT_NE(standin_game::MainWindowCallReturnOffset(false), standin_game::MainWindowCallReturnOffset(true));
}

// A callee that loses a register the game expects back, or removes a word
// too few or too many: the game counts it and still returns with its own
// state.
TEST_F(GameStartup, CalleesThatLoseRegistersOrStackAreCounted)
{
    struct Loss {
        const char* name;
        void (*emit)(Xbyak::CodeGenerator&);
        // One word is the correct removal for LoadLibraryA's single argument, so only 0 or 2 words
        // count as a stack fault.
        unsigned removedWords;   // LoadLibraryA removes 1
        bool counted;
    };
    std::vector<Loss> losses = {{"kept", [](Xbyak::CodeGenerator&) {}, 1, false},
                                {"argument left on the stack", [](Xbyak::CodeGenerator&) {}, 0, true},
                                {"one word too many removed", [](Xbyak::CodeGenerator&) {}, 2, true}};
    // The register-loss callees remove the right word, so only the lost register makes them
    // counted.
    for (const auto& loss : convention_test::kRegisterLosses) losses.push_back({loss.name, loss.emit, 1, true});
    // Faults add up across the cases until Build, so the expected count is kept as a running
    // total.
    std::uint32_t expected = 0;
    for (const Loss& loss : losses) {
        SCOPED_TRACE(loss.name);
        Xbyak::CodeGenerator callee(64);
        // EAX gets the fixed module answer before the emitted loss runs.
        callee.mov(callee.eax, kModule);
        loss.emit(callee);
        // `ret 0` leaves the argument on the stack, while `ret 8` removes one word too many.
        callee.ret(4 * loss.removedWords);
        callee.ready();
        Hook("KERNEL32.dll", "LoadLibraryA", callee.getCode());
        const standin_game::StartupOutcome outcome =
            standin_game::RunGameStartup({{StartupCall::LoadA, "a.dll"}, {StartupCall::LoadA, "b.dll"}});
        // The game goes on after a faulty callee and still makes both loads.
        EXPECT_EQ(outcome.loads, 2u);
        // Two calls per run, each counted once. For example, after "argument left on the stack"
        // the total is 2, and after "one word too many removed" it is 4.
        if (loss.counted) expected += 2;
        EXPECT_EQ(standin_game::StartupCallerFaults(), expected);
    }
    standin_game::Build();
    // Build resets the fault count to zero.
    EXPECT_EQ(standin_game::StartupCallerFaults(), 0u);
}

TEST_F(GameStartup, ExceptionFilterIsRegisteredAndPassedBackThroughTheEntry)
{
    // Through the stand-in's SetUnhandledExceptionFilter, over a filter set before.
    const auto earlier = reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(static_cast<std::uintptr_t>(0x5EED0));
    SetUnhandledExceptionFilter(earlier);
    standin_game::RegisterGameExceptionFilter();
    EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), standin_game::GameExceptionFilter());
    // The game keeps whatever its SetUnhandledExceptionFilter call returned.
    EXPECT_EQ(standin_game::FilterTheGameGotBack(), earlier);
    const std::uintptr_t filter = reinterpret_cast<std::uintptr_t>(standin_game::GameExceptionFilter());
    EXPECT_GE(filter, standin_game::kImageBase);
    // The game's filter lies within its own image.
    EXPECT_LT(filter, standin_game::kImageBase + standin_game::kSizeOfImage);

    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = reinterpret_cast<PVOID>(standin_game::kCrashAddress);
    EXCEPTION_POINTERS pointers{&record, nullptr};
    // With no answer set, the game's filter returns EXCEPTION_EXECUTE_HANDLER.
    EXPECT_EQ(standin::RaiseUnhandledException(&pointers), EXCEPTION_EXECUTE_HANDLER);
    standin_game::SetGameFilterAnswer(EXCEPTION_CONTINUE_SEARCH);
    EXPECT_EQ(standin::RaiseUnhandledException(&pointers), EXCEPTION_CONTINUE_SEARCH);
    // Both raises reached the game's filter with the same pointers.
    EXPECT_EQ(standin_game::GameFilterCalls(), (std::vector<const EXCEPTION_POINTERS*>{&pointers, &pointers}));
    const standin::FilterCallReport report = standin::LastFilterCall();
    EXPECT_TRUE(report.registersKept);
    // The last filter call kept the registers and left the stack as it found it.
    EXPECT_EQ(report.stackDifference, 0);

    standin_game::RestorePreviousExceptionFilter();
    EXPECT_EQ(standin::CurrentUnhandledExceptionFilter(), earlier);
    // Three calls in order: the test's own, the game's registration, and the game's restore with
    // the value it kept.
    EXPECT_EQ(standin::UnhandledExceptionFilterCalls(),
              (std::vector<LPTOP_LEVEL_EXCEPTION_FILTER>{earlier, standin_game::GameExceptionFilter(), earlier}));

    // Whatever the entry holds is what the game calls, and it passes back
    // exactly what that call answered.
    Hook("KERNEL32.dll", "SetUnhandledExceptionFilter", reinterpret_cast<const void*>(&RecordSetFilter));
    seen = Seen{};
    standin_game::RegisterGameExceptionFilter();
    // Through the hooked entry, registration passes the address of the game's filter.
    EXPECT_EQ(seen.arguments, std::vector<std::uint32_t>{static_cast<std::uint32_t>(filter)});
    EXPECT_EQ(seen.frames.size(), 3u);
    EXPECT_EQ(seen.espAtCall % 16, 12u);
    standin_game::RestorePreviousExceptionFilter();
    EXPECT_EQ(seen.arguments, std::vector<std::uint32_t>{0x7E57F17u});
    EXPECT_EQ(standin_game::StartupCallerFaults(), 0u);

    // Build starts the game over.
    standin_game::Build();
    // After Build, the kept filter and the filter-call list are empty again, and the filter's
    // answer is back to its default.
    EXPECT_EQ(standin_game::FilterTheGameGotBack(), nullptr);
    EXPECT_TRUE(standin_game::GameFilterCalls().empty());
    standin_game::RegisterGameExceptionFilter();
    EXPECT_EQ(standin::RaiseUnhandledException(&pointers), EXCEPTION_EXECUTE_HANDLER);
}

// The standard start-up against the stand-in's own file and library
// functions: the files it made are opened, read to the byte and closed.
TEST(GameStartupOnFiles, StandardStartupReadsItsFilesAndLoadsItsLibraries)
{
    standin::Reset();
    standin_game::Build();
    TempDir dir;
    const std::vector<standin_game::StartupStep> steps = standin_game::StandardStartup(dir.Path());
    const standin_game::StartupOutcome outcome = standin_game::RunGameStartup(steps);
    EXPECT_EQ(outcome.opens, 6u);
    EXPECT_EQ(outcome.reads, 6u);
    EXPECT_EQ(outcome.loads, 3u);
    EXPECT_EQ(outcome.bytesRead, 14124u);
    // Every handle the start-up opened has been closed.
    EXPECT_EQ(standin::OpenFileHandles(), 0u);
    EXPECT_EQ(standin_game::StartupCallerFaults(), 0u);

    std::vector<std::string> opened;
    for (const standin::FileOpenCall& call : standin::FileOpenCalls()) {
        // The temporary directory prefix is cut off, and " A" or " W" marks which open function
        // was used.
        opened.push_back(call.name.substr(dir.Path().size()) + (call.wide ? " W" : " A"));
        // Only the names that contain "missing" fail to open.
        EXPECT_EQ(call.result == INVALID_HANDLE_VALUE, call.name.find("missing") != std::string::npos) << call.name;
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"/shaders/Water.fxo A", "/shaders/x.fxo A", "/text/GAME.GXT A",
                                                "/models/gmodelspc.tex W", "/data/handling.cfg A",
                                                "/data/missing.dat W"}));
    EXPECT_EQ(standin::LoadLibraryCalls(),
              (std::vector<std::string>{"user32.dll", "C:\\Windows\\System32\\D3D9.DLL", "d3d9x.dll"}));
}

} // namespace
