// The runtime's counts and slots as the state-setter entries of the direct set take them, on a
// two-GPU device over the simulated driver: every setter stores what fits in the state block's
// arrays and hands the GPUs no more, whatever the counts say. The runtime's arrays hold as many
// entries as fit in the largest array behind them (the entries never read further).
//
// Input: up to 32 calls, each an entry choice, then five u32 words (slot, count, and the extra
// counts of the entries that take them: clear counts, the 11 form's unordered-access index,
// count, first and number updated).
#include "fuzz_machine.h"

#include "sim_device10.h"

#include "ddi10/direct_ddi10.h"
#include "policy/base_policy.h"
#include "simgpu/simgpu.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr size_t kRuntimeEntries = 256;  // the largest array behind an entry holds 128
constexpr UINT kCalls = 32;

class AllGpusPolicy final : public tdn::BasePolicy {
public:
    explicit AllGpusPolicy(tdn::MgpuDevice* device) : BasePolicy(device) { GpuMask = 0x3; }
};

d3d10test::SimDevice10* Device() {
    static d3d10test::SimDevice10* sim = nullptr;
    if (!sim) {
        simgpu::SetSupportedVersions({UINT64(0xB000A) << 32, UINT64(0xB000F) << 32, UINT64(0xB0020) << 32});
        sim = new d3d10test::SimDevice10(d3d10test::DispatchOptions{{0xB0020, 0xB0020}});
        if (!sim->Error.empty()) return nullptr;
        sim->Device->Policy = new AllGpusPolicy(sim->Device);
        std::atexit([] {
            tdn::MgpuPolicy::Destroy(sim->Device->Policy);
            sim->Device->Policy = nullptr;
            delete sim;
        });
    }
    return sim;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tdnfuzz::Input input(data, size);
    d3d10test::SimDevice10* sim = Device();
    if (!sim) {
        std::fprintf(stderr, "state_setters: no simulated device\n");
        std::abort();
    }
    tdn::MgpuDevice10* device = sim->Device;
    const D3D10DDI_HDEVICE h = {device};
    tdnfuzz::Run("state_setters", [&] {
        simgpu::ClearLog();
        // Handles of no object: the driver memory holds null.
        void* none = nullptr;
        const std::vector<D3D10DDI_HRESOURCE> buffers(kRuntimeEntries, D3D10DDI_HRESOURCE{&none});
        const std::vector<D3D10DDI_HSHADERRESOURCEVIEW> views(kRuntimeEntries, D3D10DDI_HSHADERRESOURCEVIEW{&none});
        const std::vector<D3D10DDI_HSAMPLER> samplers(kRuntimeEntries, D3D10DDI_HSAMPLER{&none});
        const std::vector<D3D10DDI_HRENDERTARGETVIEW> targets(kRuntimeEntries, D3D10DDI_HRENDERTARGETVIEW{&none});
        const std::vector<D3D11DDI_HUNORDEREDACCESSVIEW> uavs(kRuntimeEntries, D3D11DDI_HUNORDEREDACCESSVIEW{&none});
        const std::vector<UINT> words(kRuntimeEntries, 1);
        const std::vector<D3D10_DDI_VIEWPORT> viewports(kRuntimeEntries, D3D10_DDI_VIEWPORT{0, 0, 4, 4, 0, 1});
        const std::vector<D3D10_DDI_RECT> rects(kRuntimeEntries, D3D10_DDI_RECT{0, 0, 4, 4});
        for (UINT call = 0; call < kCalls && !input.Empty(); ++call) {
            const UINT entry = input.U8();
            const UINT a = input.U32(), b = input.U32(), c = input.U32(), d = input.U32(), e = input.U32();
            const UINT stage = entry % 6;
            switch ((entry / 6) % 11) {
            case 0: {
                constexpr PFND3D10DDI_SETSHADERRESOURCES kViews[6] = {
                    tdn::DirectDdi10::SetShaderResources<0>, tdn::DirectDdi10::SetShaderResources<1>,
                    tdn::DirectDdi10::SetShaderResources<2>, tdn::DirectDdi10::SetShaderResources<3>,
                    tdn::DirectDdi10::SetShaderResources<4>, tdn::DirectDdi10::SetShaderResources<5>};
                kViews[stage](h, a, b, views.data());
                break;
            }
            case 1: {
                constexpr PFND3D10DDI_SETSAMPLERS kSamplers[6] = {
                    tdn::DirectDdi10::SetSamplers<0>, tdn::DirectDdi10::SetSamplers<1>, tdn::DirectDdi10::SetSamplers<2>,
                    tdn::DirectDdi10::SetSamplers<3>, tdn::DirectDdi10::SetSamplers<4>, tdn::DirectDdi10::SetSamplers<5>};
                kSamplers[stage](h, a, b, samplers.data());
                break;
            }
            case 2: {
                constexpr PFND3D11_1DDI_SETCONSTANTBUFFERS kBuffers[6] = {
                    tdn::DirectDdi10::SetConstantBuffers11_1<0>, tdn::DirectDdi10::SetConstantBuffers11_1<1>,
                    tdn::DirectDdi10::SetConstantBuffers11_1<2>, tdn::DirectDdi10::SetConstantBuffers11_1<3>,
                    tdn::DirectDdi10::SetConstantBuffers11_1<4>, tdn::DirectDdi10::SetConstantBuffers11_1<5>};
                kBuffers[stage](h, a, b, buffers.data(), (c & 1) ? words.data() : nullptr, words.data());
                break;
            }
            case 3: tdn::DirectDdi10::IaSetVertexBuffers(h, a, b, buffers.data(), words.data(), words.data()); break;
            case 4: tdn::DirectDdi10::SoSetTargets(h, a, b, buffers.data(), words.data()); break;
            case 5: tdn::DirectDdi10::SetViewports(h, a, b, viewports.data()); break;
            case 6: tdn::DirectDdi10::SetScissorRects(h, a, b, rects.data()); break;
            case 7: tdn::DirectDdi10::SetRenderTargets(h, targets.data(), a, b, {}); break;
            case 8:
                tdn::DirectDdi10::SetRenderTargets11(h, targets.data(), a, 0, {}, uavs.data(), words.data(), b, c, d, e);
                break;
            case 9: tdn::DirectDdi10::CsSetUnorderedAccessViews(h, a, b, uavs.data(), (c & 1) ? words.data() : nullptr); break;
            default: tdn::DirectDdi10::Draw(h, a, b); break;
            }
        }
        // What the block kept replays to the GPUs within their arrays too.
        tdn::ReplayStateToGpus(device, device->CurrentStateBlock, 0x3);
    });
    return 0;
}
