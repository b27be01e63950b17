// One per-GPU draw (MgpuDevice::DrawOnGpu, kind 0) on GPU 0 of a 2-GPU Direct3D 10/11 device
// over the simulated driver, with no render target bound (the driver draws nothing) and its
// call log off, each beside the simulated pfnDraw called directly in the same run:
// - issued directly (no GpuMt worker);
// - recorded for GPU 0's GpuMt worker, the recording alone (the worker catches up untimed);
// - recorded and waited for until the worker has run it.
// Prints the ratios at the end.
#include "sim_device10.h"

#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_records10.h"
#include "simgpu/calls.h"
#include "simgpu/simgpu.h"

#include "../common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using d3d10test::DispatchOptions;
using d3d10test::SimDevice10;

std::unique_ptr<SimDevice10> MakeDevice(UINT workers) {
    simgpu::Reset();
    simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
    simgpu::SetCallLogging(false);
    auto sim = std::make_unique<SimDevice10>(DispatchOptions{.interfaces = {0xB0020, 0xB0020}, .workers = workers});
    return sim->Error.empty() ? std::move(sim) : nullptr;
}

void VendorDraw(benchmark::State& state) {
    auto sim = MakeDevice(0);
    if (!sim) return state.SkipWithError("device");
    const auto draw = reinterpret_cast<PFND3D10DDI_DRAW>(sim->Device->GpuDeviceFuncs[0][TDN_DEVICE_ENTRY(pfnDraw)]);
    const D3D10DDI_HDEVICE h{reinterpret_cast<void*>(sim->Device->GpuDeviceHandles[0])};
    for (auto _ : state) draw(h, 3, 0);
}
BENCHMARK(VendorDraw);

void DrawOnGpu_Direct(benchmark::State& state) {
    auto sim = MakeDevice(0);
    if (!sim) return state.SkipWithError("device");
    tdn::GpuDrawRecord10 record = {0, {3, 0}};
    for (auto _ : state) sim->Device->DrawOnGpu(0, &record);
}
BENCHMARK(DrawOnGpu_Direct);

void DrawOnGpu_Recorded(benchmark::State& state) {
    auto sim = MakeDevice(2);
    if (!sim) return state.SkipWithError("device");
    tdn::GpuDrawRecord10 record = {0, {3, 0}};
    // The worker is slower than the recording: it runs what was recorded outside the timing
    // before the batches run out, so that only the recording is measured.
    UINT recorded = 0;
    for (auto _ : state) {
        sim->Device->DrawOnGpu(0, &record);
        if (++recorded == 4096) {
            state.PauseTiming();
            tdn::GpuMtWaitIdle(&sim->Device->GpuMt, 0);
            state.ResumeTiming();
            recorded = 0;
        }
    }
    tdn::GpuMtWaitIdleAll(&sim->Device->GpuMt);
}
BENCHMARK(DrawOnGpu_Recorded);

void DrawOnGpu_UntilRun(benchmark::State& state) {
    auto sim = MakeDevice(2);
    if (!sim) return state.SkipWithError("device");
    tdn::GpuDrawRecord10 record = {0, {3, 0}};
    for (auto _ : state) {
        sim->Device->DrawOnGpu(0, &record);
        tdn::GpuMtWaitIdle(&sim->Device->GpuMt, 0);
    }
}
BENCHMARK(DrawOnGpu_UntilRun);

}  // namespace

int main(int argc, char** argv) {
    benchcommon::RatioReporter reporter;
    if (!benchcommon::RunBenchmarks(&argc, argv, &reporter)) return 1;
    std::printf("\nRatios (measured time / the simulated pfnDraw called directly):\n");
    reporter.PrintRatio("DrawOnGpu issued directly", "DrawOnGpu_Direct", "VendorDraw", "ns");
    reporter.PrintRatio("DrawOnGpu recorded for a GpuMt worker", "DrawOnGpu_Recorded", "VendorDraw", "ns");
    reporter.PrintRatio("DrawOnGpu recorded until the worker ran it", "DrawOnGpu_UntilRun", "VendorDraw", "ns");
    benchmark::Shutdown();
    return 0;
}
