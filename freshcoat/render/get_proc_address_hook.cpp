// The game's GetProcAddress import and the Direct3DCreate9 wrapper it hands
// out: the way into the game's Direct3D 9 objects.
#include "freshcoat/render/render_hooks.h"

#include "freshcoat/core/messages.h"
#include "freshcoat/render/render_state.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace {

using GetProcAddressFunction = FARPROC(WINAPI*)(HMODULE module, LPCSTR name);
static_assert(std::is_same_v<decltype(&GetProcAddressHook), GetProcAddressFunction>);
static_assert(std::is_same_v<decltype(&Direct3DCreate9Wrapper), Direct3DCreate9Function>);

// GetModuleFileNameA's buffer; a name that fills it may have been cut.
constexpr DWORD kPathCapacity = 260;
// Values up to here in the name argument are ordinals, not text.
constexpr std::uintptr_t kHighestOrdinal = 0xFFFF;

bool IsRuntimeFileName(const char* fileName, std::size_t length)
{
    static constexpr char kRuntime[] = "d3d9.dll";
    if (length != sizeof kRuntime - 1)
        return false;
    for (std::size_t i = 0; i < length; ++i) {
        char c = fileName[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kRuntime[i])
            return false;
    }
    return true;
}

// Whether the module's file is the Direct3D 9 runtime. A name that cannot
// be read whole answers no.
bool IsDirect3D9Module(HMODULE module)
{
    char path[kPathCapacity];
    const DWORD length = GetModuleFileNameA(module, path, kPathCapacity);
    if (length == 0 || length >= kPathCapacity)
        return false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i)
        if (path[i] == '\\' || path[i] == '/')
            start = i + 1;
    return IsRuntimeFileName(path + start, length - start);
}

} // namespace

FARPROC WINAPI GetProcAddressHook(HMODULE module, LPCSTR name)
{
    const auto real = reinterpret_cast<GetProcAddressFunction>(
        __atomic_load_n(&previousGetProcAddress, __ATOMIC_ACQUIRE));
    if (real == nullptr)
        return nullptr;
    const FARPROC found = real(module, name);
    // A function the module lacks stays missing: no wrapper of nothing.
    if (found == nullptr || module == nullptr ||
        reinterpret_cast<std::uintptr_t>(name) <= kHighestOrdinal)
        return found;
    // The name first: the game looks up many functions, and only this one
    // is worth asking the loader for a module's file name.
    if (std::strcmp(name, "Direct3DCreate9") != 0 || !IsDirect3D9Module(module))
        return found;
    __atomic_store_n(&previousDirect3DCreate9, reinterpret_cast<void*>(found), __ATOMIC_RELEASE);
    // FARPROC is the lookup's untyped function pointer: the game casts it back.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&Direct3DCreate9Wrapper));
}

void* WINAPI Direct3DCreate9Wrapper(UINT sdkVersion)
{
    const auto real = reinterpret_cast<Direct3DCreate9Function>(
        __atomic_load_n(&previousDirect3DCreate9, __ATOMIC_ACQUIRE));
    if (real == nullptr)
        return nullptr;
    void* const direct3d = real(sdkVersion);
    ComposeQuietly([&](MessageLine& line) {
        line << "Direct3DCreate9(sdk=0x" << Hex(sdkVersion) << ") -> 0x"
             << HexAddress(direct3d);
    });
    PlaceCreationHook(direct3d);
    return direct3d;
}
