// The kernel driver's adapter-information block on its way to the Direct3D 9 vendor drivers, as
// the multi-GPU adapter and the single vendor adapter fix it up: the block's own size word, the
// records it implies, their names, shared bits, capability blocks and check words. The first
// input byte describes the adapter (bits 0-1 GPU count less one, bit 2 AFR, bit 3 new-generation
// driver, bit 4 linked group, bit 5 pair of link kind 2, bit 6 mutual link found); the rest is
// the block, exactly as large as the runtime returned it.
#include "fuzz_machine.h"

#include "adapter/mgpu_adapter.h"
#include "d3d9/mgpu_adapter9.h"
#include "d3d9/single_adapter9.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Run("adapter_info_fixup9", [&] {
        tdnfuzz::Input input(data, size);
        const uint8_t shape = input.U8();
        const std::vector<uint8_t> bytes = input.Rest();
        const UINT gpus = (shape & 3u) + 1;

        auto* mgpu = new tdn::MgpuAdapter9();
        if (!mgpu) return;
        mgpu->GpuCount = gpus;
        mgpu->Mode = (shape & 4) ? tdn::kModeAfr : tdn::kModePassthrough;
        mgpu->NewGenDriver = (shape & 8) ? 1 : 0;
        // Each fix-up works on a block of exactly the bytes returned: anything it touches past
        // them is caught.
        std::vector<uint8_t> block(bytes);
        tdn::FixupAdapterInfo9(mgpu, block.empty() ? nullptr : block.data(), UINT(block.size()));
        delete mgpu;

        auto* single = new tdn::SingleAdapter9();
        if (!single) return;
        single->GpuCount = gpus;
        single->Symmetric = (shape & 0x10) ? 1 : 0;
        single->PairKind2 = (shape & 0x20) ? 1 : 0;
        single->MutualLinkFound = (shape & 0x40) ? 1 : 0;
        block = bytes;
        tdn::MergeGpuCapsBlocks9(single, block.empty() ? nullptr : block.data(), UINT(block.size()));
        delete single;
    });
    return 0;
}
