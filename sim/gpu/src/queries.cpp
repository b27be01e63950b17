/*
 * Keeps one timestamp frequency per GPU in a shared array of relaxed atomics. Zero marks an unset
 * slot, which reads back as the 1000000 default. Out-of-range GPU numbers also read as the
 * default, and setting one does nothing.
 */
#include "simgpu/queries.h"

#include "device.h"

#include <atomic>

namespace simgpu {

namespace {

constexpr uint64_t kDefaultFrequency = 1000000;

std::atomic<uint64_t>* Frequencies() {
    static std::atomic<uint64_t> f[kMaxGpus] = {};
    return f;
}

}  // namespace

void SetTimestampFrequency(unsigned gpu, uint64_t hertz) {
    if (gpu < kMaxGpus) Frequencies()[gpu].store(hertz, std::memory_order_relaxed);
}

uint64_t TimestampFrequency(unsigned gpu) {
    uint64_t f = gpu < kMaxGpus ? Frequencies()[gpu].load(std::memory_order_relaxed) : 0;
    return f ? f : kDefaultFrequency;
}

namespace detail {

void ResetTimestampFrequencies() {
    for (unsigned g = 0; g < kMaxGpus; ++g) Frequencies()[g].store(0, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace simgpu
