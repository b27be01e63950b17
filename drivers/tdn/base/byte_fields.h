// Fields of the byte records the module exchanges with the runtime, the kernel driver and the
// vendor drivers, read and written at a byte offset with no alignment assumed.
#pragma once

#include "win32/win32.h"

#include <cstddef>
#include <cstring>

namespace tdn {

inline UINT Read16(const void* record, size_t offset) {
    USHORT v;
    std::memcpy(&v, static_cast<const BYTE*>(record) + offset, sizeof v);
    return v;
}

inline UINT Read32(const void* record, size_t offset) {
    UINT v;
    std::memcpy(&v, static_cast<const BYTE*>(record) + offset, sizeof v);
    return v;
}

inline UINT64 Read64(const void* record, size_t offset) {
    UINT64 v;
    std::memcpy(&v, static_cast<const BYTE*>(record) + offset, sizeof v);
    return v;
}

template <typename T = void>
T* ReadPtr(const void* record, size_t offset) {
    T* v;
    std::memcpy(&v, static_cast<const BYTE*>(record) + offset, sizeof v);
    return v;
}

inline void Write32(void* record, size_t offset, UINT v) {
    std::memcpy(static_cast<BYTE*>(record) + offset, &v, sizeof v);
}

inline void Write64(void* record, size_t offset, UINT64 v) {
    std::memcpy(static_cast<BYTE*>(record) + offset, &v, sizeof v);
}

inline void WritePtr(void* record, size_t offset, const void* v) {
    std::memcpy(static_cast<BYTE*>(record) + offset, &v, sizeof v);
}

}  // namespace tdn
