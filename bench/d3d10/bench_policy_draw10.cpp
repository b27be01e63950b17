// One draw (kind 0) through the policy's draw dispatcher (MgpuPolicy::Draw) of the AFR kind's
// policy on a 2-GPU Direct3D 10/11 device over the simulated driver, with a full bound state
// valid on both GPUs (a render target, three shader-resource views and two constant buffers on
// the vertex and pixel stages, two vertex buffers), so that no transfer is asked for, beside
// MgpuDevice::DrawOnGpu alone on the policy's GPU in the same run. The simulated driver has no
// render target of its own bound (it draws nothing) and its call log off. Prints the ratio at
// the end.
#include "sim_device10.h"

#include "core/entry_records.h"
#include "core/mgpu_objects.h"
#include "core/mgpu_policy.h"
#include "core/mgpu_state_block.h"
#include "core/mgpu_view.h"
#include "d3d10/mgpu_resource10.h"
#include "policy/base_policy.h"
#include "policy/policy_kind.h"
#include "simgpu/calls.h"
#include "simgpu/simgpu.h"

#include "../common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using d3d10test::CreateLayerResource10;
using d3d10test::DispatchOptions;
using d3d10test::SimDevice10;

constexpr UINT kShaderViews = 3;
constexpr UINT kConstantBuffers = 2;
constexpr UINT kVertexBuffers = 2;
constexpr UINT kBoundStages[] = {0, 2};  // vertex and pixel

// A view of the layer that names its resource.
class BoundView final : public tdn::MgpuView {
public:
    explicit BoundView(tdn::MgpuResource* r) {
        Desc.Resource = r;
        Desc.SliceCount = 1;
    }
    void DeletingDestructor(UINT) override {}
};

// A bound shader of the layer.
struct BoundShader final : tdn::MgpuShader {};

// The device with the AFR kind's policy and a state block whose every binding is a layer
// resource on both GPUs and valid on both.
struct BoundDevice {
    BoundDevice() {
        simgpu::Reset();
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
        simgpu::SetCallLogging(false);
        sim = std::make_unique<SimDevice10>(DispatchOptions{.interfaces = {0xB0020, 0xB0020}, .workers = 0});
        if (!sim->Error.empty()) return;
        tdn::RegisterBasePolicy();
        sim->Adapter->GpuSlotCount = sim->Adapter->GpuCount;  // as the adapter's mode sets it
        device = sim->Device;
        tdn::MgpuPolicy::Destroy(device->Policy);
        device->Policy = tdn::MgpuPolicy::Create(device, tdn::PolicyKindAfr);
        if (!device->Policy) return;
        for (UINT s = 0; s < tdn::kStateStages; ++s) {
            stages[s] = std::make_unique<tdn::MgpuComputeStageState>();
            block.Stages[s] = stages[s].get();
        }
        tdn::MgpuResource10* target = Texture(D3D10_DDI_BIND_RENDER_TARGET);
        if (!target) return;
        views.push_back(std::make_unique<BoundView>(target));
        block.TargetViews[0] = views.back().get();
        block.RenderTargetCount = 1;
        block.TargetBindingCount = 1;
        for (UINT s : kBoundStages) {
            tdn::MgpuStageState* stage = block.Stages[s];
            stage->Shader = &shaders[s];
            for (UINT i = 0; i < kShaderViews; ++i) {
                tdn::MgpuResource10* r = Texture(D3D10_DDI_BIND_SHADER_RESOURCE);
                if (!r) return;
                views.push_back(std::make_unique<BoundView>(r));
                stage->ShaderResourceViews[i] = views.back().get();
            }
            stage->ViewCount = kShaderViews;
            for (UINT i = 0; i < kConstantBuffers; ++i) {
                if (!(stage->ConstantBuffers[i] = Buffer(D3D10_DDI_BIND_CONSTANT_BUFFER))) return;
                stage->NumConstants[i] = 16;
            }
            stage->ConstantBufferCount = kConstantBuffers;
        }
        for (UINT i = 0; i < kVertexBuffers; ++i) {
            if (!(block.VertexBuffers[i] = Buffer(D3D10_DDI_BIND_VERTEX_BUFFER))) return;
            block.VertexStrides[i] = 16;
        }
        block.VertexBufferCount = kVertexBuffers;
        for (tdn::MgpuResource10* r : resources) {
            if (r->GpuMask != sim->Adapter->GpuMask) return;
            r->GpuValidMask = r->GpuMask;
        }
        saved = device->CurrentStateBlock;
        device->CurrentStateBlock = &block;
        ready = true;
    }
    ~BoundDevice() {
        if (!device) return;
        if (ready) device->CurrentStateBlock = saved;
        for (tdn::MgpuResource10* r : resources) r->Destroy(device);
        tdn::MgpuPolicy::Destroy(device->Policy);
        device->Policy = nullptr;
    }

    // A default-usage resource of one mip on every GPU the policy places it on.
    tdn::MgpuResource10* Make(D3D10DDIRESOURCE_TYPE dimension, UINT width, UINT height, UINT bind, DXGI_FORMAT format) {
        D3D10DDI_MIPINFO mip = {width, height, 1, width, height, 1};
        D3D11DDIARG_CREATERESOURCE a = {};
        a.pMipInfoList = &mip;
        a.ResourceDimension = dimension;
        a.Usage = D3D10_DDI_USAGE_DEFAULT;
        a.BindFlags = bind;
        a.Format = format;
        a.SampleDesc.Count = 1;
        a.MipLevels = 1;
        a.ArraySize = 1;
        tdn::MgpuResource10* r = CreateLayerResource10(device, a);
        if (r) resources.push_back(r);
        return r;
    }
    tdn::MgpuResource10* Texture(UINT bind) {
        return Make(D3D10DDIRESOURCE_TEXTURE2D, 64, 64, bind, DXGI_FORMAT_R8G8B8A8_UNORM);
    }
    tdn::MgpuResource10* Buffer(UINT bind) { return Make(D3D10DDIRESOURCE_BUFFER, 256, 1, bind, DXGI_FORMAT_UNKNOWN); }

    std::unique_ptr<SimDevice10> sim;
    tdn::MgpuDevice10* device = nullptr;
    tdn::MgpuStateBlock block = {};
    std::unique_ptr<tdn::MgpuComputeStageState> stages[tdn::kStateStages];
    BoundShader shaders[tdn::kStateStages];
    std::vector<std::unique_ptr<BoundView>> views;
    std::vector<tdn::MgpuResource10*> resources;
    tdn::MgpuStateBlock* saved = nullptr;
    bool ready = false;
};

// True when one draw through `draw` reaches the simulated driver once, on the policy's GPU.
template <typename Draw>
bool DrawsOnceOnPolicyGpu(const BoundDevice& b, Draw draw) {
    simgpu::SetCallLogging(true);
    simgpu::ClearLog();
    draw();
    const int gpu = int(b.device->Policy->CurrentGpu);
    const bool once = simgpu::CallCount("Draw", gpu) == 1 && simgpu::CallCount("Draw") == 1;
    simgpu::SetCallLogging(false);
    simgpu::ClearLog();
    return once;
}

// True when every bound resource is still valid on every GPU it lives on.
// The draw's inputs stay valid on both GPUs (no transfer was needed); the render target (the
// first resource) is valid where the draws wrote it.
bool AllValid(const BoundDevice& b) {
    for (size_t i = 1; i < b.resources.size(); ++i) {
        if (b.resources[i]->GpuValidMask != b.resources[i]->GpuMask) return false;
    }
    return b.resources.empty() || b.resources[0]->GpuValidMask != 0;
}

void DrawOnGpuAlone(benchmark::State& state) {
    BoundDevice b;
    if (!b.ready) return state.SkipWithError("device");
    const UINT gpu = b.device->Policy->CurrentGpu;
    tdn::DrawDesc desc = {tdn::kDrawKindDraw, {3, 0}};
    if (!DrawsOnceOnPolicyGpu(b, [&] { b.device->DrawOnGpu(gpu, &desc); })) return state.SkipWithError("draw");
    for (auto _ : state) b.device->DrawOnGpu(gpu, &desc);
}
BENCHMARK(DrawOnGpuAlone);

void PolicyDraw(benchmark::State& state) {
    BoundDevice b;
    if (!b.ready) return state.SkipWithError("device");
    tdn::DrawDesc desc = {tdn::kDrawKindDraw, {3, 0}};
    if (!DrawsOnceOnPolicyGpu(b, [&] { b.device->Policy->Draw(&desc); })) return state.SkipWithError("draw");
    for (auto _ : state) b.device->Policy->Draw(&desc);
    if (!AllValid(b)) state.SkipWithError("a bound resource lost its validity");
}
BENCHMARK(PolicyDraw);

}  // namespace

int main(int argc, char** argv) {
    benchcommon::RatioReporter reporter;
    if (!benchcommon::RunBenchmarks(&argc, argv, &reporter)) return 1;
    std::printf("\nRatio (one draw through the policy, every bound resource valid / DrawOnGpu alone):\n");
    reporter.PrintRatio("MgpuPolicy::Draw, full bound state valid on 2 GPUs", "PolicyDraw", "DrawOnGpuAlone", "ns");
    benchmark::Shutdown();
    return 0;
}
