// The stand-in FMOD's methods by name: the game's layout is the one list of
// the 24 imports (fmodex.dll's 17, then fmod_event.dll's 7, in the order of
// standin_fmod::Method), so names are read from it rather than repeated.

#include "testbed/game/fmod_internal.h"
#include "testbed/game/image_layout_table.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

namespace standin_fmod {
namespace {

constexpr unsigned kSystemDllMethods = 17;   // fmodex.dll's; the rest are fmod_event.dll's

const standin_game::layout::DescriptorSpec& Descriptor(const char* dll)
{
    for (const auto& descriptor : standin_game::layout::Descriptors())
        if (std::strcmp(descriptor.dll, dll) == 0) return descriptor;
    std::abort();   // the layout always has both
}

} // namespace

const char* DllName(Method method)
{
    return static_cast<unsigned>(method) < kSystemDllMethods ? "fmodex.dll" : "fmod_event.dll";
}

const char* DecoratedName(Method method)
{
    const unsigned index = static_cast<unsigned>(method);
    const auto& descriptor = Descriptor(DllName(method));
    const unsigned within = index < kSystemDllMethods ? index : index - kSystemDllMethods;
    return within < descriptor.imports.size() ? descriptor.imports[within].name : "";
}

std::string CallName(Method method)
{
    return std::string(DllName(method)) + "!" + DecoratedName(method);
}

namespace detail {

bool MethodOfImport(const char* dll, const char* decoratedName, Method* method)
{
    if (dll == nullptr || decoratedName == nullptr) return false;
    for (unsigned i = 0; i < kMethodCount; ++i) {
        const auto candidate = static_cast<Method>(i);
        if (strcasecmp(dll, DllName(candidate)) == 0 && std::strcmp(decoratedName, DecoratedName(candidate)) == 0) {
            *method = candidate;
            return true;
        }
    }
    return false;
}

} // namespace detail
} // namespace standin_fmod
