// The allocation hooks called by the vendor drivers from the GpuMt workers' threads: resources
// made and freed on two GPUs at once, their allocation objects and the device's table of present
// allocations shared by both workers (threads; also under TSan).
#include "dispatch_fixture.h"

#include "mt/gpu_queues.h"
#include "policy/base_policy.h"
#include "simgpu/simgpu.h"
#include "simgpu/vendor_callbacks.h"

#include <set>

namespace d3d10test {
namespace {

using namespace tdn;

class AllGpusPolicy final : public BasePolicy {
public:
    explicit AllGpusPolicy(MgpuDevice* device) : BasePolicy(device) { GpuMask = 0x3; }
};

class AllocHooksWorkers : public DispatchFixture {
protected:
    void TearDown() override {
        if (device_ && device_->Policy) {
            MgpuPolicy::Destroy(device_->Policy);
            device_->Policy = nullptr;
        }
        DispatchFixture::TearDown();
    }
};

D3D11DDIARG_CREATERESOURCE TextureArgs(D3D10DDI_MIPINFO* mip, UINT misc) {
    *mip = {8, 8, 1, 8, 8, 1};
    D3D11DDIARG_CREATERESOURCE a = {};
    a.pMipInfoList = mip;
    a.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
    a.Usage = D3D10_DDI_USAGE_DEFAULT;
    a.BindFlags = D3D10_DDI_BIND_SHADER_RESOURCE;
    a.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    a.SampleDesc.Count = 1;
    a.MipLevels = 1;
    a.ArraySize = 1;
    a.MiscFlags = misc;
    return a;
}

// Each GPU's driver allocates and frees memory of the same resources while it draws on its
// worker's thread, both GPUs at once: every allocation and release succeeds, the resources'
// allocation objects stay alive through them, and everything is freed with the resources.
TEST_F(AllocHooksWorkers, AllocationsMadeWhileBothWorkersDrawAreCountedAndFreedWhole) {
    for (const bool two : {false, true}) {
        SCOPED_TRACE(two ? "two allocations per resource" : "one allocation per resource");
        Build({.interfaces = {0xB0020, 0xB0020}, .workers = 2});
        ASSERT_TRUE(device_);
        device_->Policy = new AllGpusPolicy(device_);
        simgpu::SetTwoAllocationsPerResource(two);
        D3D10DDI_MIPINFO mip;
        std::vector<MgpuResource10*> made;
        for (const UINT misc : {0u, UINT(D3D10_DDI_RESOURCE_MISC_SHARED)}) {
            HRESULT hr = S_OK;
            MgpuResource10* r = CreateLayerResource10(device_, TextureArgs(&mip, misc), &hr);
            ASSERT_NE(r, nullptr) << std::hex << hr;
            made.push_back(r);
        }
        simgpu::ClearLog();
        const simgpu::DrawAllocations before = simgpu::AllocationsInDraws();
        constexpr unsigned kRounds = 16, kPerDraw = 32;
        for (unsigned round = 0; round < kRounds; ++round) {
            for (UINT g = 0; g < 2; ++g) {
                simgpu::RequestAllocationsInDraw(g, kPerDraw);
                GpuDrawRecord10 draw = {0, {3, 0}};
                device_->DrawOnGpu(g, &draw);
            }
        }
        // Both workers get their draws at once, so that both drivers allocate together.
        GpuMtFlushAll(&device_->GpuMt);
        Drain();
        const simgpu::DrawAllocations result = simgpu::AllocationsInDraws();
        EXPECT_EQ(result.freed - before.freed, 2 * kRounds * kPerDraw);
        EXPECT_EQ(result.failed, before.failed);
        std::set<DWORD> threads;
        for (const simgpu::Call& c : simgpu::Log()) {
            if (c.function == "Draw") threads.insert(c.thread);
        }
        EXPECT_EQ(threads.size(), 2u);
        EXPECT_EQ(threads.count(GetCurrentThreadId()), 0u);
        for (MgpuResource10* r : made) r->Destroy(device_);
        Drain();
        for (unsigned g = 0; g < 2; ++g) EXPECT_TRUE(simgpu::Resources(g).empty()) << g;
        MgpuPolicy::Destroy(device_->Policy);
        device_->Policy = nullptr;
        DestroyDevice();
    }
}

}  // namespace
}  // namespace d3d10test
