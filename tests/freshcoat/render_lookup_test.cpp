// The GetProcAddress hook and the Direct3DCreate9 wrapper: which lookups
// get the wrapper, and what the wrapper calls.
#include "tests/freshcoat/render_test_support.h"

#include "testbed/win/libraries_control.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace render_test;

// Drives GetProcAddressHook and Direct3DCreate9Wrapper both directly and through the game's import
// entry after Install. UseScriptedLookup points previousGetProcAddress at ScriptedLookup, so each
// case decides what the lookup behind the hook answers and counts its calls, while
// RegisterModuleFile decides the file name the module handle reports. When that name's last
// component is d3d9.dll and the requested name is exactly Direct3DCreate9, the hook stores the
// non-null function the lookup found in previousDirect3DCreate9 and answers with the wrapper
// instead. The wrapper calls whatever was stored last and logs the SDK version and its result.
HMODULE const kModule = reinterpret_cast<HMODULE>(0x20000000);

// Each records the SDK versions it was called with, so a test can tell which of the two functions
// the wrapper reached; both return null, which the wrapper logs as -> 0x0.
std::vector<UINT> createdByFirst;
std::vector<UINT> createdBySecond;
void* WINAPI FirstCreate(UINT sdkVersion)
{
    createdByFirst.push_back(sdkVersion);
    return nullptr;
}
void* WINAPI SecondCreate(UINT sdkVersion)
{
    createdBySecond.push_back(sdkVersion);
    return nullptr;
}

// Stands in for the system's GetProcAddress: every lookup finds something,
// so a lookup the hook passes on shows as that something.
FARPROC nextLookupResult = nullptr;
// Counted so each case can check that the hook asked the previous lookup exactly once, whether it
// intercepted or not.
int lookups = 0;
FARPROC WINAPI ScriptedLookup(HMODULE, LPCSTR)
{
    ++lookups;
    return nextLookupResult;
}

FARPROC AsLookupResult(Direct3DCreate9Function function)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
}

// Lowercase hex without 0x or padding, as the wrapper prints the object it returns; the address is
// narrowed to unsigned first.
std::string HexText(const void* value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(value)));
    return text;
}

class RenderLookupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        createdByFirst.clear();
        createdBySecond.clear();
        lookups = 0;
        nextLookupResult = AsLookupResult(&FirstCreate);
    }
    void TearDown() override { standin::UnregisterModule(kModule); }

    // The hook in front of the scripted lookup, with nothing intercepted yet.
    static void UseScriptedLookup()
    {
        InstallQuietly();
        // Stored after Install, since Install writes previousGetProcAddress from the import entry
        // and would replace ScriptedLookup.
        __atomic_store_n(&previousGetProcAddress, reinterpret_cast<void*>(&ScriptedLookup),
                         __ATOMIC_RELEASE);
    }
    // ASSERT_EQ inside this void helper returns only from the helper, not from the test; clearing
    // the messages drops whatever Install wrote.
    static void InstallQuietly()
    {
        ASSERT_EQ(Install(), 0);
        standin::ClearMessageLines();
    }
    static void RegisterModuleFile(const std::string& path)
    {
        standin::UnregisterModule(kModule);
        standin::RegisterModule(kModule, path, 0x20000000, 0x20001000, nullptr);
    }
};

TEST_F(RenderLookupTest, OnlyDirect3DCreate9OfAModuleFileNamedD3d9DllGetsTheWrapper)
{
    const std::string runtimePath = "C:\\Windows\\system32\\d3d9.dll";
    // 259 characters that end in "\d3d9.dll", then one more: a name
    // GetModuleFileNameA cuts right after what looks like the runtime.
    std::string cutPath = "C:\\";
    // The 3 characters of C:\, 247 a's and the 9 characters of \d3d9.dll make 259; the x added
    // next makes 260.
    cutPath += std::string(259 - cutPath.size() - 9, 'a') + "\\d3d9.dll";
    ASSERT_EQ(cutPath.size(), 259u);
    cutPath += 'x';

    struct Case {
        const char* what;
        std::string path;
        LPCSTR name;
        bool intercepted;
        HMODULE module = kModule;
        bool fileNameFails = false;
    };
    // Interception needs a non-null module, a file name read in full, a last component equal to
    // d3d9.dll in any case after a slash, a backslash or nothing, and the exact, case-sensitive
    // name Direct3DCreate9; ordinals 1 and 0xFFFF do not match.
    const Case cases[] = {
        {"capitals after a backslash", "C:\\Windows\\system32\\D3D9.DLL", "Direct3DCreate9", true},
        {"after a backslash", runtimePath, "Direct3DCreate9", true},
        {"after a slash", "C:/Games/Corvelle/d3d9.dll", "Direct3DCreate9", true},
        {"mixed case after mixed separators", "C:/Games\\D3d9.Dll", "Direct3DCreate9", true},
        {"no path", "d3d9.dll", "Direct3DCreate9", true},
        {"longer file name", "C:\\Windows\\system32\\xd3d9.dll", "Direct3DCreate9", false},
        {"longer extension", "C:\\Windows\\system32\\d3d9.dll.bak", "Direct3DCreate9", false},
        {"directory named like the runtime", "C:\\d3d9.dll\\d3d8.dll", "Direct3DCreate9", false},
        {"name in other case", runtimePath, "direct3dcreate9", false},
        {"longer name", runtimePath, "Direct3DCreate9Ex", false},
        {"ordinal 1", runtimePath, reinterpret_cast<LPCSTR>(1), false},
        {"ordinal 0xFFFF", runtimePath, reinterpret_cast<LPCSTR>(0xFFFF), false},
        {"null module", runtimePath, "Direct3DCreate9", false, nullptr},
        {"file name failing", runtimePath, "Direct3DCreate9", false, kModule, true},
        {"file name cut at 260 characters", cutPath, "Direct3DCreate9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        UseScriptedLookup();
        RegisterModuleFile(c.path);
        // A null module stands for the executable: give that the runtime's
        // name too, so only the null check keeps it out.
        standin::SetModuleFileName(standin_game::Image(), runtimePath);
        standin::FailModuleFileName(kModule, c.fileNameFails);

        const FARPROC answer = GetProcAddressHook(c.module, c.name);

        // Restores the executable's own path right after the call, so later cases and tests see
        // the game image under its real name.
        standin::SetModuleFileName(standin_game::Image(), standin_game::ImagePath());
        EXPECT_EQ(lookups, 1);
        if (c.intercepted) {
            EXPECT_EQ(reinterpret_cast<void*>(answer), Code(&Direct3DCreate9Wrapper));
            EXPECT_EQ(previousDirect3DCreate9, Code(&FirstCreate));
        } else {
            // Not intercepted: the scripted answer comes back unchanged, and
            // previousDirect3DCreate9, which Install cleared, stays null.
            EXPECT_EQ(answer, nextLookupResult);
            EXPECT_EQ(previousDirect3DCreate9, nullptr);
        }
    }
}

TEST_F(RenderLookupTest, AFunctionTheRuntimeLacksStaysMissingAndChangesNothing)
{
    UseScriptedLookup();
    RegisterModuleFile("C:\\Windows\\system32\\d3d9.dll");
    // A stored function and a lookup that finds nothing: the null answer is passed on, and neither
    // the stored function nor the log changes.
    previousDirect3DCreate9 = reinterpret_cast<void*>(&SecondCreate);
    nextLookupResult = nullptr;

    EXPECT_EQ(GetProcAddressHook(kModule, "Direct3DCreate9"), nullptr);

    EXPECT_EQ(previousDirect3DCreate9, Code(&SecondCreate));
    EXPECT_TRUE(standin::MessageLines().empty());
}

TEST_F(RenderLookupTest, TheWrapperCallsWhatTheLatestLookupFound)
{
    UseScriptedLookup();
    RegisterModuleFile("C:\\Windows\\system32\\d3d9.dll");
    const FARPROC first = GetProcAddressHook(kModule, "Direct3DCreate9");
    nextLookupResult = AsLookupResult(&SecondCreate);
    const FARPROC second = GetProcAddressHook(kModule, "Direct3DCreate9");
    ASSERT_EQ(first, second);

    const auto wrapper = reinterpret_cast<Direct3DCreate9Function>(reinterpret_cast<void*>(second));
    // 31 shows as sdk=0x1f; only SecondCreate, found by the latest lookup, was called, and its
    // null shows as 0x0.
    EXPECT_EQ(wrapper(31), nullptr);

    EXPECT_TRUE(createdByFirst.empty());
    EXPECT_EQ(createdBySecond, std::vector<UINT>{31});
    EXPECT_EQ(standin::MessageLines(), std::vector<std::string>{"Direct3DCreate9(sdk=0x1f) -> 0x0"});
}

TEST_F(RenderLookupTest, NothingIsCalledBeforeTheRealFunctionsAreKnown)
{
    InstallQuietly();
    // Install set it, so clearing it afterwards leaves the hook with no real lookup: the hook
    // answers null, and the wrapper, with nothing stored, calls no runtime function and logs
    // nothing.
    previousGetProcAddress = nullptr;
    EXPECT_EQ(GetProcAddressHook(LoadLibraryA("d3d9.dll"), "Direct3DCreate9"), nullptr);

    EXPECT_EQ(Direct3DCreate9Wrapper(standin::kD3dSdkVersion), nullptr);
    EXPECT_EQ(standin::Direct3DCallCount(), 0u);
    EXPECT_TRUE(standin::MessageLines().empty());
}

TEST_F(RenderLookupTest, TheGamesImportHandsOutTheWrapperOfTheRuntimesExport)
{
    InstallQuietly();
    const HMODULE runtime = LoadLibraryA("d3d9.dll");
    const FARPROC exported = GetProcAddress(runtime, "Direct3DCreate9");
    ASSERT_NE(exported, nullptr);

    EXPECT_EQ(Code(LookUpDirect3DCreate9()), Code(&Direct3DCreate9Wrapper));
    EXPECT_EQ(previousDirect3DCreate9, reinterpret_cast<void*>(exported));
    // Everything else the game asks for passes as the system answers it.
    const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    EXPECT_EQ(GamesGetProcAddress()(kernel32, "Sleep"), GetProcAddress(kernel32, "Sleep"));
    EXPECT_EQ(GamesGetProcAddress()(runtime, "Direct3DCreate9Ex"), nullptr);

    void* const direct3d = Direct3DCreate9Wrapper(standin::kD3dSdkVersion);
    ASSERT_NE(direct3d, nullptr);
    // kD3dSdkVersion appears as sdk=0x20 and 33 as 0x21; the first call returns an object and the
    // second returns null.
    EXPECT_EQ(Direct3DCreate9Wrapper(33), nullptr);
    EXPECT_EQ(standin::MessageLines(),
              (std::vector<std::string>{"Direct3DCreate9(sdk=0x20) -> 0x" + HexText(direct3d),
                                        "Direct3DCreate9(sdk=0x21) -> 0x0"}));
    // The returned object's CreateDevice slot points at Direct3DCreateDeviceHook, so the wrapper
    // changes the object's method table before handing it out.
    EXPECT_EQ(MethodTable(direct3d)[kDirect3D9CreateDeviceSlot], Code(&Direct3DCreateDeviceHook));
}

// The game may look the function up before the render installer runs: it
// then keeps the runtime's own function and its objects stay untouched.
TEST_F(RenderLookupTest, AGameThatLookedUpBeforeTheInstallerRunsUnhooked)
{
    // Looked up through the game's import before Install, so real is the runtime's own function,
    // which Install cannot reach afterwards.
    const Direct3DCreate9Function real = LookUpDirect3DCreate9();
    ASSERT_NE(real, nullptr);
    ASSERT_EQ(Install(), 0);
    standin::ClearMessageLines();

    void* const direct3d = real(standin::kD3dSdkVersion);
    ASSERT_NE(direct3d, nullptr);
    D3DPRESENT_PARAMETERS record = FullScreenRecord();
    void* device = nullptr;
    ASSERT_EQ(CallCreateDevice(direct3d, &record, &device), 0);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(CallTestCooperativeLevel(device), 0);

    // All three slots still hold the runtime's own methods: no hook reached the object or the
    // device it created.
    EXPECT_EQ(MethodTable(direct3d)[kDirect3D9CreateDeviceSlot],
              standin::OriginalDirect3D9Method(kDirect3D9CreateDeviceSlot));
    EXPECT_EQ(MethodTable(device)[kDevice9TestCooperativeLevelSlot],
              standin::OriginalDevice9Method(kDevice9TestCooperativeLevelSlot));
    EXPECT_EQ(MethodTable(device)[kDevice9ResetSlot], standin::OriginalDevice9Method(kDevice9ResetSlot));
    // The game's own record reached the runtime: no policy ran.
    const auto creations = standin::Direct3DCalls(standin::Direct3DMethod::CreateDevice);
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].parameters.PresentationInterval, 0u);
    EXPECT_TRUE(standin::MessageLines().empty());
}

} // namespace
