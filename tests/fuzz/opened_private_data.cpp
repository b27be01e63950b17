// The private data of a resource opened from a shared handle, as the Direct3D 10/11 resource
// reads it: the resource-level block with its trailer and up to six allocation blocks with
// their headers and vendor words, opened on a two-GPU device over the simulated driver. The
// first byte gives the number of allocations, then each block is a u16 size and its bytes.
#include "fuzz_machine.h"

#include "sim_device10.h"

#include "d3d10/mgpu_resource10.h"
#include "simgpu/simgpu.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// One device for every run (its own blocks live before and after each run), ended at exit.
d3d10test::SimDevice10* sim = nullptr;

d3d10test::SimDevice10* Device() {
    if (!sim) {
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
        sim = new d3d10test::SimDevice10(d3d10test::DispatchOptions{});
        std::atexit([] {
            delete sim;
            sim = nullptr;
        });
    }
    return sim->Error.empty() ? sim : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!Device()) {
        std::fprintf(stderr, "opened_private_data: no simulated device\n");
        std::abort();
    }
    tdnfuzz::Run("opened_private_data", [&] {
        simgpu::ClearLog();
        tdnfuzz::Input input(data, size);
        const UINT count = input.U8() % 7;
        std::vector<std::vector<uint8_t>> blocks;
        std::vector<uint8_t> resource = input.Bytes(input.U16() % 2048);
        for (UINT i = 0; i < count; ++i) blocks.push_back(input.Bytes(input.U16() % 4096));
        std::vector<D3D10DDI_OPENALLOCATIONINFO> infos;
        for (auto& b : blocks) infos.push_back({0, b.empty() ? nullptr : b.data(), UINT(b.size())});
        D3D10DDIARG_OPENRESOURCE args = {};
        args.NumAllocations = UINT(infos.size());
        args.pOpenAllocationInfo = infos.empty() ? nullptr : infos.data();
        args.pPrivateDriverData = resource.empty() ? nullptr : resource.data();
        args.PrivateDriverDataSize = UINT(resource.size());
        tdn::MgpuResource10* r = tdn::MgpuResource10::MakeForOpen();
        if (!r) return;
        r->Open(sim->Device, &args, 0x6000);
        r->Destroy(sim->Device);
        // The per-GPU open with the same arguments: the fifth-block view stays inside them.
        tdn::MgpuOpenResourceArgs open = {nullptr, &args, 0};
        if (sim->Device->OpenResourceOnGpu(1, &open) == 0 && open.Handle) {
            tdn::MgpuDestroyResourceArgs destroy = {open.Handle, 0, 0};
            sim->Device->DestroyResourceOnGpu(1, &destroy);
        }
    });
    return 0;
}
