// The kernel driver's display targets of an output, as the device reads them through its own
// escape to find the GPUs that drive the output: the count reply, the entries reply, a count
// that changes between the two, and replies changed after serving. A two-GPU device over the
// simulated driver is made once; its escape callback hands each packet to the simulated kernel
// driver by adapter index (no kernel handle), so that it reaches the driver of every run after
// the machine's reset.
//
// Input: a byte whose low five bits are the target count (bit 7: a u16 more, below 1500); the
// targets (16 u32 each); the second value; a byte of choices (bit 0 the targets change after
// the count reply: a count byte and targets follow; bit 1 the count reply's second word, bit 2
// its status word, bit 3 its output bytes are rewritten from the next values).
#include "fuzz_machine.h"

#include "sim_device10.h"

#include "core/mgpu_display_gpus.h"
#include "simgpu/simgpu.h"
#include "simkmd/simkmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr UINT kOutput = 3;
unsigned gServed = 0;

HRESULT APIENTRY KernelEscape(HANDLE, const D3DDDICB_ESCAPE* escape) {
    ++gServed;
    return simkmd::ServeEscape(0, escape->pPrivateDriverData, escape->PrivateDriverDataSize) == STATUS_SUCCESS
               ? S_OK
               : E_FAIL;
}

// One device for every run (its own blocks live before and after each run), ended at exit.
d3d10test::SimDevice10* sim = nullptr;
D3DDDI_DEVICECALLBACKS kernel = {};

tdn::MgpuDevice10* Device() {
    if (!sim) {
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
        sim = new d3d10test::SimDevice10(d3d10test::DispatchOptions{});
        if (!sim->Error.empty()) return nullptr;
        kernel = *sim->Device->RuntimeCallbacks.KtCallbacks;
        kernel.pfnEscapeCb = &KernelEscape;
        sim->Device->RuntimeCallbacks.KtCallbacks = &kernel;
        std::atexit([] {
            delete sim;
            sim = nullptr;
        });
    }
    return sim->Error.empty() ? sim->Device : nullptr;
}

std::vector<simkmd::DisplayTarget> Targets(tdnfuzz::Input* input, UINT count) {
    std::vector<simkmd::DisplayTarget> targets(count);
    for (auto& t : targets) {
        for (UINT& w : t) w = input->U32();
    }
    return targets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdn::MgpuDevice10* device = Device();
    if (!device) {
        std::fprintf(stderr, "display_target_reply: no simulated device\n");
        std::abort();
    }
    tdnfuzz::Run("display_target_reply", [&] {
        tdnfuzz::Input input(data, size);
        const uint8_t first = input.U8();
        UINT count = first & 0x1Fu;
        if (first & 0x80u) count += input.U16() % 1500u;
        std::vector<simkmd::DisplayTarget> targets = Targets(&input, count);
        simkmd::SetDisplayTargets(kOutput, targets, input.U32());
        const uint8_t choices = input.U8();
        if (choices & 1u) simkmd::ChangeDisplayTargetsAfterCount(kOutput, Targets(&input, input.U8() % 32u));
        if (choices & 0xEu) {
            simkmd::EscapeTamper tamper;
            tamper.code = simkmd::kEscapeDisplayTargets;
            if (choices & 2u) tamper.replyWord1 = input.U32();
            if (choices & 4u) tamper.statusWord = input.U32();
            if (choices & 8u) tamper.outputBytes = input.U16();
            tamper.skip = (choices >> 4) & 1u;
            simkmd::TamperEscape(tamper);
        }

        gServed = 0;

        BYTE* entries = nullptr;
        UINT got = 0, second = 0;
        const UINT result = tdn::QueryDisplayTargets(device, kOutput, &entries, &got, &second);
        if (gServed == 0) tdnfuzz::Fault("display_target_reply", "the escape never reached the kernel driver");
        if (result == 0) {
            if (got > tdn::kDisplayTargetMaxCount) tdnfuzz::Fault("display_target_reply", "a count above the bound");
            if (got && !entries) tdnfuzz::Fault("display_target_reply", "entries counted but none given");
            for (UINT i = 0; i < got; ++i) {
                UINT words[16];
                std::memcpy(words, entries + size_t(i) * tdn::kDisplayTargetEntryBytes, sizeof words);
                if (words[4] > tdn::kDisplayTargetMaxGpus) tdnfuzz::Fault("display_target_reply", "an entry with too many GPUs");
                for (UINT k = 0; k < words[4]; ++k) {
                    if (words[5 + k] >= device->GpuCount())
                        tdnfuzz::Fault("display_target_reply", "a GPU index beyond the device");
                }
            }
        }
        tdn::PrivateHeapFree(entries);
    });
    return 0;
}
