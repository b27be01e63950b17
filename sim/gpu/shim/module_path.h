// The Windows path a driver file of the simulated GPU was loaded from (empty when unknown).
#pragma once

#include "win32/win32.h"

#include <string>

namespace simgpu_shim {

inline std::string LoadedFrom() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&LoadedFrom), &self)) {
        return std::string();
    }
    char path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
    return n && n < MAX_PATH ? std::string(path, n) : std::string();
}

}  // namespace simgpu_shim
