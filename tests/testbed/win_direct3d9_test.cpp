// The stand-in Direct3D 9 runtime: its module and entry point, the shared
// read-only method tables, CreateDevice, TestCooperativeLevel and Reset with
// their refusals, scripts and write-back, and the call records; with them
// the two steering points the render tests need from the rest of the layer
// (a failing GetModuleFileName, a VirtualProtect that holds its caller).

#include "testbed/win/direct3d9_control.h"
#include "testbed/win/libraries_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/game/register_marks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace standin;

// Truncates a pointer to the 32-bit word that argument records and CallLikeTheGame use, so the two
// can be compared.
std::uint32_t Word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// A COM object's first word is its method table pointer. This reads it.
void* const* TableOf(const void* object)
{
    return *static_cast<void* const* const*>(object);
}

// Fetches a method from the object's table, not the exported function, so calls go through the
// same slots that a caller of the runtime would use.
template <typename Method>
Method Slot(const void* object, int slot)
{
    return reinterpret_cast<Method>(TableOf(object)[slot]);
}

HRESULT CreateDevice(void* direct3D, UINT adapter, DWORD type, HWND focus, PresentParameters* parameters,
                     void** device)
{
    // The fixed 0x40 fills the behaviour-flags argument. The records test passes 0x44 through the
    // slot itself to see flags kept.
    return Slot<Direct3DCreateDeviceMethod>(direct3D, kD3d9CreateDevice)(direct3D, adapter, type, focus, 0x40,
                                                                       parameters, device);
}

HRESULT TestCooperativeLevel(void* device)
{
    return Slot<Device9TestCooperativeLevelMethod>(device, kDev9TestCooperativeLevel)(device);
}

HRESULT ResetDevice(void* device, PresentParameters* parameters)
{
    return Slot<Device9ResetMethod>(device, kDev9Reset)(device, parameters);
}

// A full-screen record of 1920x1080 at 60 Hz on window 0x1a2b. The fields not set here keep
// PresentParameters' defaults.
PresentParameters FullScreen()
{
    PresentParameters parameters;
    parameters.BackBufferWidth = 1920;
    parameters.BackBufferHeight = 1080;
    parameters.BackBufferFormat = kD3dFmtX8R8G8B8;
    parameters.SwapEffect = 1;
    parameters.hDeviceWindow = reinterpret_cast<HWND>(0x1a2b);
    parameters.FullScreen_RefreshRateInHz = 60;
    return parameters;
}

// A byte comparison, padding included, so two records match only if every byte is the same.
bool SameRecord(const PresentParameters& a, const PresentParameters& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Resets the layer before and after each test, so objects, scripts, refusals and patched tables
// never leak between tests.
class WinDirect3D9 : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }

    // Creates a Direct3D object only when none is given, then a HAL device on adapter 0 from
    // FullScreen(). A failed create is reported by EXPECT_EQ, and the return value is then
    // whatever the call left in device.
    void* NewDevice(void* direct3D = nullptr)
    {
        if (direct3D == nullptr)
            direct3D = Direct3DCreate9(kD3dSdkVersion);
        PresentParameters parameters = FullScreen();
        void* device = nullptr;
        EXPECT_EQ(CreateDevice(direct3D, 0, kD3dDevTypeHal, nullptr, &parameters, &device), kD3dOk);
        return device;
    }
};

// ---- The module -----------------------------------------------------------------

TEST_F(WinDirect3D9, TheEntryPointIsFoundOnlyOnceTheModuleIsLoaded)
{
    // The handle exists before the load, but GetProcAddress on it fails with ERROR_MOD_NOT_FOUND
    // until LoadLibrary runs.
    const HMODULE module = Direct3D9Module();
    ASSERT_NE(module, nullptr);
    SetLastError(0);
    EXPECT_EQ(GetModuleHandleA("d3d9.dll"), nullptr) << "the game loads it itself";
    EXPECT_EQ(GetProcAddress(module, "Direct3DCreate9"), nullptr) << "a handle of a module not loaded";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // Module names match regardless of case, and GetModuleHandleA finds the module without its
    // extension.
    ASSERT_EQ(LoadLibraryA("D3D9.DLL"), module);
    EXPECT_EQ(GetModuleHandleA("d3d9"), module);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "Direct3DCreate9")),
              reinterpret_cast<void*>(&Direct3DCreate9));
    EXPECT_EQ(GetProcAddress(module, "direct3dcreate9"), nullptr) << "export names are case-sensitive";
    EXPECT_EQ(GetProcAddress(module, "Direct3DCreate9Ex"), nullptr);
    char path[MAX_PATH] = {};
    // The length that GetModuleFileNameA returns bounds the string. The default path is in
    // system32.
    EXPECT_EQ(std::string(path, GetModuleFileNameA(module, path, MAX_PATH)), "C:\\Windows\\system32\\d3d9.dll");

    Reset();
    // After Reset the handle value stays the same, but the module counts as unloaded again.
    EXPECT_EQ(Direct3D9Module(), module) << "the handle stays the module's";
    EXPECT_EQ(GetProcAddress(module, "Direct3DCreate9"), nullptr) << "Reset unloads it";
}

TEST_F(WinDirect3D9, FailModuleFileNameFailsThatModuleOnlyUntilCleared)
{
    const HMODULE d3d9 = LoadLibraryA("d3d9.dll");
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    SetModuleFileName(d3d9, "D:\\game\\d3d9.dll");
    // The failure applies to d3d9 alone and covers both the narrow and the wide call.
    FailModuleFileName(d3d9);
    char narrow[MAX_PATH] = "untouched";
    WCHAR wide[MAX_PATH] = {};
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameA(d3d9, narrow, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(d3d9, wide, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_GT(GetModuleFileNameA(kernel32, narrow, MAX_PATH), 0u) << "other modules keep their names";

    // Passing false clears the failure. The name set earlier comes back.
    FailModuleFileName(d3d9, false);
    EXPECT_EQ(std::string(narrow, GetModuleFileNameA(d3d9, narrow, MAX_PATH)), "D:\\game\\d3d9.dll");

    // Arms a failure on kernel32 only to show below that Reset clears it.
    FailModuleFileName(kernel32);
    Reset();
    EXPECT_GT(GetModuleFileNameA(kernel32, narrow, MAX_PATH), 0u) << "Reset clears it";
}

// ---- The method tables --------------------------------------------------------------

TEST_F(WinDirect3D9, EachInterfaceHasOneSharedReadOnlyTable)
{
    void* first = Direct3DCreate9(kD3dSdkVersion);
    void* second = Direct3DCreate9(kD3dSdkVersion);
    // Distinct objects, yet both point at the single shared table.
    ASSERT_NE(first, second);
    EXPECT_EQ(TableOf(first), Direct3D9MethodTable());
    EXPECT_EQ(TableOf(second), Direct3D9MethodTable());
    void* device = NewDevice(first);
    void* other = NewDevice(second);
    EXPECT_EQ(TableOf(device), Device9MethodTable());
    EXPECT_EQ(TableOf(other), Device9MethodTable());
    // The layer lists live objects in creation order.
    EXPECT_EQ(Direct3D9Objects(), (std::vector<void*>{first, second}));
    EXPECT_EQ(Device9Objects(), (std::vector<void*>{device, other}));

    // Every slot readable and filled, each trap a function of its own.
    for (int slot = 0; slot < kDirect3D9SlotCount; ++slot) {
        EXPECT_EQ(Direct3D9MethodTable()[slot], OriginalDirect3D9Method(slot)) << slot;
        EXPECT_NE(OriginalDirect3D9Method(slot), nullptr) << slot;
        for (int earlier = 0; earlier < slot; ++earlier)
            EXPECT_NE(OriginalDirect3D9Method(slot), OriginalDirect3D9Method(earlier)) << slot;
    }
    for (int slot = 0; slot < kDevice9SlotCount; ++slot) {
        EXPECT_EQ(Device9MethodTable()[slot], OriginalDevice9Method(slot)) << slot;
        for (int earlier = 0; earlier < slot; ++earlier)
            EXPECT_NE(OriginalDevice9Method(slot), OriginalDevice9Method(earlier)) << slot;
    }
    // One past the last slot yields null, not a method.
    EXPECT_EQ(OriginalDirect3D9Method(kDirect3D9SlotCount), nullptr);
    EXPECT_EQ(OriginalDevice9Method(kDevice9SlotCount), nullptr);

    // Read-only as in the runtime's image: VirtualQuery says so, a plain
    // write faults, a write after VirtualProtect goes through.
    for (void* const* table : {Direct3D9MethodTable(), Device9MethodTable()}) {
        // Only a slot position within each table is needed here. The CreateDevice index serves for
        // both.
        void** slot = const_cast<void**>(&table[kD3d9CreateDevice]);
        MEMORY_BASIC_INFORMATION info{};
        ASSERT_EQ(VirtualQuery(slot, &info, sizeof info), sizeof info);
        EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
        // The write runs in a child process, so the fault ends only that child. volatile keeps the
        // store from being dropped.
        EXPECT_DEATH(*static_cast<void* volatile*>(slot) = nullptr, "");
        DWORD old = 0;
        // VirtualProtect reports the old PAGE_READONLY, and the second call restores it. The slot
        // is left null, which the Reset below must repair.
        ASSERT_TRUE(VirtualProtect(slot, sizeof(void*), PAGE_EXECUTE_READWRITE, &old));
        EXPECT_EQ(old, static_cast<DWORD>(PAGE_READONLY));
        *slot = nullptr;
        ASSERT_TRUE(VirtualProtect(slot, sizeof(void*), old, &old));
    }

    // Reset refills every patched slot with its original, keeps the tables read-only and forgets
    // all objects.
    Reset();
    EXPECT_EQ(Direct3D9MethodTable()[kD3d9CreateDevice], OriginalDirect3D9Method(kD3d9CreateDevice));
    EXPECT_EQ(Device9MethodTable()[kDev9Reset], OriginalDevice9Method(kDev9Reset));
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(Device9MethodTable(), &info, sizeof info), sizeof info);
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
    EXPECT_TRUE(Direct3D9Objects().empty());
    EXPECT_TRUE(Device9Objects().empty());
}

TEST_F(WinDirect3D9, AnUnmodelledSlotEndsTheProcessNamingIt)
{
    void* direct3D = Direct3DCreate9(kD3dSdkVersion);
    void* device = NewDevice(direct3D);
    using AnyMethod = void(WINAPI*)(void*);
    // The death message names the interface, the slot number and the method. The parentheses are
    // escaped because the pattern is a regular expression.
    EXPECT_DEATH(Slot<AnyMethod>(device, 17)(device), "IDirect3DDevice9 slot 17 \\(Present\\)");
    EXPECT_DEATH(Slot<AnyMethod>(device, 118)(device), "IDirect3DDevice9 slot 118 \\(CreateQuery\\)");
    EXPECT_DEATH(Slot<AnyMethod>(direct3D, 4)(direct3D), "IDirect3D9 slot 4 \\(GetAdapterCount\\)");
}

// Every implemented method removes exactly its arguments and keeps the
// registers a caller relies on (called as the game calls).
TEST_F(WinDirect3D9, EveryImplementedMethodKeepsStdcall)
{
    static PresentParameters parameters;
    static void* out;
    static GUID interfaceId;
    parameters = FullScreen();
    interfaceId = kIidDirect3D9;
    const auto call = [](const void* target, const std::vector<std::uint32_t>& arguments) {
        // Calls the target with the words pushed as arguments. It reports the return value,
        // stackLeft (0 when the callee removed exactly what was pushed) and whether the marked
        // registers survived.
        return standin_game::CallLikeTheGame(reinterpret_cast<std::uintptr_t>(target), false, arguments);
    };
    const auto create = call(reinterpret_cast<const void*>(&Direct3DCreate9), {kD3dSdkVersion});
    EXPECT_EQ(create.stackLeft, 0);
    EXPECT_TRUE(create.marksKept);
    // The returned 32-bit word is the new object's pointer.
    void* direct3D = reinterpret_cast<void*>(static_cast<std::uintptr_t>(create.result));
    ASSERT_EQ(Direct3D9Objects(), std::vector<void*>{direct3D});

    struct Case {
        const char* name;
        int slot;
        bool device;
        std::vector<std::uint32_t> arguments;   // after the object
    };
    // Order matters. QueryInterface and AddRef raise the count before Release lowers it, and
    // CreateDevice and Reset come last.
    const std::vector<Case> cases = {
        {"IDirect3D9::QueryInterface", kD3d9QueryInterface, false, {Word(&interfaceId), Word(&out)}},
        {"IDirect3D9::AddRef", kD3d9AddRef, false, {}},
        {"IDirect3D9::Release", kD3d9Release, false, {}},
        {"IDirect3D9::CreateDevice", kD3d9CreateDevice, false,
         {0, kD3dDevTypeHal, 0x1a2b, 0x40, Word(&parameters), Word(&out)}},
        {"IDirect3DDevice9::QueryInterface", kDev9QueryInterface, true, {Word(&interfaceId), Word(&out)}},
        {"IDirect3DDevice9::AddRef", kDev9AddRef, true, {}},
        {"IDirect3DDevice9::Release", kDev9Release, true, {}},
        {"IDirect3DDevice9::TestCooperativeLevel", kDev9TestCooperativeLevel, true, {}},
        {"IDirect3DDevice9::Reset", kDev9Reset, true, {Word(&parameters)}},
    };
    void* device = NewDevice(direct3D);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* object = c.device ? device : direct3D;
        // The object pointer goes first, as the implicit first argument of every COM method.
        std::vector<std::uint32_t> arguments = {Word(object)};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto outcome = call(TableOf(object)[c.slot], arguments);
        EXPECT_EQ(outcome.stackLeft, 0);
        EXPECT_TRUE(outcome.marksKept);
    }
    // Two devices: one from NewDevice and one from the CreateDevice case.
    EXPECT_EQ(Device9Objects().size(), 2u) << "CreateDevice ran through the strict call";
    // The last record is the final case's Reset, so the records also follow calls made through
    // CallLikeTheGame.
    EXPECT_EQ(Direct3DCalls().back().method, Direct3DMethod::Reset);
}

TEST_F(WinDirect3D9, QueryInterfaceAndReferences)
{
    void* direct3D = Direct3DCreate9(kD3dSdkVersion);
    void* device = NewDevice(direct3D);
    const auto query = [](void* object, const GUID& id, void** out) {
        return Slot<Direct3DQueryInterfaceMethod>(object, kD3d9QueryInterface)(object, id, out);
    };
    const auto addRef = [](void* object) { return Slot<Direct3DReferenceMethod>(object, kD3d9AddRef)(object); };
    const auto release = [](void* object) { return Slot<Direct3DReferenceMethod>(object, kD3d9Release)(object); };
    // A GUID that the Direct3D object answers with itself.
    const GUID unknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    // Pre-filled with a non-null word, so the refusal is seen to write null.
    void* out = reinterpret_cast<void*>(0x5A5A5A5A);
    EXPECT_EQ(query(direct3D, kIidDirect3DDevice9, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(query(device, kIidDirect3DDevice9, &out), S_OK);
    EXPECT_EQ(out, device);
    EXPECT_EQ(query(direct3D, unknown, &out), S_OK);
    EXPECT_EQ(out, direct3D);
    EXPECT_EQ(query(direct3D, kIidDirect3D9, nullptr), E_POINTER);
    // The Direct3D count is 1 from creation plus 1 from the successful query with the GUID above,
    // and AddRef makes 3. The device count is 1 plus 1 from its own query, so two Releases reach 0
    // and a third stays at 0.
    EXPECT_EQ(addRef(direct3D), 3u) << "one from creation, one from QueryInterface";
    EXPECT_EQ(release(direct3D), 2u);
    EXPECT_EQ(release(device), 1u);
    EXPECT_EQ(release(device), 0u);
    EXPECT_EQ(release(device), 0u) << "never below 0";
    EXPECT_EQ(TestCooperativeLevel(device), kD3dOk) << "a released device stays until Reset";
}

// ---- Direct3DCreate9 ---------------------------------------------------------------

TEST_F(WinDirect3D9, Direct3DCreate9AnswersBySdkVersionOrScript)
{
    struct Case {
        const char* name;
        UINT sdk;
        bool script;
        HRESULT scripted;
        bool object;
    };
    // Unscripted, only kD3dSdkVersion succeeds; 31 and the version with the top bit set fail. A
    // script decides the result whatever the SDK value.
    const Case cases[] = {
        {"SDK 32", kD3dSdkVersion, false, 0, true},
        {"SDK 31", 31, false, 0, false},
        {"SDK 0x80000020 (debug flag)", 0x80000020u, false, 0, false},
        {"scripted failure", kD3dSdkVersion, true, kD3dErrNotAvailable, false},
        {"scripted success, wrong SDK", 31, true, kD3dOk, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that calls holds only this case's call.
        ClearDirect3DCalls();
        if (c.script)
            ScriptDirect3DResults(Direct3DMethod::Direct3DCreate9, c.scripted);
        void* object = Direct3DCreate9(c.sdk);
        EXPECT_EQ(object != nullptr, c.object);
        const std::vector<Direct3DCall> calls = Direct3DCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].method, Direct3DMethod::Direct3DCreate9);
        EXPECT_STREQ(calls[0].name, "Direct3DCreate9");
        EXPECT_EQ(calls[0].arguments, std::vector<std::uint32_t>{c.sdk});
        // created is the returned object, or null when none was made.
        EXPECT_EQ(calls[0].created, object);
        EXPECT_EQ(calls[0].result == kD3dOk, c.object);
        if (c.script) {
            EXPECT_EQ(calls[0].result, c.scripted);
        }
    }
}

// ---- CreateDevice and Reset: refusals, scripts, a refused interval one ---------------

TEST_F(WinDirect3D9, CreateDeviceAnswersInOrderScriptThenChecksThenInterval)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        UINT adapter;
        DWORD type;
        bool parameters;
        bool out;
        UINT interval;
        HRESULT result;
        bool device;
    };
    const HRESULT refused = kD3dErrNotAvailable;
    const auto refuseOne = [refused] { RefuseIntervalOne(refused); };
    const auto script = [](HRESULT result) {
        return [result] { ScriptDirect3DResults(Direct3DMethod::CreateDevice, result); };
    };
    // Checks run in order: a script first, then the argument checks, then the interval-one
    // refusal. For example, adapter 1 with interval 1 while refusing gives InvalidCall, not the
    // refusal code. A scripted success with a null out still returns OK but creates no device.
    const Case cases[] = {
        {"HAL", {}, 0, kD3dDevTypeHal, true, true, 0, kD3dOk, true},
        {"REF", {}, 0, kD3dDevTypeRef, true, true, 0, kD3dOk, true},
        {"SW", {}, 0, kD3dDevTypeSw, true, true, 0, kD3dOk, true},
        {"NULLREF", {}, 0, kD3dDevTypeNullRef, true, true, 0, kD3dOk, true},
        {"type 0", {}, 0, 0, true, true, 0, kD3dErrInvalidCall, false},
        {"type 5", {}, 0, 5, true, true, 0, kD3dErrInvalidCall, false},
        {"adapter 1", {}, 1, kD3dDevTypeHal, true, true, 0, kD3dErrInvalidCall, false},
        {"null parameters", {}, 0, kD3dDevTypeHal, false, true, 0, kD3dErrInvalidCall, false},
        {"null out", {}, 0, kD3dDevTypeHal, true, false, 0, kD3dErrInvalidCall, false},
        {"interval one refused", refuseOne, 0, kD3dDevTypeHal, true, true, 1, refused, false},
        {"interval default with refusal on", refuseOne, 0, kD3dDevTypeHal, true, true, 0, kD3dOk, true},
        {"interval immediate with refusal on", refuseOne, 0, kD3dDevTypeHal, true, true, 0x80000000u, kD3dOk, true},
        {"refusal off again", [] { RefuseIntervalOne(kD3dOk); }, 0, kD3dDevTypeHal, true, true, 1, kD3dOk, true},
        {"refusal checked after the refusals", refuseOne, 1, kD3dDevTypeHal, true, true, 1, kD3dErrInvalidCall,
         false},
        {"scripted failure", script(kD3dErrDeviceLost), 0, kD3dDevTypeHal, true, true, 0, kD3dErrDeviceLost, false},
        {"scripted success, null parameters", script(kD3dOk), 0, kD3dDevTypeHal, false, true, 0, kD3dOk, true},
        {"scripted success, bad type and adapter", script(kD3dOk), 3, 9, true, true, 0, kD3dOk, true},
        {"scripted success beats a refused interval",
         [&] {
             // Both are armed, and the script is consulted first.
             refuseOne();
             script(kD3dOk)();
         },
         0, kD3dDevTypeHal, true, true, 1, kD3dOk, true},
        {"scripted success, null out", script(kD3dOk), 0, kD3dDevTypeHal, true, false, 0, kD3dOk, false},
    };
    void* direct3D = Direct3DCreate9(kD3dSdkVersion);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns the refusal off before each case, so only that case's arrange can turn it on.
        RefuseIntervalOne(kD3dOk);
        if (c.arrange)
            c.arrange();
        // Cleared after arranging, so the single record checked below is the CreateDevice.
        ClearDirect3DCalls();
        PresentParameters parameters = FullScreen();
        parameters.PresentationInterval = c.interval;
        const PresentParameters before = parameters;
        // Non-null to start with, so a failure is seen to write null.
        void* device = reinterpret_cast<void*>(0x5A5A5A5A);
        // Taken before the call, so the check below sees whether this call added a device.
        const std::size_t devices = Device9Objects().size();
        EXPECT_EQ(CreateDevice(direct3D, c.adapter, c.type, nullptr, c.parameters ? &parameters : nullptr,
                               c.out ? &device : nullptr),
                  c.result);
        EXPECT_EQ(Device9Objects().size(), devices + (c.device ? 1 : 0));
        if (c.out) {
            EXPECT_EQ(device != nullptr, c.device) << "a failure leaves null, never the old value";
            if (c.device) {
                EXPECT_EQ(device, Device9Objects().back());
            }
        }
        if (!c.device) {
            EXPECT_TRUE(SameRecord(parameters, before)) << "nothing written on failure";
        }
        const std::vector<Direct3DCall> calls = Direct3DCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].result, c.result);
        EXPECT_EQ(calls[0].created, c.device ? Device9Objects().back() : nullptr);
    }
}

TEST_F(WinDirect3D9, ResetAndTestCooperativeLevelAnswerScriptsInOrder)
{
    void* device = NewDevice();
    PresentParameters parameters = FullScreen();

    // TestCooperativeLevel: a run of lost results, then the runtime's OK.
    ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, kD3dErrDeviceLost, 3);
    ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, kD3dErrDeviceNotReset);
    for (HRESULT expected : {kD3dErrDeviceLost, kD3dErrDeviceLost, kD3dErrDeviceLost, kD3dErrDeviceNotReset,
                             kD3dOk, kD3dOk})
        EXPECT_EQ(TestCooperativeLevel(device), expected);

    // Reset: scripts per method, so TestCooperativeLevel's queue is not Reset's.
    ScriptDirect3DResults(Direct3DMethod::Reset, kD3dErrDeviceLost);
    ScriptDirect3DResults(Direct3DMethod::Reset, kD3dOk);
    ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, kD3dErrDeviceNotReset);
    EXPECT_EQ(ResetDevice(device, &parameters), kD3dErrDeviceLost);
    EXPECT_EQ(ResetDevice(device, nullptr), kD3dOk) << "a scripted success answers even null parameters";
    // Reset's queue is empty now, so null parameters fail the argument check.
    EXPECT_EQ(ResetDevice(device, nullptr), kD3dErrInvalidCall);
    EXPECT_EQ(TestCooperativeLevel(device), kD3dErrDeviceNotReset);

    // Refuses a PresentationInterval of exactly 1 with the code given. Interval 0 passes.
    RefuseIntervalOne(kD3dErrNotAvailable);
    parameters.PresentationInterval = 1;
    EXPECT_EQ(ResetDevice(device, &parameters), kD3dErrNotAvailable);
    parameters.PresentationInterval = 0;
    EXPECT_EQ(ResetDevice(device, &parameters), kD3dOk);
    ScriptDirect3DResults(Direct3DMethod::Reset, kD3dOk);
    parameters.PresentationInterval = 1;
    // The script answers before the refusal is checked.
    EXPECT_EQ(ResetDevice(device, &parameters), kD3dOk) << "a script comes before the refusal";

    Reset();
    device = NewDevice();
    RefuseIntervalOne(kD3dOk);
    EXPECT_EQ(ResetDevice(device, &parameters), kD3dOk) << "Reset forgets the refusal";
    ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, kD3dErrDeviceLost);
    Reset();
    device = NewDevice();
    EXPECT_EQ(TestCooperativeLevel(device), kD3dOk) << "Reset forgets the scripts";
}

// Windowed mode takes the desktop's rate: a record naming one is refused by
// both methods, whatever non-zero value says "windowed".
TEST_F(WinDirect3D9, WindowedRecordWithARefreshRateIsRefused)
{
    void* direct3D = Direct3DCreate9(kD3dSdkVersion);
    void* device = NewDevice(direct3D);
    struct Case {
        BOOL windowed;
        UINT refresh;
        HRESULT result;
    };
    // Any non-zero Windowed value, 2 included, is windowed. A refresh rate of 0 is allowed
    // windowed, and 60 is allowed full screen.
    const Case cases[] = {
        {1, 60, kD3dErrInvalidCall}, {2, 1, kD3dErrInvalidCall}, {1, 0, kD3dOk}, {0, 60, kD3dOk}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "windowed " << c.windowed << ", refresh " << c.refresh);
        PresentParameters parameters = FullScreen();
        parameters.Windowed = c.windowed;
        parameters.FullScreen_RefreshRateInHz = c.refresh;
        // A separate copy for Reset, because a successful CreateDevice writes back into
        // parameters.
        PresentParameters forReset = parameters;
        void* created = reinterpret_cast<void*>(0x5A5A5A5A);
        EXPECT_EQ(CreateDevice(direct3D, 0, kD3dDevTypeHal, nullptr, &parameters, &created), c.result);
        EXPECT_EQ(created != nullptr, c.result == kD3dOk);
        EXPECT_EQ(ResetDevice(device, &forReset), c.result);
    }
}

// ---- Write-back -------------------------------------------------------------------

TEST_F(WinDirect3D9, SuccessWritesIntoTheRecordAsTheRuntimeDoes)
{
    // The client size fills a zero width or height in windowed mode.
    SetDeviceWindowClientSize(1024, 768);
    struct Case {
        const char* name;
        BOOL windowed;
        UINT width;
        UINT height;
        DWORD format;
        UINT count;
        UINT expectedWidth;
        UINT expectedHeight;
        DWORD expectedFormat;
        UINT expectedCount;
    };
    // Windowed: zero width and height come from the client size, a zero format becomes X8R8G8B8
    // and a count of 0 becomes 1. Full screen: only the count of 0 becomes 1, and the other zeros
    // stay.
    const Case cases[] = {
        {"windowed, all zero", 1, 0, 0, 0, 0, 1024, 768, kD3dFmtX8R8G8B8, 1},
        {"Windowed 2 is windowed", 2, 0, 0, 0, 0, 1024, 768, kD3dFmtX8R8G8B8, 1},
        {"windowed, width given", 1, 640, 0, 0, 2, 640, 768, kD3dFmtX8R8G8B8, 2},
        {"windowed, all given", 1, 640, 480, 23, 3, 640, 480, 23, 3},
        {"full screen, zeros stay", 0, 0, 0, 0, 0, 0, 0, 0, 1},
        {"full screen, all given", 0, 1920, 1080, 22, 2, 1920, 1080, 22, 2},
    };
    void* direct3D = Direct3DCreate9(kD3dSdkVersion);
    void* device = NewDevice(direct3D);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PresentParameters parameters = FullScreen();
        parameters.Windowed = c.windowed;
        // Refresh 0, so the windowed records are not refused.
        parameters.FullScreen_RefreshRateInHz = 0;
        parameters.BackBufferWidth = c.width;
        parameters.BackBufferHeight = c.height;
        parameters.BackBufferFormat = c.format;
        parameters.BackBufferCount = c.count;
        PresentParameters expected = parameters;
        expected.BackBufferWidth = c.expectedWidth;
        expected.BackBufferHeight = c.expectedHeight;
        expected.BackBufferFormat = c.expectedFormat;
        expected.BackBufferCount = c.expectedCount;

        PresentParameters created = parameters;
        void* out = nullptr;
        ASSERT_EQ(CreateDevice(direct3D, 0, kD3dDevTypeHal, nullptr, &created, &out), kD3dOk);
        EXPECT_TRUE(SameRecord(created, expected)) << "CreateDevice";
        PresentParameters reset = parameters;
        ASSERT_EQ(ResetDevice(device, &reset), kD3dOk);
        EXPECT_TRUE(SameRecord(reset, expected)) << "Reset";

        // With write-back off, both calls succeed but leave the record byte for byte as given.
        SetRuntimeWritesParameters(false);
        PresentParameters untouched = parameters;
        ASSERT_EQ(CreateDevice(direct3D, 0, kD3dDevTypeHal, nullptr, &untouched, &out), kD3dOk);
        ASSERT_EQ(ResetDevice(device, &untouched), kD3dOk);
        EXPECT_TRUE(SameRecord(untouched, parameters)) << "write-back turned off";
        SetRuntimeWritesParameters(true);
    }

    // Failures write nothing; Reset turns writing back on and the size back.
    SetRuntimeWritesParameters(false);
    // Reset turns write-back on again and the client size back to 800x600, and a device must be
    // made again.
    Reset();
    device = NewDevice();
    PresentParameters windowed;
    windowed.Windowed = 1;
    ScriptDirect3DResults(Direct3DMethod::Reset, kD3dErrDeviceLost);
    const PresentParameters given = windowed;
    // The scripted failure writes nothing, even with write-back on.
    ASSERT_EQ(ResetDevice(device, &windowed), kD3dErrDeviceLost);
    EXPECT_TRUE(SameRecord(windowed, given));
    ASSERT_EQ(ResetDevice(device, &windowed), kD3dOk);
    EXPECT_EQ(windowed.BackBufferWidth, 800u);
    EXPECT_EQ(windowed.BackBufferHeight, 600u);
    EXPECT_EQ(windowed.BackBufferCount, 1u);
}

// ---- Records ------------------------------------------------------------------------

TEST_F(WinDirect3D9, RecordsKeepTheArgumentsAndARecordAsReceived)
{
    void* direct3D = Direct3DCreate9(kD3dSdkVersion);
    PresentParameters parameters;
    parameters.Windowed = 1;
    parameters.hDeviceWindow = reinterpret_cast<HWND>(0x1a2b);
    parameters.PresentationInterval = 0x80000000u;
    const PresentParameters received = parameters;
    const HWND focus = reinterpret_cast<HWND>(0x3c4d);
    void* device = nullptr;
    // Calls the slot directly to pass a focus window and flags 0x44, which the CreateDevice helper
    // fixes at null and 0x40.
    ASSERT_EQ(Slot<Direct3DCreateDeviceMethod>(direct3D, kD3d9CreateDevice)(direct3D, 0, kD3dDevTypeRef, focus,
                                                                          0x44, &parameters, &device),
              kD3dOk);
    ASSERT_FALSE(SameRecord(parameters, received)) << "the runtime wrote into it";
    ScriptDirect3DResults(Direct3DMethod::TestCooperativeLevel, kD3dErrDeviceNotReset);
    EXPECT_EQ(TestCooperativeLevel(device), kD3dErrDeviceNotReset);
    PresentParameters resetRecord = FullScreen();
    const PresentParameters resetReceived = resetRecord;
    // Reset runs on another thread so the record's threadId is seen to be the caller's.
    std::thread other([&] { EXPECT_EQ(ResetDevice(device, &resetRecord), kD3dOk); });
    other.join();
    EXPECT_EQ(ResetDevice(device, nullptr), kD3dErrInvalidCall);

    const std::vector<Direct3DCall> calls = Direct3DCalls();
    // Five records: Direct3DCreate9, CreateDevice, TestCooperativeLevel, the other thread's Reset
    // and the null Reset.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(Direct3DCallCount(), 5u);
    EXPECT_EQ(calls[0].created, direct3D);

    const Direct3DCall& create = calls[1];
    EXPECT_EQ(create.method, Direct3DMethod::CreateDevice);
    EXPECT_STREQ(create.name, "CreateDevice");
    EXPECT_EQ(create.object, direct3D);
    EXPECT_EQ(create.arguments,
              (std::vector<std::uint32_t>{0, kD3dDevTypeRef, Word(focus), 0x44, Word(&parameters), Word(&device)}));
    EXPECT_TRUE(create.hasParameters);
    // The record keeps the parameters as received, taken before the write-back changed them.
    EXPECT_TRUE(SameRecord(create.parameters, received)) << "a copy taken before the write-back";
    EXPECT_EQ(create.created, device);
    EXPECT_EQ(create.threadId, GetCurrentThreadId());

    EXPECT_STREQ(calls[2].name, "TestCooperativeLevel");
    EXPECT_EQ(calls[2].object, device);
    EXPECT_TRUE(calls[2].arguments.empty());
    EXPECT_FALSE(calls[2].hasParameters);
    EXPECT_EQ(calls[2].result, kD3dErrDeviceNotReset);

    const Direct3DCall& reset = calls[3];
    EXPECT_STREQ(reset.name, "Reset");
    EXPECT_EQ(reset.arguments, std::vector<std::uint32_t>{Word(&resetRecord)});
    EXPECT_TRUE(SameRecord(reset.parameters, resetReceived));
    EXPECT_NE(reset.threadId, GetCurrentThreadId()) << "the calling thread's id";
    EXPECT_FALSE(calls[4].hasParameters);
    EXPECT_EQ(calls[4].result, kD3dErrInvalidCall);

    ClearDirect3DCalls();
    EXPECT_TRUE(Direct3DCalls().empty());
    EXPECT_EQ(Direct3DCallCount(), 0u);
}

TEST_F(WinDirect3D9, RecordsAreCappedButCounted)
{
    void* device = NewDevice();
    ClearDirect3DCalls();
    // Three calls past the limit. The list stops at kKeptDirect3DCalls while the count keeps
    // going.
    const std::uint64_t calls = kKeptDirect3DCalls + 3;
    for (std::uint64_t i = 0; i < calls; ++i)
        TestCooperativeLevel(device);
    EXPECT_EQ(Direct3DCalls().size(), kKeptDirect3DCalls);
    EXPECT_EQ(Direct3DCallCount(), calls);
}

// ---- The VirtualProtect entry hook ----------------------------------------------------

TEST_F(WinDirect3D9, VirtualProtectEntryHookHoldsOneCallerWhileOthersProceed)
{
    // The device table's Reset slot, read-only until someone changes it with VirtualProtect.
    void** slot = const_cast<void**>(&Device9MethodTable()[kDev9Reset]);
    const auto slotAddress = reinterpret_cast<std::uintptr_t>(slot);
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    std::thread::id heldThread;
    std::vector<std::pair<std::uintptr_t, SIZE_T>> entries;
    // 99 to start with, so a 0 afterwards proves the hook read the record count itself.
    std::size_t recordedAtEntry = 99;
    DWORD protectAtEntry = 0;

    // Runs at the start of every VirtualProtect call. Other addresses return at once. For the slot
    // it notes the state, signals held and blocks until release, holding the writer inside its
    // call.
    SetVirtualProtectEntryHook([&](std::uintptr_t address, SIZE_T size) {
        std::unique_lock<std::mutex> guard(lock);
        entries.emplace_back(address, size);
        if (address != slotAddress)
            return;
        // Nothing changed or recorded yet, and the layer's lock is free:
        // these calls would hang if it were held.
        recordedAtEntry = VirtualProtectCalls().size();
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(slot, &info, sizeof info) == sizeof info)
            protectAtEntry = info.Protect;
        heldThread = std::this_thread::get_id();
        held = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    });

    DWORD heldOld = 0;
    BOOL heldResult = FALSE;
    // Makes the slot writable and never sets it back. TearDown's Reset restores the table's
    // protection.
    std::thread writer([&] { heldResult = VirtualProtect(slot, sizeof(void*), PAGE_EXECUTE_READWRITE, &heldOld); });
    {
        std::unique_lock<std::mutex> guard(lock);
        // Waits until the writer is held, so the main thread's calls below overlap the held call.
        changed.wait(guard, [&] { return held; });
    }
    // Another thread's call goes through while the writer is held.
    static std::uint32_t page[1024] __attribute__((aligned(4096)));
    DWORD old = 0;
    EXPECT_TRUE(VirtualProtect(page, sizeof page, PAGE_READONLY, &old));
    EXPECT_TRUE(VirtualProtect(page, sizeof page, old, &old));
    // Only the main thread's two calls are recorded, so a call is recorded after its hook returns.
    EXPECT_EQ(VirtualProtectCalls().size(), 2u) << "the held call has recorded nothing yet";
    {
        std::lock_guard<std::mutex> guard(lock);
        release = true;
        changed.notify_all();
    }
    // Joined only after release, since the writer stays blocked in the hook until then.
    writer.join();

    EXPECT_TRUE(heldResult);
    EXPECT_EQ(heldOld, static_cast<DWORD>(PAGE_READONLY));
    EXPECT_NE(heldThread, std::this_thread::get_id()) << "the hook runs on the calling thread";
    EXPECT_EQ(recordedAtEntry, 0u);
    EXPECT_EQ(protectAtEntry, static_cast<DWORD>(PAGE_READONLY));
    // Three hook entries: the slot, then the page made read-only and restored. Only the first two
    // are checked by value.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], std::make_pair(slotAddress, SIZE_T{sizeof(void*)}));
    EXPECT_EQ(entries[1], std::make_pair(reinterpret_cast<std::uintptr_t>(page), SIZE_T{sizeof page}));
    EXPECT_EQ(VirtualProtectCalls().size(), 3u);

    // Also at the start of a call that fails, before the failure is armed off.
    FailNextVirtualProtect();
    EXPECT_FALSE(VirtualProtect(page, sizeof page, PAGE_READONLY, &old));
    EXPECT_EQ(entries.size(), 4u);

    SetVirtualProtectEntryHook(nullptr);
    EXPECT_TRUE(VirtualProtect(page, sizeof page, PAGE_READWRITE, &old));
    EXPECT_EQ(entries.size(), 4u) << "null removes the hook";
    SetVirtualProtectEntryHook([&](std::uintptr_t address, SIZE_T size) { entries.emplace_back(address, size); });
    // A new hook is installed so Reset can be seen to remove it.
    Reset();
    EXPECT_TRUE(VirtualProtect(page, sizeof page, PAGE_READWRITE, &old));
    EXPECT_EQ(entries.size(), 4u) << "Reset removes the hook";
}

} // namespace
