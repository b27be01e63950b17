// A 64 KiB buffer update (MgpuDevice::UpdateSubresourceUPOnGpu) on every GPU of a 2- and a
// 4-GPU Direct3D 10/11 device with GpuMt workers over the simulated driver (call log off),
// each run until the workers have run it, beside the simulated pfnResourceUpdateSubresourceUP
// called directly once in the same run:
// - the data copied into each GPU's command;
// - one shared payload copied once, read by every GPU's command and released behind them.
// Prints the ratios at the end.
#include "sim_device10.h"

#include "core/mgpu_device_services.h"
#include "d3d10/gpu_copies10.h"
#include "d3d10/gpu_dispatch10.h"
#include "d3d10/mgpu_resource10.h"
#include "mt/gpu_queues.h"
#include "policy/base_policy.h"
#include "policy/policy_kind.h"
#include "simgpu/calls.h"
#include "simgpu/simgpu.h"

#include "../common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using d3d10test::DispatchOptions;
using d3d10test::CreateLayerResource10;
using d3d10test::SimDevice10;

// Each benchmark builds an UpdateDevice, which resets the simulator and owns the device, policy,
// buffer and source bytes, then times updates of that one buffer. The two multi-GPU variants queue
// their commands to every GPU first and wait for all workers once at the end of each iteration, so
// the timed span covers both queueing and execution. The baseline skips the workers and calls GPU
// 0's driver entry on the benchmark's own thread. main then looks the finished runs up by name and
// prints them against each other.
constexpr UINT kUpdateBytes = 64 * 1024;

// A device of `gpus` GPUs, each with a worker whose commands take a 64 KiB update inline, the
// base policy, and a default buffer of 64 KiB on every GPU.
struct UpdateDevice {
    // Setup can stop early on a device error, or leave the buffer null when no policy comes back.
    // The constructor does not throw for either, so callers must test Ready() before using the
    // device.
    explicit UpdateDevice(UINT gpus) {
        simgpu::Reset();
        // This carries the same number as o.interfaces below, moved into the high 32 bits, so keep
        // the two in step.
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
        simgpu::SetCallLogging(false);
        DispatchOptions o;
        o.interfaces.assign(gpus, 0xB0020);
        o.workers = gpus;
        o.batchSize = 4 * kUpdateBytes;
        // The command limit has to exceed the payload, because the copying variant stores all
        // 65536 bytes in the command along with its other data. 2 * 64 KiB leaves room for that,
        // and a batch of 256 KiB holds two commands of the largest size.
        o.maxCommandSize = 2 * kUpdateBytes;
        sim = std::make_unique<SimDevice10>(o);
        if (!sim->Error.empty()) return;
        tdn::RegisterResourceServices10();
        device = sim->Device;
        device->Policy = tdn::BasePolicy::Create(device, tdn::PolicyKindAfr);
        // A buffer is described as a single mip one texel high and deep, with its width in bytes.
        // The struct is a local, and a.pMipInfoList points at it only for the creation call below.
        D3D10DDI_MIPINFO mip = {kUpdateBytes, 1, 1, kUpdateBytes, 1, 1};
        D3D11DDIARG_CREATERESOURCE a = {};
        a.pMipInfoList = &mip;
        a.ResourceDimension = D3D10DDIRESOURCE_BUFFER;
        a.Usage = D3D10_DDI_USAGE_DEFAULT;
        a.BindFlags = D3D10_DDI_BIND_SHADER_RESOURCE;
        a.SampleDesc.Count = 1;
        a.MipLevels = 1;
        a.ArraySize = 1;
        buffer = device->Policy ? CreateLayerResource10(device, a) : nullptr;
        data.assign(kUpdateBytes, 0x5A);
    }
    // Queued commands can still refer to the buffer, so the workers are drained before it is
    // destroyed. The policy goes next and its pointer is cleared, so that the device, which sim
    // tears down after this body, holds no stale policy.
    ~UpdateDevice() {
        if (!device) return;
        tdn::GpuMtWaitIdleAll(&device->GpuMt);
        if (buffer) buffer->Destroy(device);
        tdn::MgpuPolicy::Destroy(device->Policy);
        device->Policy = nullptr;
    }
    bool Ready() const { return buffer != nullptr; }

    std::unique_ptr<SimDevice10> sim;
    tdn::MgpuDevice10* device = nullptr;
    tdn::MgpuResource10* buffer = nullptr;
    std::vector<BYTE> data;
};

// This times one update on one GPU. The multi-GPU ratios therefore compare a whole round with a
// single call: a ratio of 2.00 on 2 GPUs means the round took as long as two direct calls.
void VendorUpdate(benchmark::State& state) {
    UpdateDevice u(2);
    if (!u.Ready()) return state.SkipWithError("device");
    const auto update = reinterpret_cast<PFND3D10DDI_RESOURCEUPDATESUBRESOURCEUP>(
        u.device->GpuDeviceFuncs[0][TDN_DEVICE_ENTRY(pfnResourceUpdateSubresourceUP)]);
    const D3D10DDI_HDEVICE h{reinterpret_cast<void*>(u.device->GpuDeviceHandles[0])};
    const D3D10DDI_HRESOURCE r{reinterpret_cast<void*>(tdn::ResourceOnGpu(u.device, u.buffer, 0))};
    for (auto _ : state) update(h, r, 0, nullptr, u.data.data(), kUpdateBytes, kUpdateBytes);
}
BENCHMARK(VendorUpdate);

void UpdatePerGpuCopies(benchmark::State& state) {
    const UINT gpus = UINT(state.range(0));
    UpdateDevice u(gpus);
    if (!u.Ready()) return state.SkipWithError("device");
    // The shared-payload pointer and its size stay null and 0 here, which sets this record apart
    // from the one in UpdateSharedPayload. It can be built once, outside the loop, because the
    // source bytes never change.
    tdn::MgpuUploadRecord record = {u.buffer, 0, nullptr, u.data.data(), kUpdateBytes, kUpdateBytes, nullptr, 0, nullptr, 0};
    for (auto _ : state) {
        for (UINT g = 0; g < gpus; ++g) u.device->UpdateSubresourceUPOnGpu(g, &record);
        tdn::GpuMtWaitIdleAll(&u.device->GpuMt);
    }
}
BENCHMARK(UpdatePerGpuCopies)->Arg(2)->Arg(4);

void UpdateSharedPayload(benchmark::State& state) {
    const UINT gpus = UINT(state.range(0));
    UpdateDevice u(gpus);
    if (!u.Ready()) return state.SkipWithError("device");
    for (auto _ : state) {
        // The count passed here matches the number of release commands queued below, one per GPU.
        // Allocation and copy sit inside the loop because they are part of this variant's cost.
        void* payload = tdn::AllocSharedPayload(kUpdateBytes, gpus);
        if (!payload) return state.SkipWithError("payload");
        std::memcpy(payload, u.data.data(), kUpdateBytes);
        tdn::MgpuUploadRecord record = {u.buffer, 0, nullptr, payload, kUpdateBytes, kUpdateBytes, payload, 0, nullptr, kUpdateBytes};
        tdn::MgpuPayloadRelease release = {payload, kUpdateBytes};
        for (UINT g = 0; g < gpus; ++g) u.device->UpdateSubresourceUPOnGpu(g, &record);
        // Each GPU's release is queued after its update, so the payload is still there when the
        // update reads it. With 4 GPUs a round is 8 commands, and the payload must not be touched
        // once the last release has run.
        for (UINT g = 0; g < gpus; ++g) u.device->ReleaseSharedPayloadOnGpu(g, &release);
        tdn::GpuMtWaitIdleAll(&u.device->GpuMt);
    }
}
BENCHMARK(UpdateSharedPayload)->Arg(2)->Arg(4);

}  // namespace

int main(int argc, char** argv) {
    benchcommon::RatioReporter reporter;
    if (!benchcommon::RunBenchmarks(&argc, argv, &reporter)) return 1;
    std::printf("\nRatios (a 64 KiB update on every GPU until the workers ran it / the simulated\n"
                "pfnResourceUpdateSubresourceUP called directly once):\n");
    // The names must match the registered functions, with the Arg value after the slash as Google
    // Benchmark writes it.
    reporter.PrintRatio("2 GPUs, data copied per GPU command", "UpdatePerGpuCopies/2", "VendorUpdate", "ns");
    reporter.PrintRatio("2 GPUs, one shared payload", "UpdateSharedPayload/2", "VendorUpdate", "ns");
    reporter.PrintRatio("4 GPUs, data copied per GPU command", "UpdatePerGpuCopies/4", "VendorUpdate", "ns");
    reporter.PrintRatio("4 GPUs, one shared payload", "UpdateSharedPayload/4", "VendorUpdate", "ns");
    std::printf("\nShared payload against per-GPU copies:\n");
    reporter.PrintRatio("2 GPUs", "UpdateSharedPayload/2", "UpdatePerGpuCopies/2", "ns");
    reporter.PrintRatio("4 GPUs", "UpdateSharedPayload/4", "UpdatePerGpuCopies/4", "ns");
    benchmark::Shutdown();
    return 0;
}
