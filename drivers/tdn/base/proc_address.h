// Typed lookup of a module's export by name.
#pragma once

#include "win32/win32.h"

#include <cstring>

namespace tdn {

// GetProcAddress, converted to the export's own function type (null when missing).
template <typename Fn>
Fn GetProcAddressAs(HMODULE module, const char* name) {
    FARPROC address = module ? GetProcAddress(module, name) : nullptr;
    static_assert(sizeof(Fn) == sizeof(address), "function pointers have one size");
    Fn fn;
    std::memcpy(&fn, &address, sizeof fn);
    return fn;
}

}  // namespace tdn
