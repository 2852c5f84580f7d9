// The stand-in Direct3D 9 runtime: Direct3DCreate9, IDirect3D9 objects and
// the devices their CreateDevice makes (see direct3d9_control.h for what
// each method answers).
//
// Each interface has one method table shared by all its objects, 17 and
// 119 slots as the interfaces define them. Both tables lie in one page that
// is read-only except while the layer itself writes it, as the runtime's
// tables lie in its image. Slots the stand-in does not implement hold a
// trap of their own that names the interface and slot on stderr and ends
// the process: a stdcall method whose argument count the stand-in does not
// model cannot even return safely.
//
// Published behaviours followed:
// - Direct3DCreate9 answers null for an SDK version other than 32.
// - CreateDevice answers D3DERR_INVALIDCALL for null presentation
//   parameters, a null out pointer, an adapter the system does not have
//   (only adapter 0 exists here), a device type outside HAL, REF, SW and
//   NULLREF, and a windowed record (any Windowed value but 0) with a
//   refresh rate other than 0; Reset answers it for null parameters and
//   for such a windowed record. A failing CreateDevice leaves null in the
//   out pointer.
// - On success CreateDevice and Reset write into the caller's record:
//   BackBufferCount 0 becomes 1; in windowed mode (any Windowed value but
//   0) a BackBufferWidth or BackBufferHeight of 0 becomes the device
//   window's client width or height and a BackBufferFormat of 0 (UNKNOWN)
//   the desktop format X8R8G8B8 (22). The device window is hDeviceWindow,
//   or when that is null the focus window (CreateDevice) or the device's
//   window (Reset: the creation's, or the last Reset's that named one).
//
// Deviations from the runtime:
// - There is one adapter and no display mode: a full-screen record is
//   accepted whatever its size, format and refresh rate.
// - Windows are not checked: a null or unknown focus or device window is
//   accepted. The window layer keeps no sizes, so every window's client
//   area is the size SetDeviceWindowClientSize set (800 x 600 by default).
// - The behaviour flags, multisample settings and swap effect are recorded,
//   never checked.
// - There is no real device loss: TestCooperativeLevel answers D3D_OK and
//   Reset succeeds unless a result is scripted (ScriptDirect3DResults) or
//   RefuseIntervalOne refuses the record's interval. Scripts answer
//   whatever the arguments; a scripted success of CreateDevice makes a
//   device whenever there is an out pointer to hold it, even for
//   parameters the runtime would refuse.
// - A Reset is not refused while resources of the default pool exist (the
//   stand-in has none) and does not lose or restore anything.
// - QueryInterface answers IUnknown and the object's own interface only,
//   and E_POINTER for a null out pointer.
// - An object whose last reference is released stays in memory (calls on
//   it still work) until standin::Reset(); released objects are never
//   destroyed otherwise.
// - Only the implemented methods exist (direct3d9_control.h); every other
//   slot ends the process when called.
//
// Every method is stdcall with the object first, as COM calls it.

#include "testbed/win/direct3d9.h"
#include "testbed/win/direct3d9_control.h"
#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace {

using namespace standin;

enum class Kind { Direct3D, Device };

// A COM object: the method table pointer first, as every caller expects.
struct Object {
    void* const* table = nullptr;
    Kind kind = Kind::Direct3D;
    ULONG references = 1;
    // Devices only: the window the device presents to when a record names
    // none (hDeviceWindow of the creation, else its focus window).
    HWND deviceWindow = nullptr;
};
static_assert(offsetof(Object, table) == 0);

constexpr int kMethodCount = 4;
constexpr UINT kDefaultClientWidth = 800;
constexpr UINT kDefaultClientHeight = 600;

struct Direct3DState {
    std::mutex lock;
    std::vector<std::unique_ptr<Object>> objects;   // creation order
    internal::KeptRecords<Direct3DCall, kKeptDirect3DCalls> calls;
    std::uint64_t callCount = 0;
    std::deque<HRESULT> scripts[kMethodCount];       // by Direct3DMethod
    HRESULT refuseIntervalOne = 0;
    bool writesParameters = true;
    UINT clientWidth = kDefaultClientWidth;
    UINT clientHeight = kDefaultClientHeight;
};

// Created on first use and never destroyed (see standin_internal.h).
Direct3DState& State()
{
    static Direct3DState* state = new Direct3DState;
    return *state;
}

constexpr const char* kDirect3DNames[kDirect3D9SlotCount] = {
    "QueryInterface", "AddRef", "Release", "RegisterSoftwareDevice", "GetAdapterCount",
    "GetAdapterIdentifier", "GetAdapterModeCount", "EnumAdapterModes", "GetAdapterDisplayMode",
    "CheckDeviceType", "CheckDeviceFormat", "CheckDeviceMultiSampleType", "CheckDepthStencilMatch",
    "CheckDeviceFormatConversion", "GetDeviceCaps", "GetAdapterMonitor", "CreateDevice"};
constexpr const char* kDeviceNames[kDevice9SlotCount] = {
    "QueryInterface", "AddRef", "Release", "TestCooperativeLevel", "GetAvailableTextureMem",
    "EvictManagedResources", "GetDirect3D", "GetDeviceCaps", "GetDisplayMode", "GetCreationParameters",
    "SetCursorProperties", "SetCursorPosition", "ShowCursor", "CreateAdditionalSwapChain", "GetSwapChain",
    "GetNumberOfSwapChains", "Reset", "Present", "GetBackBuffer", "GetRasterStatus", "SetDialogBoxMode",
    "SetGammaRamp", "GetGammaRamp", "CreateTexture", "CreateVolumeTexture", "CreateCubeTexture",
    "CreateVertexBuffer", "CreateIndexBuffer", "CreateRenderTarget", "CreateDepthStencilSurface",
    "UpdateSurface", "UpdateTexture", "GetRenderTargetData", "GetFrontBufferData", "StretchRect",
    "ColorFill", "CreateOffscreenPlainSurface", "SetRenderTarget", "GetRenderTarget",
    "SetDepthStencilSurface", "GetDepthStencilSurface", "BeginScene", "EndScene", "Clear", "SetTransform",
    "GetTransform", "MultiplyTransform", "SetViewport", "GetViewport", "SetMaterial", "GetMaterial",
    "SetLight", "GetLight", "LightEnable", "GetLightEnable", "SetClipPlane", "GetClipPlane",
    "SetRenderState", "GetRenderState", "CreateStateBlock", "BeginStateBlock", "EndStateBlock",
    "SetClipStatus", "GetClipStatus", "GetTexture", "SetTexture", "GetTextureStageState",
    "SetTextureStageState", "GetSamplerState", "SetSamplerState", "ValidateDevice", "SetPaletteEntries",
    "GetPaletteEntries", "SetCurrentTexturePalette", "GetCurrentTexturePalette", "SetScissorRect",
    "GetScissorRect", "SetSoftwareVertexProcessing", "GetSoftwareVertexProcessing", "SetNPatchMode",
    "GetNPatchMode", "DrawPrimitive", "DrawIndexedPrimitive", "DrawPrimitiveUP", "DrawIndexedPrimitiveUP",
    "ProcessVertices", "CreateVertexDeclaration", "SetVertexDeclaration", "GetVertexDeclaration", "SetFVF",
    "GetFVF", "CreateVertexShader", "SetVertexShader", "GetVertexShader", "SetVertexShaderConstantF",
    "GetVertexShaderConstantF", "SetVertexShaderConstantI", "GetVertexShaderConstantI",
    "SetVertexShaderConstantB", "GetVertexShaderConstantB", "SetStreamSource", "GetStreamSource",
    "SetStreamSourceFreq", "GetStreamSourceFreq", "SetIndices", "GetIndices", "CreatePixelShader",
    "SetPixelShader", "GetPixelShader", "SetPixelShaderConstantF", "GetPixelShaderConstantF",
    "SetPixelShaderConstantI", "GetPixelShaderConstantI", "SetPixelShaderConstantB",
    "GetPixelShaderConstantB", "DrawRectPatch", "DrawTriPatch", "DeletePatch", "CreateQuery"};

constexpr const char* kMethodNames[kMethodCount] = {"Direct3DCreate9", "CreateDevice", "TestCooperativeLevel",
                                                    "Reset"};

std::uint32_t Word(const void* pointer)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// Appends one call record; the caller holds the lock.
void Record(Direct3DState& state, Direct3DMethod method, const void* object,
            std::initializer_list<std::uint32_t> arguments, const PresentParameters* received,
            HRESULT result, const void* created)
{
    ++state.callCount;
    RecordingScope recording;
    Direct3DCall call;
    call.method = method;
    call.name = kMethodNames[static_cast<int>(method)];
    call.object = const_cast<void*>(object);
    call.arguments = arguments;
    call.hasParameters = received != nullptr;
    if (received != nullptr)
        call.parameters = *received;
    call.result = result;
    call.created = const_cast<void*>(created);
    call.threadId = GetCurrentThreadId();
    state.calls.Add(call);
}

bool TakeScript(Direct3DState& state, Direct3DMethod method, HRESULT* result)
{
    std::deque<HRESULT>& scripts = state.scripts[static_cast<int>(method)];
    if (scripts.empty())
        return false;
    *result = scripts.front();
    scripts.pop_front();
    return true;
}

// What the runtime writes into a record it accepted.
void WriteBack(const Direct3DState& state, PresentParameters* parameters)
{
    if (!state.writesParameters)
        return;
    if (parameters->BackBufferCount == 0)
        parameters->BackBufferCount = 1;
    if (parameters->Windowed == 0)
        return;
    if (parameters->BackBufferWidth == 0)
        parameters->BackBufferWidth = state.clientWidth;
    if (parameters->BackBufferHeight == 0)
        parameters->BackBufferHeight = state.clientHeight;
    if (parameters->BackBufferFormat == 0)
        parameters->BackBufferFormat = kD3dFmtX8R8G8B8;
}

// ---- The method tables --------------------------------------------------------
struct TablePage {
    void* direct3D[kDirect3D9SlotCount];
    void* device[kDevice9SlotCount];
};
static_assert(sizeof(TablePage) <= 4096);

TablePage* Tables();

Object* NewObject(Direct3DState& state, Kind kind)
{
    RecordingScope recording;
    auto object = std::make_unique<Object>();
    object->kind = kind;
    object->table = kind == Kind::Device ? Tables()->device : Tables()->direct3D;
    state.objects.push_back(std::move(object));
    return state.objects.back().get();
}

// ---- Methods common to both interfaces ------------------------------------------
template <Kind Interface>
HRESULT WINAPI QueryInterface(Object* self, const GUID* interfaceId, void** out)
{
    static constexpr GUID kUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    const GUID& own = Interface == Kind::Device ? kIidDirect3DDevice9 : kIidDirect3D9;
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (out == nullptr)
        return E_POINTER;
    if (interfaceId != nullptr && (std::memcmp(interfaceId, &kUnknown, sizeof(GUID)) == 0 ||
                                   std::memcmp(interfaceId, &own, sizeof(GUID)) == 0)) {
        ++self->references;
        *out = self;
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG WINAPI AddRef(Object* self)
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return ++self->references;
}

ULONG WINAPI Release(Object* self)
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    if (self->references > 0)
        --self->references;
    return self->references;
}

// A slot the stand-in does not implement.
template <Kind Interface, int Slot>
void WINAPI Trap()
{
    const bool device = Interface == Kind::Device;
    std::fprintf(stderr, "stand-in Direct3D 9: %s slot %d (%s) was called; the stand-in does not implement it\n",
                 device ? "IDirect3DDevice9" : "IDirect3D9", Slot,
                 device ? kDeviceNames[Slot] : kDirect3DNames[Slot]);
    std::fflush(stderr);
    std::abort();
}

// ---- IDirect3D9 ------------------------------------------------------------------
// The runtime takes the desktop's rate in windowed mode and refuses a record
// that names one.
bool WindowedWithRefreshRate(const PresentParameters& parameters)
{
    return parameters.Windowed != 0 && parameters.FullScreen_RefreshRateInHz != 0;
}

HRESULT WINAPI CreateDevice(Object* self, UINT adapter, DWORD type, HWND focus, DWORD flags,
                            PresentParameters* parameters, void** out)
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    PresentParameters received{};
    if (parameters != nullptr)
        received = *parameters;

    HRESULT result = kD3dOk;
    bool make = true;
    if (TakeScript(state, Direct3DMethod::CreateDevice, &result)) {
        make = SUCCEEDED(result);
    } else if (parameters == nullptr || out == nullptr || adapter != 0 || type < kD3dDevTypeHal ||
               type > kD3dDevTypeNullRef || WindowedWithRefreshRate(*parameters)) {
        result = kD3dErrInvalidCall;
        make = false;
    } else if (state.refuseIntervalOne != 0 && parameters->PresentationInterval == 1) {
        result = state.refuseIntervalOne;
        make = false;
    }
    Object* device = nullptr;
    if (make && out != nullptr) {
        device = NewObject(state, Kind::Device);
        const HWND named = parameters != nullptr ? parameters->hDeviceWindow : nullptr;
        device->deviceWindow = named != nullptr ? named : focus;
        if (parameters != nullptr)
            WriteBack(state, parameters);
    }
    if (out != nullptr)
        *out = device;
    Record(state, Direct3DMethod::CreateDevice, self,
           {adapter, type, Word(focus), flags, Word(parameters), Word(out)},
           parameters != nullptr ? &received : nullptr, result, device);
    return result;
}

// ---- IDirect3DDevice9 ------------------------------------------------------------
HRESULT WINAPI TestCooperativeLevel(Object* self)
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    HRESULT result = kD3dOk;
    TakeScript(state, Direct3DMethod::TestCooperativeLevel, &result);
    Record(state, Direct3DMethod::TestCooperativeLevel, self, {}, nullptr, result, nullptr);
    return result;
}

HRESULT WINAPI ResetDevice(Object* self, PresentParameters* parameters)
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    PresentParameters received{};
    if (parameters != nullptr)
        received = *parameters;

    HRESULT result = kD3dOk;
    if (TakeScript(state, Direct3DMethod::Reset, &result)) {
    } else if (parameters == nullptr || WindowedWithRefreshRate(*parameters)) {
        result = kD3dErrInvalidCall;
    } else if (state.refuseIntervalOne != 0 && parameters->PresentationInterval == 1) {
        result = state.refuseIntervalOne;
    }
    if (SUCCEEDED(result) && parameters != nullptr) {
        WriteBack(state, parameters);
        if (parameters->hDeviceWindow != nullptr)
            self->deviceWindow = parameters->hDeviceWindow;
    }
    Record(state, Direct3DMethod::Reset, self, {Word(parameters)}, parameters != nullptr ? &received : nullptr,
           result, nullptr);
    return result;
}

// ---- Filling the tables ---------------------------------------------------------
template <typename Function>
void* Address(Function function)
{
    return reinterpret_cast<void*>(function);
}

template <Kind Interface, int... Slots>
void FillTraps(void** slots, std::integer_sequence<int, Slots...>)
{
    ((slots[Slots] = Address(&Trap<Interface, Slots>)), ...);
}

const TablePage& OriginalTables()
{
    static const TablePage original = [] {
        TablePage page{};
        FillTraps<Kind::Direct3D>(page.direct3D, std::make_integer_sequence<int, kDirect3D9SlotCount>());
        page.direct3D[kD3d9QueryInterface] = Address(&QueryInterface<Kind::Direct3D>);
        page.direct3D[kD3d9AddRef] = Address(&AddRef);
        page.direct3D[kD3d9Release] = Address(&Release);
        page.direct3D[kD3d9CreateDevice] = Address(&CreateDevice);
        FillTraps<Kind::Device>(page.device, std::make_integer_sequence<int, kDevice9SlotCount>());
        page.device[kDev9QueryInterface] = Address(&QueryInterface<Kind::Device>);
        page.device[kDev9AddRef] = Address(&AddRef);
        page.device[kDev9Release] = Address(&Release);
        page.device[kDev9TestCooperativeLevel] = Address(&TestCooperativeLevel);
        page.device[kDev9Reset] = Address(&ResetDevice);
        return page;
    }();
    return original;
}

TablePage* Tables()
{
    static_assert(sizeof(TablePage) <= 4096);
    static TablePage* const page = static_cast<TablePage*>(
        standin::internal::MapReadOnlyTables(&OriginalTables(), sizeof(TablePage)));
    return page;
}

} // namespace

void* WINAPI Direct3DCreate9(UINT sdkVersion)
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    HRESULT result = kD3dOk;
    if (!TakeScript(state, Direct3DMethod::Direct3DCreate9, &result) && sdkVersion != kD3dSdkVersion)
        result = kD3dErrInvalidCall;
    Object* object = SUCCEEDED(result) ? NewObject(state, Kind::Direct3D) : nullptr;
    Record(state, Direct3DMethod::Direct3DCreate9, nullptr, {sdkVersion}, nullptr, result, object);
    return object;
}

namespace standin {

HMODULE Direct3D9Module()
{
    return internal::SystemModuleHandle("d3d9.dll");
}

void ScriptDirect3DResults(Direct3DMethod method, HRESULT result, int count)
{
    Direct3DState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    for (int i = 0; i < count; ++i)
        state.scripts[static_cast<int>(method)].push_back(result);
}

void RefuseIntervalOne(HRESULT result)
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.refuseIntervalOne = result;
}

void SetRuntimeWritesParameters(bool writes)
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.writesParameters = writes;
}

void SetDeviceWindowClientSize(UINT width, UINT height)
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.clientWidth = width;
    state.clientHeight = height;
}

void* const* Direct3D9MethodTable()
{
    return Tables()->direct3D;
}

void* const* Device9MethodTable()
{
    return Tables()->device;
}

void* OriginalDirect3D9Method(int slot)
{
    return slot >= 0 && slot < kDirect3D9SlotCount ? OriginalTables().direct3D[slot] : nullptr;
}

void* OriginalDevice9Method(int slot)
{
    return slot >= 0 && slot < kDevice9SlotCount ? OriginalTables().device[slot] : nullptr;
}

std::vector<Direct3DCall> Direct3DCalls()
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.calls.Copy();
}

std::vector<Direct3DCall> Direct3DCalls(Direct3DMethod method)
{
    std::vector<Direct3DCall> calls = Direct3DCalls();
    std::erase_if(calls, [method](const Direct3DCall& call) { return call.method != method; });
    return calls;
}

std::uint64_t Direct3DCallCount()
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.callCount;
}

void ClearDirect3DCalls()
{
    Direct3DState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.calls.Clear();
    state.callCount = 0;
}

namespace {

std::vector<void*> ObjectsOf(Kind kind)
{
    Direct3DState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    std::vector<void*> found;
    for (const auto& object : state.objects)
        if (object->kind == kind)
            found.push_back(object.get());
    return found;
}

} // namespace

std::vector<void*> Direct3D9Objects()
{
    return ObjectsOf(Kind::Direct3D);
}

std::vector<void*> Device9Objects()
{
    return ObjectsOf(Kind::Device);
}

void internal::ResetDirect3D9()
{
    standin::internal::LayReadOnlyTables(Tables(), &OriginalTables(), sizeof(TablePage));
    Direct3DState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.objects.clear();
    state.calls.Clear();
    state.callCount = 0;
    for (std::deque<HRESULT>& scripts : state.scripts)
        scripts.clear();
    state.refuseIntervalOne = 0;
    state.writesParameters = true;
    state.clientWidth = kDefaultClientWidth;
    state.clientHeight = kDefaultClientHeight;
}

} // namespace standin
