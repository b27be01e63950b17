// The larger forms of the adapter information: the block followed by one record per GPU.
#pragma once

#include "fuzz_machine.h"

#include "simkmd/simkmd.h"

#include <algorithm>

namespace tdnfuzz {

// The input as a whole form: its first 2400 bytes are the block, the records follow, one per
// GPU the block counts (at most the four the module asks for), zero-padded to their size. The
// block alone answers requests of its own size.
inline void RunForm(const char* target, const uint8_t* data, size_t size, unsigned recordSize) {
    Run(target, [&] {
        std::vector<uint8_t> bytes(data, data + size);
        const unsigned gpus = std::min<uint32_t>(BlockGpuCount(bytes), 4);
        std::vector<uint8_t> form = Sized(bytes, simkmd::kInfoBlockSize + size_t(gpus) * recordSize);
        simkmd::SetAdapterInfoBlock(Sized(form, simkmd::kInfoBlockSize));
        if (gpus) simkmd::SetAdapterInfoForm(0, form);
        RunProbesAndAdapter();
        RunOmbrelQuery(0);
    });
}

}  // namespace tdnfuzz
