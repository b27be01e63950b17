// The application thread's time per present on a 2-GPU Direct3D 10/11 device over the simulated
// driver, whose presents cost kPresentCost microseconds on their GPU's timeline (real clock) and
// return once the GPU has shown the frame. Between two presents the application works, not
// timed, alternately kShortFrame and kLongFrame microseconds (on average about a present's
// cost), so that a ring can take up the short frames. Frames alternate between GPUs 0 and 1:
// - the simulated pfnPresent called directly (the baseline);
// - slot 23 without GpuMt workers (the vendor's present on the application's thread);
// - slot 23 queued to the GPUs' workers with a ring of 1, 2 and 3 outstanding presents (the
//   rings above 1 chained so that the GPUs present in order).
// Prints each beside the baseline as a ratio at the end.
#include "sim_device10.h"

#include "d3d10/gpu_dispatch10.h"
#include "d3d10/gpu_present10.h"
#include "d3d10/mgpu_resource10.h"
#include "policy/base_policy.h"
#include "mt/gpu_queues.h"
#include "settings/mgpu_settings.h"
#include "simgpu/calls.h"
#include "simgpu/simgpu.h"
#include "simgpu/timeline.h"

#include "../common/ratio_reporter.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using d3d10test::DispatchOptions;
using d3d10test::CreateLayerResource10;
using d3d10test::SimDevice10;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kPresentCost = 500;  // microseconds on the GPU's timeline
constexpr auto kShortFrame = std::chrono::microseconds(200);
constexpr auto kLongFrame = std::chrono::microseconds(1000);
constexpr UINT kSide = 4;

class BenchPolicy final : public tdn::BasePolicy {
public:
    explicit BenchPolicy(tdn::MgpuDevice* device) : BasePolicy(device) {}
};

// Two GPUs on the machine's clock, a present costing kPresentCost, presents waiting for their
// scanout, the call log off.
struct Machine {
    explicit Machine(UINT workers, UINT ring) {
        simgpu::Reset();
        simgpu::SetSupportedVersions({UINT64(0xB0020) << 32});
        simgpu::SetCallLogging(false);
        timelines = simgpu::InstallTimelines(2, nullptr);
        for (auto& t : timelines) {
            t->SetDefaultCost(0);
            t->SetCost("Present", kPresentCost);
        }
        simgpu::SetPresentsWaitForScanout(true);
        sim = std::make_unique<SimDevice10>(DispatchOptions{.interfaces = {0xB0020, 0xB0020}, .workers = workers});
        if (!sim->Error.empty()) return;
        tdn::MgpuDevice10* d = sim->Device;
        d->EpMtPresentDataSize = 1496;
        tdn::RegisterResourceServices10();
        policy = std::make_unique<BenchPolicy>(d);
        d->Policy = policy.get();
        if (workers && !MakeRing(d, ring)) return;
        for (UINT g = 0; g < 2; ++g) {
            if (!MakeSurface(g)) return;
        }
        ready = true;
    }
    ~Machine() {
        if (sim && sim->Device) {
            tdn::GpuMtWaitIdleAll(&sim->Device->GpuMt);
            for (tdn::MgpuResource10* r : surfaces) {
                if (r) r->Destroy(sim->Device);
            }
            sim->Device->Policy = nullptr;
        }
        sim.reset();
        for (UINT g = 0; g < 2; ++g) simgpu::SetExecutor(g, nullptr);
        simgpu::Reset();
    }
    // The ring with its done events, chained above 1, as the device makes them for AFR.
    static bool MakeRing(tdn::MgpuDevice10* d, UINT ring) {
        d->Adapter->Settings->SetWord(tdn::MgpuSettings::GpuPresentRingSize, ring, tdn::SettingSource::Registry);
        const auto make = [&](tdn::EventCellArray& events) {
            events.Cells = static_cast<HANDLE**>(tdn::PrivateHeapAlloc(ring * sizeof(HANDLE*)));
            if (!events.Cells) return false;
            events.Count = ring;
            for (UINT i = 0; i < ring; ++i) {
                if (!(events.Cells[i] = tdn::NewEventCell())) return false;
            }
            return true;
        };
        if (ring > 1 && !make(d->PresentChainEvents)) return false;
        return make(d->PresentDoneEvents) && d->GpuPresentRing.Init(ring);
    }
    // A 4 x 4 render target of the layer on both GPUs.
    bool MakeSurface(UINT g) {
        D3D10DDI_MIPINFO mip = {kSide, kSide, 1, kSide, kSide, 1};
        D3D11DDIARG_CREATERESOURCE a = {};
        a.pMipInfoList = &mip;
        a.ResourceDimension = D3D10DDIRESOURCE_TEXTURE2D;
        a.BindFlags = D3D10_DDI_BIND_RENDER_TARGET;
        a.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        a.SampleDesc.Count = 1;
        a.MipLevels = 1;
        a.ArraySize = 1;
        surfaces[g] = CreateLayerResource10(sim->Device, a);
        return surfaces[g] != nullptr;
    }

    std::vector<std::shared_ptr<simgpu::TimelineExecutor>> timelines;
    std::unique_ptr<SimDevice10> sim;
    std::unique_ptr<tdn::BasePolicy> policy;
    tdn::MgpuResource10* surfaces[2] = {};
    bool ready = false;
};

void Work(UINT frame) {
    const auto end = Clock::now() + (frame & 1u ? kLongFrame : kShortFrame);
    while (Clock::now() < end) {
    }
}

void VendorPresent(benchmark::State& state) {
    Machine m(0, 0);
    if (!m.ready) return state.SkipWithError("device");
    alignas(8) BYTE context[1536] = {};
    UINT frame = 0;
    for (auto _ : state) {
        const UINT g = frame++ & 1u;
        DXGI_DDI_ARG_PRESENT p = {};
        p.hDevice = DXGI_DDI_HDEVICE(m.sim->Device->GpuDeviceHandles[g]);
        p.hSurfaceToPresent = DXGI_DDI_HRESOURCE(tdn::ResourceOnGpu(m.sim->Device, m.surfaces[g], g));
        p.pDXGIContext = context;
        const auto present = reinterpret_cast<PFNDDXGIDDI_PRESENT>(m.sim->Device->GpuDxgiFuncs[g][0]);
        const auto start = Clock::now();
        present(&p);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        Work(frame);
    }
}
BENCHMARK(VendorPresent)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Slot 23 with a kind-1 record whose context allows queueing; the surfaces are the vendor's
// own resources, each GPU given its handle.
void PresentOnGpu(benchmark::State& state, UINT workers, UINT ring) {
    Machine m(workers, ring);
    if (!m.ready) return state.SkipWithError("device");
    alignas(8) BYTE context[1536] = {};
    const UINT one = 1;
    std::memcpy(context + tdn::kPresentContextWord64, &one, sizeof one);
    UINT frame = 0;
    for (auto _ : state) {
        const UINT g = frame++ & 1u;
        tdn::GpuPresentSurface10 surface = {m.surfaces[g], 0};
        DXGI_DDI_ARG_PRESENT p = {};
        p.pDXGIContext = context;
        tdn::GpuPresentRecord10 r = {&surface, 1, nullptr, 0, 0, nullptr, &p, tdn::kPresentKindPresent};
        const auto start = Clock::now();
        m.sim->Device->PresentOnGpu(g, &r);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        Work(frame);
    }
}
BENCHMARK_CAPTURE(PresentOnGpu, Direct, 0, 0)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PresentOnGpu, QueuedRing1, 2, 1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PresentOnGpu, QueuedRing2, 2, 2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PresentOnGpu, QueuedRing3, 2, 3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchcommon::RatioReporter reporter;
    if (!benchcommon::RunBenchmarks(&argc, argv, &reporter)) return 1;
    std::printf("\nRatios (application thread's time per present / the simulated pfnPresent called directly):\n");
    reporter.PrintRatio("PresentOnGpu without workers", "PresentOnGpu/Direct/manual_time", "VendorPresent/manual_time",
                        "us");
    for (const char* ring : {"1", "2", "3"}) {
        const std::string label = std::string("PresentOnGpu queued, ring of ") + ring;
        reporter.PrintRatio(label.c_str(), std::string("PresentOnGpu/QueuedRing") + ring + "/manual_time",
                            "VendorPresent/manual_time", "us");
    }
    benchmark::Shutdown();
    return 0;
}
