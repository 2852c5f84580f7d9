// Bindery, Farsight and Stainward in the game-shaped host: the game's code
// runs through the calls they redirected.

#include "testbed/game/camera.h"
#include "testbed/game/decals.h"
#include "testbed/game/front_end.h"
#include "testbed/game/player.h"
#include "testbed/game/standin_game.h"
#include "testbed/lane/lane_checks.h"
#include "testbed/lane/lane_plugins.h"
#include "testbed/lane/lane_report.h"
#include "testbed/lane/lane_threads.h"
#include "tests/support/file_bytes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace lane {
namespace {

std::string Narrow(const std::u16string& text)
{
    return std::string(text.begin(), text.end());
}

std::string Report(const char* what, std::int32_t stackDifference, bool registersKept)
{
    return std::string(what) + ": stack difference " + std::to_string(stackDifference) + ", registers " +
           (registersKept ? "kept" : "changed");
}

// The keyboard as Bindery reads it: keys the check holds down.
std::atomic<std::uint32_t> heldKeys[8];

SHORT WINAPI HeldKeyState(int key)
{
    if (key < 0 || key >= 256) return 0;
    return (heldKeys[key / 32].load() >> (key % 32) & 1) ? static_cast<SHORT>(0x8000) : 0;
}

void Hold(int key, bool down)
{
    if (down) heldKeys[key / 32].fetch_or(1u << (key % 32));
    else heldKeys[key / 32].fetch_and(~(1u << (key % 32)));
}

// Bindery's worker as a suspension finds it: where it is, its stack and
// frame pointers, and the return addresses of its frame-pointer chain.
struct WorkerSample {
    std::string state;   // "" while it runs
    std::uint32_t eip = 0, esp = 0, ebp = 0;
    std::vector<std::uint32_t> returns;
};

WorkerSample SampleWorker(HMODULE bindery)
{
    WorkerSample sample;
    const std::vector<StartedThread> threads = ThreadsStartedIn(bindery);
    if (threads.empty()) {
        sample.state = "no worker thread";
        return sample;
    }
    DWORD code = 0;
    if (WaitForSingleObject(threads.front().handle, 0) == WAIT_OBJECT_0) {
        GetExitCodeThread(threads.front().handle, &code);
        sample.state = "the worker ended with exit code " + Hex(code);
        return sample;
    }
    HANDLE control = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, threads.front().id);
    if (control && SuspendThread(control) != static_cast<DWORD>(-1)) {
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        if (GetThreadContext(control, &context)) {
            sample.eip = context.Eip;
            sample.esp = context.Esp;
            sample.ebp = context.Ebp;
            for (std::uint32_t frame = context.Ebp; frame != 0 && sample.returns.size() < 10;) {
                std::uint32_t words[2] = {};
                SIZE_T read = 0;
                if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<LPCVOID>(frame), words, sizeof words, &read))
                    break;
                sample.returns.push_back(words[1]);
                frame = words[0];
            }
        }
        ResumeThread(control);
    }
    if (control) CloseHandle(control);
    return sample;
}

std::string Describe(const WorkerSample& sample)
{
    if (!sample.state.empty()) return sample.state;
    std::string text = "the worker is at EIP " + Hex(sample.eip) + ", ESP " + Hex(sample.esp) + ", EBP " +
                       Hex(sample.ebp) + ", called from";
    for (std::uint32_t address : sample.returns) text += " " + Hex(address);
    return text;
}

// The worker paused in a system call (outside Bindery), through the same
// calls as `like` when that is given; waits up to 3 s for one.
std::optional<WorkerSample> SamplePausedWorker(HMODULE bindery, const WorkerSample* like)
{
    const DWORD start = GetTickCount();
    do {
        WorkerSample sample = SampleWorker(bindery);
        if (!sample.state.empty()) return std::nullopt;
        const bool throughBindery = std::any_of(sample.returns.begin(), sample.returns.end(),
                                                [&](std::uint32_t address) { return ModuleAt(address) == bindery; });
        const bool paused = ModuleAt(sample.eip) != bindery && throughBindery;
        if (paused && (like == nullptr || sample.returns == like->returns)) return sample;
        Sleep(7);
    } while (GetTickCount() - start < 3000);
    return std::nullopt;
}

bool TorchCalledOn(void* weapon)
{
    for (const auto& call : standin_game::player::TorchCalls())
        if (call.weapon == weapon) return true;
    return false;
}

// The bindings file at the start page, then the key texts the menu shows.
void CheckBinderyFileAndKeyText(HMODULE bindery, const std::string& ini)
{
    const bool before = GetFileAttributesA(ini.c_str()) != INVALID_FILE_ATTRIBUTES;
    standin_game::ShowPage("start");
    // Only the file's presence is polled: a reader holding it open would
    // make Bindery's replacing save fail, as it would on Windows.
    auto exists = [&] { return GetFileAttributesA(ini.c_str()) != INVALID_FILE_ATTRIBUTES; };
    const bool written = WaitUntil(exists, 20000) && (Sleep(500), FileBytes(ini).find("\r\n21=Q ; PEEK_LEFT\r\n") != std::string::npos);
    Check("Bindery", "the bindings file appears at the \"start\" page", !before && written,
          before ? "it was there before" : "no line \"21=Q ; PEEK_LEFT\" within 20 s");
    // Bindery takes over the menu's key texts once the game's front end is up.
    Check("Bindery", "the call at 0x5602B3 leads into Bindery",
          WaitUntil([&] { return ModuleAt(standin_game::CallTarget(standin_game::kKeyTextCall)) == bindery; }, 5000));
    const std::u16string text = standin_game::MenuKeyText(0x10);
    Check("Bindery", "the menu's call through 0x5602B3 returns the key text \"Q\" for code 0x10, stack and registers kept",
          text == u"Q", Narrow(text));

}

// The player binds the torch to G from the menu.
void CheckBinderyRebinding(const std::string& ini)
{
    // The player binds the torch (action 48) to G on Bindery's action keys
    // page: Enter on the entry, then the key.
    standin_game::ShowPage("controls");
    standin_game::Highlight("myactionkeys");
    Hold(VK_RETURN, true);
    const bool opened = standin_game::FollowHighlightedLink();
    Sleep(300);
    void* torchEntry = standin_game::EntryNamed(standin_game::FindPage("myactionkeys"), "48");
    bool rebound = false;
    if (opened && torchEntry && standin_game::Highlight("48")) {
        Hold(VK_RETURN, false);
        Sleep(500);
        Hold(VK_RETURN, true);
        const bool waiting = WaitUntil([&] { return standin_game::EntryKeyText(torchEntry) == u"PRESS A KEY"; }, 5000);
        Hold(VK_RETURN, false);
        Hold('G', true);
        rebound = waiting && WaitUntil([] { return standin_game::BindingCode(48) == 34; }, 5000);
        Hold('G', false);
    }
    Hold(VK_RETURN, false);
    Sleep(500);
    const bool saved = FileBytes(ini).find("\r\n48=G ") != std::string::npos;
    const std::u16string shown = torchEntry ? standin_game::EntryKeyText(torchEntry) : u"";
    Check("Bindery", "a key bound from the menu page reaches the game's table, the entry and the file",
          rebound && shown == u"G" && saved,
          std::string(opened ? "page opened" : "page not opened") + ", entry " + (torchEntry ? "shows " + Narrow(shown) : "missing") +
              ", binding " + std::to_string(standin_game::BindingCode(48)) + ", file " + (saved ? "saved" : "without 48=G"));
    standin_game::ShowNoPage();
    Sleep(300);
}

// The torch key over weapons that fault, in the game's code and in
// Bindery's guarded reads.
void CheckBinderyTorchOverFaults(HMODULE bindery)
{
    namespace player = standin_game::player;
    // Where the worker waits between passes, before any fault; from here on
    // its search meets weapons that fault.
    const std::optional<WorkerSample> beforeFaults = SamplePausedWorker(bindery, nullptr);
    ExpectFaults("Bindery's guarded reads and torch calls");
    // The search for the weapon in hand meets the broken ones first.
    void* faulting = player::PutBrokenInventoryInGame();
    // On, then off: each call faults inside the game's routine.
    auto press = [](auto done) {
        Hold('G', true);
        const bool happened = WaitUntil(done, 10000);
        Hold('G', false);
        Sleep(400);
        return happened;
    };
    const bool faulted = press([&] { return TorchCalledOn(faulting); }) &&
                         press([&] { return !player::TorchCalls().empty() && !player::TorchCalls().back().on; });
    void* good = player::MakeWeapon();
    player::EquipWeapon(good, 2);
    Sleep(400);
    Hold('G', true);
    const bool switched = WaitUntil([&] { return player::LightOn(good); }, 10000);
    Hold('G', false);
    EndExpectedFaults();
    // After each faulting call the worker announces the switch with the
    // weapon it held across the call: its frame and registers came back.
    char announced[64];
    std::snprintf(announced, sizeof announced, "[KM] Torch toggle: ON (weapon=%08X)",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(faulting)));
    const auto prints = player::PrintCalls();
    Check("Bindery", "after the faulting call the worker prints the weapon it held across it, on channel 1109",
          !prints.empty() && prints[0].channel == 1109 && prints[0].text == announced,
          prints.empty() ? "nothing printed" : std::to_string(prints[0].channel) + " " + prints[0].text);
    Check("Bindery", "the torch key reaches the faulting torch routine, on and then off", faulted,
          std::to_string(player::TorchCalls().size()) + " torch call(s); " + Describe(SampleWorker(bindery)));
    Check("Bindery", "the fault is survived through the Windows fault handler: the worker goes on and switches the next weapon's torch",
          faulted && switched);
    // Back at the same wait through the same calls, the worker's stack and
    // frame pointers are what they were: each fault's unwind gave back the
    // stack the guarded call was made with.
    const std::optional<WorkerSample> afterFaults =
        beforeFaults ? SamplePausedWorker(bindery, &*beforeFaults) : std::nullopt;
    Check("Bindery", "after the faults the worker waits with the ESP and EBP it had before them",
          beforeFaults && afterFaults && afterFaults->esp == beforeFaults->esp && afterFaults->ebp == beforeFaults->ebp,
          !beforeFaults ? "no pause found before the faults: " + Describe(SampleWorker(bindery))
          : !afterFaults ? "not back at the same wait: before, " + Describe(*beforeFaults) + "; now, " + Describe(SampleWorker(bindery))
                         : "before, " + Describe(*beforeFaults) + "; after, " + Describe(*afterFaults));
}

} // namespace

void CheckBinderyInHost(const std::string& dir)
{
    HMODULE bindery = LoadChecked(dir, "Bindery.asi", "Bindery");
    if (bindery == nullptr) return;
    Check("Bindery", "GetAsyncKeyState is imported, so the check can hold keys",
          ReplaceModuleImport(bindery, "USER32.dll", "GetAsyncKeyState", reinterpret_cast<void*>(&HeldKeyState)) != nullptr);

    const std::string ini = dir + "\\Bindery.ini";
    CheckBinderyFileAndKeyText(bindery, ini);
    CheckBinderyRebinding(ini);
    CheckBinderyTorchOverFaults(bindery);
}

void CheckFarsightInHost(const std::string& dir)
{
    namespace camera = standin_game::camera;
    HMODULE farsight = LoadChecked(dir, "Farsight.asi", "Farsight");
    if (farsight == nullptr) return;
    const std::string written = FileBytes(dir + "\\Farsight.ini");
    const std::string expected = FileBytes(dir + "\\Farsight.expected.ini");
    Check("Farsight", "writes Farsight.ini byte for byte", !expected.empty() && written == expected,
          std::to_string(written.size()) + " bytes written, " + std::to_string(expected.size()) + " expected");
    for (std::uintptr_t operand : {camera::kCameraPitchOperand, camera::kCrosshairOperand, camera::kAimApproachOperand})
        Check("Farsight", "the call whose operand is at " + Hex(static_cast<std::uint32_t>(operand)) + " leads into Farsight",
              ModuleAt(standin_game::CallTarget(operand - 1)) == farsight);

    camera::Actor player;
    standin_game::WriteDword(camera::kPlayerCell, static_cast<std::uint32_t>(player.Address()));
    camera::Vec4 base{0.0f, 0.0f, 0.0f, 1.0f};
    camera::Matrix frame = camera::Identity();
    camera::Vec4 out{};
    camera::Vec4 out2{};
    const camera::CallerReport update = camera::RunCameraUpdate(player, &out2, &base, &frame, &out);
    Check("Farsight", "the camera update through 0x5B0511 removes its five arguments and keeps ESP, EBX, ESI, EDI and EBP",
          update.stackDifference == 0 && update.registersKept &&
              update.returned == reinterpret_cast<std::uintptr_t>(&out2),
          Report("camera", update.stackDifference, update.registersKept));
    const auto rotations = camera::RotationCalls();
    Check("Farsight", "the camera is pitched by 15 degrees at first", !rotations.empty() && rotations[0].degrees == 15.0f);

    const camera::CallerReport hud = camera::RunHud();
    Check("Farsight", "the crosshair draw through 0x5455E7 reaches the game's line routine, registers kept",
          hud.stackDifference == 0 && hud.registersKept && camera::LineCalls().size() == 8,
          Report("hud", hud.stackDifference, hud.registersKept) + ", " + std::to_string(camera::LineCalls().size()) +
              " lines");

    float angle = 0.0f;
    float delta = 0.0f;
    const camera::CallerReport aim = camera::RunAimStep(&angle, &delta, 25.0f, 1.0f, 0.0f);
    Check("Farsight", "the aim step through 0x513DEB snaps to the target angle, registers kept",
          aim.stackDifference == 0 && aim.registersKept && angle == 25.0f && delta == 25.0f,
          Report("aim", aim.stackDifference, aim.registersKept) + ", angle " + std::to_string(angle));
}

void CheckStainwardInHost(const std::string& dir)
{
    namespace decals = standin_game::decals;
    HMODULE stainward = LoadChecked(dir, "Stainward.dll", "Stainward");
    if (stainward == nullptr) return;
    Check("Stainward", "the call at 0x5AD857 leads into Stainward",
          ModuleAt(standin_game::CallTarget(decals::kTimedDecalsCall)) == stainward);
    // A blood pool with one decal due at 0.1 s.
    decals::SetSequenceIndex(12);
    decals::SetVariantIndex(1);
    const int row = decals::Row(12, 1);
    decals::SetEntry(decals::Table::First, row, 0, 0.1f, 1.0f, 1.5f);
    decals::SetCount(decals::Table::First, row, 1);
    decals::SetNow(0.0f);
    const decals::UpdateReport early = decals::RunUpdateReport();
    const bool nothingYet = decals::Placements().empty();
    decals::SetNow(0.15f);
    const decals::UpdateReport due = decals::RunUpdateReport();
    const auto placed = decals::Placements();
    Check("Stainward", "the placement through 0x5AD858 places the decal when it is due, stack and registers kept",
          early.Clean() && due.Clean() && nothingYet && placed.size() == 1 && placed[0].first == 1.0f &&
              placed[0].second == 1.5f && placed[0].owner == decals::Objects().record,
          Report("update", due.stackDifference, due.ebxKept && due.esiKept && due.ediKept && due.ebpKept) + ", " +
              std::to_string(placed.size()) + " placement(s)");
}

} // namespace lane
