// Freshcoat's start-up profiler and crash dumps in the game-shaped host.
//
// The profiler's seven import hooks are placed by Freshcoat's library entry,
// so by the time the checks run every open, read, library load and window
// creation the host makes through its import entries passes through them.
// The shipped file composes its lines with no destination (the summary
// among them), so what shows here is that each call is answered as Wine
// answers it, with the caller's registers and stack as the game needs
// them. The first window call through the host's entries fails (a class
// nobody registered): the first-window handling runs on that failure.
//
// The crash: the host registers two filters of its own through its
// SetUnhandledExceptionFilter entry, then a routine laid in the host's code
// reads the unmapped first page on a thread of its own. Freshcoat's filter
// writes Freshcoat.dmp through Wine's dbghelp.dll and calls the host's last
// filter, which skips the faulting instruction and answers
// EXCEPTION_CONTINUE_EXECUTION; the thread then returns the value the
// filter left in EAX.

#include "testbed/game/image_layout_table.h"
#include "testbed/game/register_marks.h"
#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_freshcoat.h"
#include "testbed/lane/lane_plugins.h"
#include "testbed/lane/lane_report.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace lane {
namespace {

namespace layout = standin_game::layout;
using standin_game::CallLikeTheGame;
using standin_game::StrictCallOutcome;

std::uint32_t Word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

bool InModule(HMODULE module, std::uint32_t address)
{
    return module != nullptr && address != 0 && ModuleAt(address) == module;
}

std::uintptr_t Entry(const char* dll, const char* function)
{
    return layout::EntryAddress(dll, function);
}

std::uint32_t EntryTarget(const char* dll, const char* function)
{
    const std::uintptr_t entry = Entry(dll, function);
    return entry ? *reinterpret_cast<const std::uint32_t*>(entry) : 0;
}

template <typename Function>
Function Through(const char* dll, const char* function)
{
    return reinterpret_cast<Function>(static_cast<std::uintptr_t>(EntryTarget(dll, function)));
}

template <typename Function>
Function WineOwn(const char* module, const char* function)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(module), function)));
}

bool Clean(const StrictCallOutcome& outcome)
{
    return outcome.stackLeft == 0 && outcome.marksKept;
}

std::string Kept(const StrictCallOutcome& outcome)
{
    return "arguments left on the stack: " + std::to_string(outcome.stackLeft) + " bytes, registers " +
           (outcome.marksKept ? "kept" : "changed");
}

std::wstring Widened(const std::string& text)
{
    std::wstring wide(text.size() + 1, L'\0');
    const int count = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(count > 0 ? static_cast<std::size_t>(count - 1) : 0);
    return wide;
}

// ---- Start-up hooks ----------------------------------------------------------

struct HookedEntry {
    const char* dll;
    const char* function;
};
// The profiler's seven, then the crash handling's filter entry.
const HookedEntry kHookedEntries[] = {
    {"KERNEL32.dll", "CreateFileA"},     {"KERNEL32.dll", "CreateFileW"},     {"KERNEL32.dll", "ReadFile"},
    {"KERNEL32.dll", "LoadLibraryA"},    {"KERNEL32.dll", "LoadLibraryW"},    {"USER32.dll", "CreateWindowExA"},
    {"USER32.dll", "CreateWindowExW"},   {"KERNEL32.dll", "SetUnhandledExceptionFilter"},
};

void CheckEntriesPlaced(HMODULE freshcoat)
{
    std::string away;
    for (const HookedEntry& hooked : kHookedEntries) {
        const std::uint32_t target = EntryTarget(hooked.dll, hooked.function);
        if (!InModule(freshcoat, target))
            away += (away.empty() ? "" : "; ") + std::string(hooked.dll) + "!" + hooked.function + " leads to " + Hex(target);
    }
    Check("Freshcoat", "the host's import entries CreateFileA, CreateFileW, ReadFile, LoadLibraryA, LoadLibraryW, "
                       "CreateWindowExA, CreateWindowExW and SetUnhandledExceptionFilter lead into Freshcoat",
          away.empty(), away);
}

// The game's data files: the three file classes the profiler names and one
// of no class; sizes from empty to more than one 64 KB piece.
struct DataFile {
    const char* name;
    DWORD size;
    bool wide;   // opened through CreateFileW
};
const DataFile kDataFiles[] = {
    {"Water.fxo", 3000, false}, {"x.fxo", 1, true}, {"GAME.GXT", 70000, false},
    {"gmodelspc.tex", 517, true}, {"empty.dat", 0, false},
};

std::vector<std::uint8_t> Contents(const DataFile& file)
{
    std::vector<std::uint8_t> bytes(file.size);
    for (DWORD i = 0; i < file.size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + file.name[0]);
    return bytes;
}

bool WriteDataFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool wrote = bytes.empty() ||
                       (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                        written == bytes.size());
    CloseHandle(file);
    return wrote;
}

// Each file opened through CreateFileA or CreateFileW and read whole
// through ReadFile (a request 16 bytes longer than the file, then one at
// its end), every call as strict as the game's.
void CheckOpensAndReads(const std::string& dir)
{
    const std::string folder = dir + "\\startup";
    CreateDirectoryA(folder.c_str(), nullptr);
    for (const DataFile& data : kDataFiles) {
        const std::string path = folder + "\\" + data.name;
        const std::vector<std::uint8_t> expected = Contents(data);
        if (!WriteDataFile(path, expected)) {
            Check("Freshcoat", std::string("the data file ") + data.name + " is written", false,
                  "error " + std::to_string(GetLastError()));
            continue;
        }
        const std::wstring widePath = Widened(path);
        const std::uint32_t name = data.wide ? Word(widePath.c_str()) : Word(path.c_str());
        const StrictCallOutcome open =
            CallLikeTheGame(Entry("KERNEL32.dll", data.wide ? "CreateFileW" : "CreateFileA"), true,
                            {name, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0});
        const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(open.result));
        const bool opened = handle != INVALID_HANDLE_VALUE && handle != nullptr;
        std::vector<std::uint8_t> buffer(data.size + 16, 0xEE);
        DWORD read = 0xFFFFFFFF;
        DWORD atEnd = 0xFFFFFFFF;
        StrictCallOutcome first{};
        StrictCallOutcome second{};
        if (opened) {
            first = CallLikeTheGame(Entry("KERNEL32.dll", "ReadFile"), true,
                                    {Word(handle), Word(buffer.data()), static_cast<std::uint32_t>(buffer.size()),
                                     Word(&read), 0});
            second = CallLikeTheGame(Entry("KERNEL32.dll", "ReadFile"), true,
                                     {Word(handle), Word(buffer.data()), 16, Word(&atEnd), 0});
            CloseHandle(handle);
        }
        const bool same = read == data.size && std::equal(expected.begin(), expected.end(), buffer.begin());
        Check("Freshcoat", std::string("the host's ") + (data.wide ? "CreateFileW" : "CreateFileA") + " of " + data.name +
                               " (" + std::to_string(data.size) + " bytes) answers a valid handle, and its ReadFile "
                               "reads the file's bytes and then 0 at its end, each answering TRUE with ESP, EBX, "
                               "ESI, EDI and EBP kept",
              opened && Clean(open) && first.result == TRUE && Clean(first) && same && second.result == TRUE &&
                  atEnd == 0 && Clean(second),
              "handle " + Hex(open.result) + " (" + Kept(open) + "); first read " + std::to_string(first.result) +
                  " of " + std::to_string(read) + " bytes" + (same ? "" : ", not the file's") + " (" + Kept(first) +
                  "); at the end " + std::to_string(second.result) + " of " + std::to_string(atEnd) + " bytes (" +
                  Kept(second) + ")");
    }

    // Failures answer Wine's result and last error.
    using CreateFileARoutine = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    using CreateFileWRoutine = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    using ReadFileRoutine = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    const std::string missing = folder + "\\missing.fxo";
    const std::wstring missingWide = Widened(missing);
    struct Answer {
        std::uintptr_t result;
        DWORD error;
        bool operator==(const Answer&) const = default;
    };
    const auto openA = [&](CreateFileARoutine open) {
        SetLastError(0);
        const HANDLE handle = open(missing.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        return Answer{reinterpret_cast<std::uintptr_t>(handle), GetLastError()};
    };
    const auto openW = [&](CreateFileWRoutine open) {
        SetLastError(0);
        const HANDLE handle = open(missingWide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        return Answer{reinterpret_cast<std::uintptr_t>(handle), GetLastError()};
    };
    const auto readNull = [&](ReadFileRoutine readFile) {
        std::uint8_t byte = 0;
        DWORD count = 0xFFFFFFFF;
        SetLastError(0);
        const BOOL result = readFile(nullptr, &byte, 1, &count, nullptr);
        return Answer{static_cast<std::uintptr_t>(result), GetLastError()};
    };
    struct Failure {
        const char* what;
        Answer hooked, wine;
    };
    const Failure failures[] = {
        {"CreateFileA of a missing file", openA(Through<CreateFileARoutine>("KERNEL32.dll", "CreateFileA")),
         openA(WineOwn<CreateFileARoutine>("kernel32.dll", "CreateFileA"))},
        {"CreateFileW of a missing file", openW(Through<CreateFileWRoutine>("KERNEL32.dll", "CreateFileW")),
         openW(WineOwn<CreateFileWRoutine>("kernel32.dll", "CreateFileW"))},
        {"ReadFile of a null handle", readNull(Through<ReadFileRoutine>("KERNEL32.dll", "ReadFile")),
         readNull(WineOwn<ReadFileRoutine>("kernel32.dll", "ReadFile"))},
    };
    for (const Failure& failure : failures)
        Check("Freshcoat", std::string("the host's ") + failure.what + " answers " + Hex(failure.wine.result) +
                               " with last error " + std::to_string(failure.wine.error) + ", as Wine's own does",
              failure.hooked == failure.wine,
              "it answers " + Hex(failure.hooked.result) + " with last error " + std::to_string(failure.hooked.error));
}

// "user32.dll", a full path ending in "D3D9.DLL" (the two the profiler
// walks the stack for) and "d3d9x.dll", which Wine does not have.
void CheckLoads()
{
    const StrictCallOutcome user32 = CallLikeTheGame(Entry("KERNEL32.dll", "LoadLibraryA"), true, {Word("user32.dll")});
    const HMODULE user32Module = GetModuleHandleA("user32.dll");
    Check("Freshcoat", "the host's LoadLibraryA(\"user32.dll\") answers Wine's user32 module with ESP, EBX, ESI, EDI "
                       "and EBP kept",
          user32.result == Word(user32Module) && user32Module != nullptr && Clean(user32),
          "it answers " + Hex(user32.result) + ", the module is at " + Hex(Word(user32Module)) + " (" + Kept(user32) + ")");
    if (user32.result != 0) FreeLibrary(reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(user32.result)));

    wchar_t system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring path = std::wstring(system, length < MAX_PATH ? length : 0) + L"\\D3D9.DLL";
    const StrictCallOutcome d3d9 = CallLikeTheGame(Entry("KERNEL32.dll", "LoadLibraryW"), true, {Word(path.c_str())});
    // Kept loaded: the render checks load it again through the same entry.
    const HMODULE d3d9Module = GetModuleHandleW(L"d3d9.dll");
    Check("Freshcoat", "the host's LoadLibraryW of the system folder's D3D9.DLL by its full path answers Wine's d3d9 "
                       "module with ESP, EBX, ESI, EDI and EBP kept",
          d3d9.result != 0 && d3d9.result == Word(d3d9Module) && Clean(d3d9),
          "it answers " + Hex(d3d9.result) + ", the module is at " + Hex(Word(d3d9Module)) + " (" + Kept(d3d9) + ")");

    using LoadLibraryARoutine = HMODULE(WINAPI*)(LPCSTR);
    const auto load = [](LoadLibraryARoutine routine, DWORD* error) {
        SetLastError(0);
        const HMODULE module = routine("d3d9x.dll");
        *error = GetLastError();
        return module;
    };
    DWORD hookedError = 0;
    DWORD wineError = 0;
    const HMODULE hooked = load(Through<LoadLibraryARoutine>("KERNEL32.dll", "LoadLibraryA"), &hookedError);
    const HMODULE wine = load(WineOwn<LoadLibraryARoutine>("kernel32.dll", "LoadLibraryA"), &wineError);
    Check("Freshcoat", "the host's LoadLibraryA(\"d3d9x.dll\") answers " + Hex(Word(wine)) + " with last error " +
                           std::to_string(wineError) + ", as Wine's own does",
          hooked == wine && (wine != nullptr || hookedError == wineError),
          "it answers " + Hex(Word(hooked)) + " with last error " + std::to_string(hookedError));
    if (hooked) FreeLibrary(hooked);
    if (wine) FreeLibrary(wine);
}

// The first window call through the host's entries names a class nobody
// registered; then a window of a class registered by name (CreateWindowExA,
// with a title) and one by atom (CreateWindowExW, no title). One host
// process has one first window, so the lane checks the failing one; the
// test bed checks a first window that is made.
// Wine 8.0 fails a class nobody registered with ERROR_CLASS_DOES_NOT_EXIST
// (1411) where Windows sets ERROR_CANNOT_FIND_WND_CLASS (1407): the hooked
// call is compared with Wine's own, and the difference noted.
constexpr DWORD kWindowsMissingClassError = 1407;

void CheckWindows()
{
    using CreateWindowExARoutine = HWND(WINAPI*)(DWORD, LPCSTR, LPCSTR, DWORD, int, int, int, int, HWND, HMENU,
                                                 HINSTANCE, LPVOID);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    constexpr char kMissingClass[] = "CorvelleNoSuchClass";
    const auto failing = [&](CreateWindowExARoutine create, DWORD* error) {
        SetLastError(0);
        const HWND window = create(0, kMissingClass, "Corvelle", WS_OVERLAPPEDWINDOW, 0, 0, 320, 240, nullptr, nullptr,
                                   instance, nullptr);
        *error = GetLastError();
        return window;
    };
    DWORD hookedError = 0;
    DWORD wineError = 0;
    const HWND hooked = failing(Through<CreateWindowExARoutine>("USER32.dll", "CreateWindowExA"), &hookedError);
    const HWND wine = failing(WineOwn<CreateWindowExARoutine>("user32.dll", "CreateWindowExA"), &wineError);
    Check("Freshcoat", "the first window call through the host's CreateWindowExA, with a class nobody registered, "
                       "answers NULL with last error " + std::to_string(wineError) + ", as Wine's own does",
          hooked == nullptr && wine == nullptr && hookedError == wineError,
          "it answers " + Hex(Word(hooked)) + " with last error " + std::to_string(hookedError) + "; Wine's own " +
              Hex(Word(wine)));
    if (wineError != kWindowsMissingClassError)
        Note("Freshcoat", "Wine's own CreateWindowExA of a class nobody registered sets last error " +
                              std::to_string(wineError) + " (Windows sets " +
                              std::to_string(kWindowsMissingClassError) + ")");
    if (hooked) DestroyWindow(hooked);
    if (wine) DestroyWindow(wine);

    WNDCLASSEXA namedClass{};
    namedClass.cbSize = sizeof namedClass;
    namedClass.lpfnWndProc = &DefWindowProcA;
    namedClass.hInstance = instance;
    namedClass.lpszClassName = "CorvelleStartupA";
    WNDCLASSEXW atomClass{};
    atomClass.cbSize = sizeof atomClass;
    atomClass.lpfnWndProc = &DefWindowProcW;
    atomClass.hInstance = instance;
    atomClass.lpszClassName = L"CorvelleStartupW";
    const ATOM named = RegisterClassExA(&namedClass);
    const ATOM atom = RegisterClassExW(&atomClass);
    Check("Freshcoat", "the lane registers its two window classes", named != 0 && atom != 0,
          "error " + std::to_string(GetLastError()));
    if (named == 0 || atom == 0) return;

    constexpr char kTitle[] = "Corvelle";
    const StrictCallOutcome byName =
        CallLikeTheGame(Entry("USER32.dll", "CreateWindowExA"), true,
                        {0, Word(namedClass.lpszClassName), Word(kTitle), WS_OVERLAPPEDWINDOW, 40, 40, 320, 240, 0, 0,
                         Word(instance), 0});
    const auto namedWindow = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(byName.result));
    char title[32] = {};
    char className[32] = {};
    if (namedWindow != nullptr) {
        GetWindowTextA(namedWindow, title, sizeof title);
        GetClassNameA(namedWindow, className, sizeof className);
    }
    const bool namedMade = namedWindow != nullptr && IsWindow(namedWindow) && std::strcmp(title, kTitle) == 0 &&
                           std::strcmp(className, namedClass.lpszClassName) == 0;
    Check("Freshcoat", "a later CreateWindowExA through the host's entry, with a registered class and the title "
                       "\"Corvelle\", answers that window, with ESP, EBX, ESI, EDI and EBP kept",
          namedMade && Clean(byName),
          "it answers " + Hex(byName.result) + " titled \"" + title + "\" of class \"" + className + "\" (" +
              Kept(byName) + ")");
    if (namedWindow) DestroyWindow(namedWindow);

    const StrictCallOutcome byAtom =
        CallLikeTheGame(Entry("USER32.dll", "CreateWindowExW"), true,
                        {0, static_cast<std::uint32_t>(atom), 0, WS_OVERLAPPEDWINDOW, 40, 40, 320, 240, 0, 0,
                         Word(instance), 0});
    const auto atomWindow = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(byAtom.result));
    const bool atomMade = atomWindow != nullptr && IsWindow(atomWindow) && GetWindowTextLengthW(atomWindow) == 0 &&
                          GetClassLongW(atomWindow, GCW_ATOM) == atom;
    Check("Freshcoat", "a CreateWindowExW through the host's entry with the class as an atom and no title answers "
                       "that window, with ESP, EBX, ESI, EDI and EBP kept",
          atomMade && Clean(byAtom), "it answers " + Hex(byAtom.result) + " (" + Kept(byAtom) + ")");
    if (atomWindow) DestroyWindow(atomWindow);
    UnregisterClassA(namedClass.lpszClassName, instance);
    UnregisterClassW(atomClass.lpszClassName, instance);
}

// ---- Crash dump --------------------------------------------------------------

// Free code of the host's image, outside every routine the lane lays: the
// routine a crashing thread starts at. It reads the first page, which is
// never mapped, and returns EAX (a thread routine: stdcall, one argument).
constexpr std::uintptr_t kCrashRoutine = 0x4D1000;
constexpr std::uintptr_t kFaultAt = kCrashRoutine + 3;
constexpr std::uint8_t kCrashCode[] = {
    0x55,                            // push ebp
    0x8B, 0xEC,                      // mov ebp, esp
    0xA1, 0x10, 0x00, 0x00, 0x00,    // mov eax, [0x10]      <- the fault
    0x5D,                            // pop ebp
    0xC2, 0x04, 0x00,                // ret 4
};
constexpr std::size_t kFaultingInstructionSize = 5;
constexpr DWORD kRecoveredExit = 0xC0DE;

bool LayCrashRoutine()
{
    DWORD old = 0;
    auto* code = reinterpret_cast<void*>(kCrashRoutine);
    if (!VirtualProtect(code, sizeof kCrashCode, PAGE_EXECUTE_READWRITE, &old)) return false;
    std::memcpy(code, kCrashCode, sizeof kCrashCode);
    VirtualProtect(code, sizeof kCrashCode, old, &old);
    FlushInstructionCache(GetCurrentProcess(), code, sizeof kCrashCode);
    return true;
}

constexpr std::uint32_t kMinidumpSignature = 0x504D444D;   // "MDMP"
constexpr std::uint32_t kThreadListStream = 3;
constexpr std::uint32_t kExceptionStream = 6;

std::string dumpPath;

std::vector<std::uint8_t> ReadWhole(const std::string& path, std::size_t limit)
{
    std::vector<std::uint8_t> bytes;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    const DWORD size = GetFileSize(file, nullptr);
    bytes.resize(size == INVALID_FILE_SIZE ? 0 : std::min<std::size_t>(size, limit));
    DWORD read = 0;
    if (!bytes.empty() && (!ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
                           read != bytes.size()))
        bytes.clear();
    CloseHandle(file);
    return bytes;
}

std::uint32_t Dword(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

// What the host's filters saw. A filter runs on the crashed thread, where
// it only stores into these.
struct FilterRun {
    std::atomic<int> calls{0};
    std::atomic<LONGLONG> counter{0};   // the performance counter when it ran
    std::atomic<DWORD> thread{0};
    std::atomic<DWORD> code{0};
    std::atomic<std::uint32_t> address{0};
    std::atomic<std::uint32_t> signature{0};   // Freshcoat.dmp's first four bytes by then
};
FilterRun earlierRun;
FilterRun lastRun;

LONG Recover(FilterRun& run, EXCEPTION_POINTERS* pointers)
{
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    run.counter = now.QuadPart;
    run.calls.fetch_add(1);
    run.thread = GetCurrentThreadId();
    run.code = pointers->ExceptionRecord->ExceptionCode;
    run.address = Word(pointers->ExceptionRecord->ExceptionAddress);
    run.signature = Dword(ReadWhole(dumpPath, 4), 0);
    if (Word(pointers->ExceptionRecord->ExceptionAddress) != kFaultAt) return EXCEPTION_CONTINUE_SEARCH;
    pointers->ContextRecord->Eip = static_cast<DWORD>(kFaultAt + kFaultingInstructionSize);
    pointers->ContextRecord->Eax = kRecoveredExit;
    return EXCEPTION_CONTINUE_EXECUTION;
}

LONG WINAPI EarlierHostFilter(EXCEPTION_POINTERS* pointers)
{
    return Recover(earlierRun, pointers);
}

LONG WINAPI LastHostFilter(EXCEPTION_POINTERS* pointers)
{
    return Recover(lastRun, pointers);
}

// Wine's MiniDumpWriteDump registers the process with its symbol handler
// first (SymInitialize with every module), which reads the symbols of every
// PE and ELF module in the process unless loads are deferred: minutes under
// the lane's emulation, where Windows' writer reads no symbols for a dump.
// Deferred loads (SYMOPT_DEFERRED_LOADS, 4) leave the writer's own path as
// it is and the symbols unread. Set in the dbghelp.dll Freshcoat loaded.
// Even so a dump takes 7 to 60 s there (the more, the busier the machine),
// so the host makes one only: the runtime handlers' dumps are left to the
// test bed.
constexpr DWORD kDeferredSymbolLoads = 0x4;

bool DeferWineSymbolLoads()
{
    const HMODULE debugHelp = GetModuleHandleA("dbghelp.dll");
    using GetOptions = DWORD(WINAPI*)();
    using SetOptions = DWORD(WINAPI*)(DWORD);
    const auto get = reinterpret_cast<GetOptions>(reinterpret_cast<void*>(GetProcAddress(debugHelp, "SymGetOptions")));
    const auto set = reinterpret_cast<SetOptions>(reinterpret_cast<void*>(GetProcAddress(debugHelp, "SymSetOptions")));
    if (debugHelp == nullptr || get == nullptr || set == nullptr) return false;
    set(get() | kDeferredSymbolLoads);
    return true;
}

// The process's filter as the system holds it, read by setting it back.
std::uint32_t SystemFilter()
{
    const LPTOP_LEVEL_EXCEPTION_FILTER current = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(current);
    return Word(reinterpret_cast<const void*>(current));
}

struct DumpFacts {
    std::size_t size = 0;
    std::uint32_t signature = 0;
    std::uint32_t streams = 0;
    bool exception = false;
    std::uint32_t exceptionThread = 0, exceptionCode = 0, exceptionAddress = 0;
    bool threadListed = false;
    std::uint32_t threads = 0;
};

// The header, the stream directory, the exception stream (thread id, then
// the exception: code, flags, 64-bit record and address) and the thread
// list (a count, then 48 bytes per thread, its id first).
DumpFacts ReadDump(const std::vector<std::uint8_t>& bytes, DWORD faultingThread)
{
    DumpFacts facts;
    facts.size = bytes.size();
    facts.signature = Dword(bytes, 0);
    facts.streams = Dword(bytes, 8);
    const std::uint32_t directory = Dword(bytes, 12);
    for (std::uint32_t i = 0; i < facts.streams && i < 64; ++i) {
        const std::size_t at = directory + std::size_t{i} * 12;
        if (at + 12 > bytes.size()) break;
        const std::uint32_t type = Dword(bytes, at);
        const std::uint32_t size = Dword(bytes, at + 4);
        const std::uint32_t rva = Dword(bytes, at + 8);
        if (std::size_t{rva} + size > bytes.size()) continue;
        if (type == kExceptionStream && size >= 32) {
            facts.exception = true;
            facts.exceptionThread = Dword(bytes, rva);
            facts.exceptionCode = Dword(bytes, rva + 8);
            facts.exceptionAddress = Dword(bytes, rva + 24);
        }
        if (type == kThreadListStream && size >= 4) {
            facts.threads = Dword(bytes, rva);
            for (std::uint32_t t = 0; t < facts.threads && 4 + (std::size_t{t} + 1) * 48 <= size; ++t)
                facts.threadListed = facts.threadListed || Dword(bytes, rva + 4 + std::size_t{t} * 48) == faultingThread;
        }
    }
    return facts;
}

// Which loaded C runtime holds Freshcoat's two handlers (read by setting
// each back): noted, since which runtimes Wine has loaded by the time the
// installer runs is Wine's own affair.
void NoteRuntimeHandlers(HMODULE freshcoat)
{
    using Setter = void*(__attribute__((cdecl))*)(void*);
    std::string text;
    for (const char* name : {"ucrtbase.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "msvcrt.dll"}) {
        const HMODULE runtime = GetModuleHandleA(name);
        text += std::string(text.empty() ? "" : "; ") + name;
        if (runtime == nullptr) {
            text += " not loaded";
            continue;
        }
        for (const char* setterName : {"_set_invalid_parameter_handler", "_set_purecall_handler"}) {
            const auto setter = reinterpret_cast<Setter>(reinterpret_cast<void*>(GetProcAddress(runtime, setterName)));
            void* const current = setter ? setter(nullptr) : nullptr;
            if (setter) setter(current);
            text += std::string(" ") + (setterName + 5) + " " +
                    (setter == nullptr ? "missing" : InModule(freshcoat, Word(current)) ? "Freshcoat's" : Hex(Word(current)));
        }
    }
    Note("Freshcoat", "the C runtime handlers: " + text);
}

StrictCallOutcome SetFilterThroughHost(std::uint32_t filter)
{
    return CallLikeTheGame(Entry("KERNEL32.dll", "SetUnhandledExceptionFilter"), true, {filter});
}

} // namespace

void CheckFreshcoatStartupHooks(HMODULE freshcoat, const std::string& dir)
{
    CheckEntriesPlaced(freshcoat);
    CheckOpensAndReads(dir);
    CheckLoads();
    CheckWindows();
}

void CheckFreshcoatCrashDump(HMODULE freshcoat, const std::string& dir)
{
    dumpPath = dir + "\\Freshcoat.dmp";
    DeleteFileA(dumpPath.c_str());
    NoteRuntimeHandlers(freshcoat);
    const std::uint32_t systemBefore = SystemFilter();
    Check("Freshcoat", "its filter is the process's unhandled-exception filter", InModule(freshcoat, systemBefore),
          "the process's filter is " + Hex(systemBefore));

    const StrictCallOutcome earlier = SetFilterThroughHost(Word(reinterpret_cast<const void*>(&EarlierHostFilter)));
    const StrictCallOutcome last = SetFilterThroughHost(Word(reinterpret_cast<const void*>(&LastHostFilter)));
    const std::uint32_t systemAfter = SystemFilter();
    // Windows would hand the second call the first call's filter; Freshcoat
    // keeps the system's filter its own and hands that back every time.
    Check("Freshcoat", "the host's two SetUnhandledExceptionFilter calls through its entry each get Freshcoat's "
                       "filter back, with ESP, EBX, ESI, EDI and EBP kept, and the process's filter stays Freshcoat's",
          earlier.result == systemBefore && last.result == systemBefore && Clean(earlier) && Clean(last) &&
              systemAfter == systemBefore,
          "they get " + Hex(earlier.result) + " (" + Kept(earlier) + ") and " + Hex(last.result) + " (" + Kept(last) +
              "); the process's filter is " + Hex(systemAfter));

    if (!LayCrashRoutine()) {
        Check("Freshcoat", "the crashing routine is laid in the host's code at " + Hex(kCrashRoutine), false,
              "VirtualProtect failed with error " + std::to_string(GetLastError()));
        return;
    }
    Check("Freshcoat", "Wine's dbghelp.dll is loaded (by Freshcoat's crash handling) and takes deferred symbol loads",
          DeferWineSymbolLoads());
    ExpectFaults("Freshcoat: an access violation in the host's code");
    LARGE_INTEGER started{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&started);
    QueryPerformanceFrequency(&frequency);
    DWORD threadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(kCrashRoutine), nullptr, 0,
                                 &threadId);
    const bool ended = thread != nullptr && WaitForSingleObject(thread, 150000) == WAIT_OBJECT_0;
    DWORD exitCode = 0;
    if (thread) {
        GetExitCodeThread(thread, &exitCode);
        CloseHandle(thread);
    }
    EndExpectedFaults();

    Check("Freshcoat", "the host's last filter ran once, on the faulting thread, for the access violation at " +
                           Hex(kFaultAt) + " in the host's code, after Freshcoat.dmp began with \"MDMP\"; its "
                           "EXCEPTION_CONTINUE_EXECUTION came back through Freshcoat's filter and the thread returned "
                           "as the filter left it",
          ended && exitCode == kRecoveredExit && lastRun.calls == 1 && lastRun.thread == threadId &&
              lastRun.code == EXCEPTION_ACCESS_VIOLATION && lastRun.address == kFaultAt &&
              lastRun.signature == kMinidumpSignature,
          "thread " + std::string(ended ? "ended" : "did not end") + " with " + Hex(exitCode) + "; the filter ran " +
              std::to_string(lastRun.calls) + " time(s), on thread " + std::to_string(lastRun.thread) + " of " +
              std::to_string(threadId) + ", code " + Hex(lastRun.code) + " at " + Hex(lastRun.address) +
              ", the dump beginning " + Hex(lastRun.signature));
    Check("Freshcoat", "the filter the host registered before its last one did not run", earlierRun.calls == 0,
          "it ran " + std::to_string(earlierRun.calls) + " time(s)");

    if (lastRun.calls != 0)
        Note("Freshcoat", "from the thread's start to the host's filter, with Wine's dump writer in between: " +
                              std::to_string((lastRun.counter - started.QuadPart) * 1000 / frequency.QuadPart) + " ms");
    if (!ended) {
        // The crashed thread is still inside: the host's filter stays the
        // chain, so the thread can still recover when the writer is done.
        Check("Freshcoat", "the crashed thread ended within 150 s", false);
        return;
    }

    const DumpFacts dump = ReadDump(ReadWhole(dumpPath, 64u << 20), threadId);
    Note("Freshcoat", "Wine's dbghelp wrote Freshcoat.dmp of " + std::to_string(dump.size) + " bytes with " +
                          std::to_string(dump.streams) + " streams, " + std::to_string(dump.threads) +
                          " thread(s) listed");
    Check("Freshcoat", "Freshcoat.dmp beside the module is a minidump (\"MDMP\") whose exception stream names the "
                       "faulting thread " + std::to_string(threadId) + ", the access violation and its address, and "
                       "whose thread list holds that thread",
          dump.signature == kMinidumpSignature && dump.exception && dump.exceptionThread == threadId &&
              dump.exceptionCode == EXCEPTION_ACCESS_VIOLATION && dump.exceptionAddress == kFaultAt &&
              dump.threadListed,
          std::to_string(dump.size) + " bytes beginning " + Hex(dump.signature) + "; " +
              (dump.exception ? "exception stream: thread " + std::to_string(dump.exceptionThread) + ", code " +
                                    Hex(dump.exceptionCode) + " at " + Hex(dump.exceptionAddress)
                              : std::string("no exception stream")) +
              "; the thread is " + (dump.threadListed ? "" : "not ") + "in the thread list");

    // The host passes back what it got: Freshcoat's filter is then the whole
    // chain, and the plug-ins loaded later find it in place.
    const StrictCallOutcome restored = SetFilterThroughHost(last.result);
    Check("Freshcoat", "the host passing back the filter it got is answered with Freshcoat's filter, the process's "
                       "filter still Freshcoat's",
          restored.result == systemBefore && Clean(restored) && SystemFilter() == systemBefore,
          "it gets " + Hex(restored.result) + " (" + Kept(restored) + ")");
}

} // namespace lane
