// The simulated driver asks, from inside its draw, for state to be sent again and reports
// errors through its core-layer table: the refresh reaches that GPU's driver from the GPU's own
// shadow, on the thread that runs the draw, with or without a worker.
#include "dispatch_fixture.h"

#include "d3d10/gpu_shadow_state.h"

#include <algorithm>

namespace d3d10test {
namespace {

using namespace tdn;

class CoreRefreshSim : public DispatchFixture {
protected:
    void Draw(UINT gpu) {
        GpuDrawRecord10 draw = {0, {3, 0}};
        device_->DrawOnGpu(gpu, &draw);
    }
    // The calls of GPU g from its first core-layer request on (the draw that made them is
    // logged before them).
    static std::vector<simgpu::Call> AfterRequest(unsigned gpu) {
        std::vector<simgpu::Call> calls = Calls(gpu);
        auto it = std::find_if(calls.begin(), calls.end(),
                               [](const simgpu::Call& c) { return c.function == "CoreLayerRequest"; });
        return std::vector<simgpu::Call>(it, calls.end());
    }
};

TEST_F(CoreRefreshSim, ARefreshAskedDuringADrawReachesTheSameGpuFromItsShadow) {
    for (const UINT workers : {0u, 1u}) {
        SCOPED_TRACE(workers);
        Build({.interfaces = {0xB0020, 0xB0020}, .workers = workers});
        ASSERT_TRUE(device_);
        device_->SetTopologyOnGpu(0, 1);
        device_->SetTopologyOnGpu(1, 4);
        Drain();
        const UINT64 none[8] = {};
        ShadowSetShaderResources(device_->ShadowRecord(1), kShadowStagePixel, 0, 8, none);
        simgpu::ClearLog();
        simgpu::RequestCoreLayerCallback(1, 12);
        simgpu::RequestCoreLayerCallback(1, 2, 5, 0xFFFFFFFFu);
        simgpu::RequestCoreLayerCallback(1, 2, 120, 40);  // past the 128 slots: cut to 8
        Draw(1);
        Drain();
        const auto calls = AfterRequest(1);
        std::vector<std::string> names;
        for (const auto& c : calls) names.push_back(c.function);
        const std::vector<std::string> want = {"CoreLayerRequest", "IaSetTopology", "CoreLayerRequest",
                                               "PsSetShaderResources", "CoreLayerRequest", "PsSetShaderResources"};
        ASSERT_EQ(names, want);
        EXPECT_EQ(simgpu::CallCount("Draw", 1), 1u);
        EXPECT_EQ(calls[1].Arg("type"), 4u);  // GPU 1's topology, not GPU 0's
        EXPECT_EQ(calls[3].Arg("start"), 5u);
        EXPECT_EQ(calls[3].Arg("count"), 3u);
        EXPECT_EQ(calls[5].Arg("start"), 120u);
        EXPECT_EQ(calls[5].Arg("count"), 8u);
        for (const auto& c : calls) EXPECT_EQ(c.result, S_OK) << c.function;
        EXPECT_TRUE(Calls(0).empty());  // nothing on the other GPU
        DestroyDevice();
    }
}

TEST_F(CoreRefreshSim, AnErrorReportedDuringADrawReachesTheRuntime) {
    Build({.interfaces = {0xB0020, 0xB0020}});
    ASSERT_TRUE(device_);
    runtimeErrors.clear();
    simgpu::RequestCoreLayerCallback(0, 0, UINT(E_OUTOFMEMORY));
    Draw(0);
    Drain();
    ASSERT_EQ(runtimeErrors.size(), 1u);
    EXPECT_EQ(runtimeErrors[0], E_OUTOFMEMORY);
}

}  // namespace
}  // namespace d3d10test
