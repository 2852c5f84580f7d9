// Which loaded module holds an address, as the system sees it: for checking
// that a hooked entry or slot leads into a given plug-in.
#pragma once

#include "winapi/winapi.h"

#include <cstdint>

inline bool AddressInModule(std::uintptr_t address, HMODULE module)
{
    HMODULE owner = nullptr;
    return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCSTR>(address), &owner) &&
           owner == module;
}
