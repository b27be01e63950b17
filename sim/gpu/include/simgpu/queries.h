// The simulated GPUs' query answers: the timestamp frequency each GPU reports in its
// timestamp-disjoint answers (1000000 Hz unless set; Reset restores it).
#pragma once

#include "simgpu/api.h"

#include <cstdint>

namespace simgpu {

SIMGPU_API void SetTimestampFrequency(unsigned gpu, uint64_t hertz);
SIMGPU_API uint64_t TimestampFrequency(unsigned gpu);

}  // namespace simgpu
