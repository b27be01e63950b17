// The 32-bit words of a byte record (escape packets, allocation data) as the driver lays them
// out: word n at byte 4n, 0 past the record's end.
#pragma once

#include "win32/win32.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tdntest {

inline UINT Word(const std::vector<uint8_t>& bytes, size_t word) {
    UINT v = 0;
    if (4 * word + 4 <= bytes.size()) std::memcpy(&v, &bytes[4 * word], 4);
    return v;
}

}  // namespace tdntest
